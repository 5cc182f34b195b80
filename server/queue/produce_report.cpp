#include "server/queue/produce_report.h"

#include <cctype>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>

#include "engine/formats/formats.h"
#include "gateway/request_store.h"
#include "pgsql/pgsql.h"
#include "platform/file_lock.h"
#include "platform/pdf_file.h"
#include "queuedb/queue_request.h"
#include "sqlite/sqlite.h"
#include "server/queue/outcome.h"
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

bool mentions(std::string text, std::string_view word) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string w(word);
  for (char& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text.find(w) != std::string::npos;
}

// Why `path` may not serve as a request's database, or "" when it may. A
// queue database holds every visitor's request (paths, SQL, values), and
// the gateway's store every request's client and download-token hash,
// which a RAW export or a rewritten query would put into the report
// folder. The file's tables tell, so a copy, a link or another site's
// queue is known as well. The archive holds the same of past requests but
// also the test objects, so there only a request that names the archive
// table is refused. A file that is no SQLite database is the engine's to
// refuse.
std::string queueDatabaseProblem(const std::string& path, const std::string& queryName,
                                 const std::string& queryText) {
  bool queue = false, archive = false, gatewayStore = false;
  try {
    sqlite::Database db(path, sqlite::OpenMode::ReadOnly);
    auto st = db.prepare("SELECT name FROM sqlite_master WHERE type='table' AND name IN (?1, ?2, ?3, ?4)");
    st.bind(1, queuedb::kQueueTable).bind(2, queuedb::kCounterTable).bind(3, queuedb::kArchiveTable);
    st.bind(4, gateway::kRequestsTable);
    while (st.step()) {
      const std::string name = st.text(0);
      (name == queuedb::kArchiveTable ? archive : name == gateway::kRequestsTable ? gatewayStore : queue) = true;
    }
  } catch (const std::exception&) {
    return "";
  }
  if (queue)
    return "The database " + path +
           " is a report queue and cannot be a request's database: name the database that holds the report.";
  if (gatewayStore)
    return "The database " + path +
           " is the gateway's request store and cannot be a request's database: name the database that holds "
           "the report.";
  if (archive && (mentions(queryName, queuedb::kArchiveTable) || mentions(queryText, queuedb::kArchiveTable)))
    return "The request names the table " + std::string(queuedb::kArchiveTable) + " of the queue's archive " +
           path + ", which no report may read.";
  return "";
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

// Several servers may produce reports from one requester database at once,
// and a request's rewritten queries are saved in that database: held from
// the rewrite to the end of the output, this lock keeps another server from
// rewriting the same queries while this report reads them. The lock file
// lies beside the database (its folder is written anyway, for the journal).
// A lock that cannot be had is told on stderr and the report goes on
// without it, as a single server always could.
std::optional<platform::FileLock> holdQueries(const std::string& databasePath) {
  if (pgsql::isUri(databasePath)) return std::nullopt;
  try {
    return platform::FileLock::acquire(databasePath + ".quorlin-lock");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Reports: %s; the saved queries of %s are rewritten without it.\n", e.what(),
                 databasePath.c_str());
    return std::nullopt;
  }
}

// A stored error text at most kMaxErrorText bytes long: a longer one keeps
// its start, cut on a character boundary, and says how long it was.
std::string capErrorText(std::string text) {
  constexpr std::size_t kMaxErrorText = 16384;
  if (text.size() <= kMaxErrorText) return text;
  const std::string note = "... (error text cut: it had " + std::to_string(text.size()) + " bytes)";
  std::size_t keep = kMaxErrorText - note.size();
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  text.resize(keep);
  return text + note;
}

std::string produce(AccessApplication& app, const settings::ServerSettings& settings,
                    const std::string& DatabasePath, std::string& CurrentDatabasePath,
                    const std::string& ReportName, const std::string& QueryName,
                    const std::string& QueryText, const std::string& WhereClause,
                    const std::string& OutputFileName, const std::string& ReportFormat,
                    queuedb::OutcomeKind& kind);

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
                          const std::string& OutputFileName, const std::string& ReportFormat,
                          queuedb::OutcomeKind* kind) {
  queuedb::OutcomeKind told = queuedb::OutcomeKind::Failed;
  std::string result = produce(app, settings, DatabasePath, CurrentDatabasePath, ReportName, QueryName,
                               QueryText, WhereClause, OutputFileName, ReportFormat, told);
  if (kind) *kind = result == kNoError ? queuedb::OutcomeKind::Done : told;
  return result == kNoError ? result : capErrorText(std::move(result));
}

namespace {

std::string produce(AccessApplication& app, const settings::ServerSettings& settings,
                    const std::string& DatabasePath, std::string& CurrentDatabasePath,
                    const std::string& ReportName, const std::string& QueryName,
                    const std::string& QueryText, const std::string& WhereClause,
                    const std::string& OutputFileName, const std::string& ReportFormat,
                    queuedb::OutcomeKind& kind) {
  const std::string outputPath = settings.ReportDirectory + "/" + OutputFileName;
  try {
    // A code outside the table is written as a snapshot; the loop passes
    // known codes only.
    const formats::ReportFormat* known = formats::byCode(ReportFormat);
    const formats::ReportFormat& format = known ? *known : formats::byWriter(formats::Writer::Snapshot);
    if (std::string problem = queueDatabaseProblem(DatabasePath, QueryName, QueryText);
        !problem.empty()) {
      kind = queuedb::OutcomeKind::BadRequest;
      return problem;
    }
    useDatabase(app, DatabasePath, CurrentDatabasePath);

    // An older report of this name goes first, whatever happens next.
    std::remove(outputPath.c_str());

    std::optional<platform::FileLock> queriesHeld;
    if (!trimSpaces(QueryText).empty()) {
      queriesHeld = holdQueries(DatabasePath);
      std::string result = ApplyQueries(app, settings, QueryName, QueryText);
      if (result != kNoError) {
        kind = queuedb::OutcomeKind::BadRequest;
        return result;
      }
    }

    switch (format.writer) {
      case formats::Writer::RawWorkbook:
        app.DoCmd().TransferSpreadsheet(acExport, acSpreadsheetTypeExcel8, QueryName, outputPath, true);
        break;
      case formats::Writer::RawXlsx:
        app.DoCmd().TransferSpreadsheet(acExport, acSpreadsheetTypeExcel12Xml, QueryName, outputPath, true);
        break;
      case formats::Writer::RawCsv:
        app.DoCmd().TransferText(acExportDelim, "", QueryName, outputPath, true);
        break;
      case formats::Writer::Pdf: {
        // Every server of this user shares the driver's output value: held
        // from setting it to the end of the print, the lock keeps another
        // site's print from writing into this request's file, or ours into
        // theirs.
        const platform::FileLock printers = platform::lockPrinters();
        SetPdfOutputFile(settings, outputPath);
        if (std::string problem = pdfRouteProblem(settings, outputPath); !problem.empty()) return problem;
        try {
          app.DoCmd().OpenReport(ReportName, acViewNormal, WhereClause, acWindowNormal);
        } catch (...) {
          // A driver that failed part-way must not leave its part under the name.
          if (fileExists(outputPath) && !platform::pdfFileProblem(outputPath).empty())
            std::remove(outputPath.c_str());
          throw;
        }
        // The print is synchronous; a print that wrote nothing, or a part of
        // a PDF, must not be reported as a produced report.
        if (!fileExists(outputPath)) return describeMissingPdf(settings, outputPath);
        if (std::string problem = platform::pdfFileProblem(outputPath); !problem.empty()) {
          std::remove(outputPath.c_str());
          return "The PDF written at " + outputPath + " is not whole: " + problem + ".";
        }
        break;
      }
      case formats::Writer::Snapshot:
      case formats::Writer::RichText:
      case formats::Writer::Html:
      case formats::Writer::ReportWorkbook:
      case formats::Writer::ReportXlsx:
        outputReport(app, ReportName, WhereClause, std::string(format.outputTo), outputPath);
        break;
    }
    return kNoError;
  } catch (const std::exception& e) {
    kind = outcomeKindOf(e);
    return e.what();
  } catch (...) {
    return "Unknown error while producing the report.";
  }
}

}  // namespace
}  // namespace quorlin::queue
