#include "server/queue/produce_report.h"

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>

#include "engine/formats/formats.h"
#include "server/queue/produce_report_internal.h"
#include "server/queue/set_pdf_output_file.h"

namespace quorlin::queue {
namespace {

// Trims blanks only, as request fields have always been trimmed.
std::string trimSpaces(const std::string& s) {
  std::size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(' ') - b + 1);
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Makes `path` the engine's current database. `current` always names what is
// really open: it is cleared as soon as the old database is closed and set only
// after the open succeeded, so a database that cannot be opened fails its own
// request and the next request opens its database afresh.
void useDatabase(AccessApplication& app, const std::string& path, std::string& current) {
  if (!current.empty()) {
    if (path == current) return;
    // A close leaves nothing open, even when it fails.
    current.clear();
    app.CloseCurrentDatabase();
  }
  app.OpenCurrentDatabase(path, false, "");
  current = path;
}

// Preview the report filtered by the where clause, write the active object
// in `format`, close the preview.
void outputReport(AccessApplication& app, const std::string& reportName,
                  const std::string& whereClause, const std::string& format, const std::string& path) {
  auto& cmd = app.DoCmd();
  cmd.OpenReport(reportName, acViewPreview, whereClause, acWindowNormal);
  cmd.OutputTo(acOutputReport, "", format, path);
  cmd.Close(acDefault, acSavePrompt);
}

}  // namespace

std::vector<std::string> splitQueryField(const std::string& s, const std::string& d) {
  constexpr std::size_t kMaxItems = 100;
  std::vector<std::string> items;
  auto place = [&items](std::string item) {
    if (items.size() >= kMaxItems) throw std::out_of_range("Subscript out of range");
    items.push_back(std::move(item));
  };
  // Positions are 0-based here; an empty delimiter is "found" at once.
  std::size_t start = 0;
  auto itemLength = [&](std::size_t from) -> long {
    if (from > s.size()) return -1;
    std::size_t p = s.find(d, from);
    return p == std::string::npos ? -1 : static_cast<long>(p - from);
  };
  long len = itemLength(start);
  while (len > 0) {
    place(s.substr(start, static_cast<std::size_t>(len)));
    start += static_cast<std::size_t>(len) + 1;
    len = itemLength(start);
  }
  place(trimSpaces(start < s.size() ? s.substr(start) : std::string()));
  return items;
}

std::string ApplyQueries(AccessApplication& app, const settings::ServerSettings& settings,
                         const std::string& QueryName, const std::string& QueryText) {
  const auto names = splitQueryField(QueryName, settings.QueryDelimiter);
  const auto texts = splitQueryField(QueryText, settings.QueryDelimiter);
  if (names.size() != texts.size()) return kQueryCountMismatch;
  auto db = app.CurrentDb();
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto query = db->QueryDefs(names[i]);
    query->setSQL(texts[i]);
    query->Close();
  }
  return kNoError;
}

std::string ProduceReport(AccessApplication& app, const settings::ServerSettings& settings,
                          const std::string& DatabasePath, std::string& CurrentDatabasePath,
                          const std::string& ReportName, const std::string& QueryName,
                          const std::string& QueryText, const std::string& WhereClause,
                          const std::string& OutputFileName, const std::string& ReportFormat) {
  const std::string outputPath = settings.ReportDirectory + "/" + OutputFileName;
  try {
    useDatabase(app, DatabasePath, CurrentDatabasePath);

    // An older report of this name goes first, whatever happens next.
    std::remove(outputPath.c_str());

    if (!trimSpaces(QueryText).empty()) {
      std::string result = ApplyQueries(app, settings, QueryName, QueryText);
      if (result != kNoError) return result;
    }

    // A code outside the table is written as a snapshot; the loop passes
    // known codes only.
    const formats::ReportFormat* known = formats::byCode(ReportFormat);
    const formats::ReportFormat& format = known ? *known : formats::byWriter(formats::Writer::Snapshot);
    switch (format.writer) {
      case formats::Writer::RawWorkbook:
        app.DoCmd().TransferSpreadsheet(acExport, acSpreadsheetTypeExcel8, QueryName, outputPath, true);
        break;
      case formats::Writer::Pdf: {
        SetPdfOutputFile(settings, outputPath);
        if (std::string problem = pdfRouteProblem(settings, outputPath); !problem.empty()) return problem;
        app.DoCmd().OpenReport(ReportName, acViewNormal, WhereClause, acWindowNormal);
        // The print is synchronous; a print that wrote nothing must not be
        // reported as a produced report.
        if (!fileExists(outputPath)) return describeMissingPdf(settings, outputPath);
        break;
      }
      case formats::Writer::Snapshot:
      case formats::Writer::RichText:
      case formats::Writer::Html:
      case formats::Writer::ReportWorkbook:
        outputReport(app, ReportName, WhereClause, std::string(format.outputTo), outputPath);
        break;
    }
    return kNoError;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown error while producing the report.";
  }
}

}  // namespace quorlin::queue
