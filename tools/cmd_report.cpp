// quorlin report: import, export, list, delete and render report definitions.
#include <algorithm>
#include <cctype>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "engine/app/application.h"
#include "engine/data/requester_db.h"
#include "engine/fonts/fonts.h"
#include "engine/formats/formats.h"
#include "engine/layout/layout.h"
#include "engine/report/definition.h"
#include "engine/report/locale.h"
#include "queuedb/queue_request.h"
#include "platform/pdf_file.h"
#include "tools/command.h"

namespace quorlin::tools {
namespace {

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot read '" + path + "'.");
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

std::string fileExtension(const std::string& path) {
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return path.substr(dot + 1);
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// The file types render writes, as the command names them: ".pdf" or
// "OUT.pdf". A row whose extension finds another row (RAW's XLS) is not one.
std::vector<std::string> renderedFileNames(const std::string& stem) {
  std::vector<std::string> names;
  for (const formats::ReportFormat& f : formats::kFormats)
    if (formats::byFileExtension(f.extension) == &f) names.push_back(stem + "." + lower(f.extension));
  return names;
}

std::string renderUsage() {
  std::string outs;
  for (const std::string& name : renderedFileNames("OUT")) outs += (outs.empty() ? "" : "|") + name;
  return "quorlin report render DB NAME " + outs + " [--where COND] [--value N=TEXT]... [--folder DIR]";
}

// The OutputTo text for the output file's extension.
std::string formatForExtension(const std::string& path) {
  if (const formats::ReportFormat* f = formats::byFileExtension(fileExtension(path))) return std::string(f->outputTo);
  throw std::runtime_error("report render: cannot tell the format of '" + path + "' (use " +
                           formats::inWords(renderedFileNames("")) + ")");
}

// "--value N=TEXT": the request's value PN (N from 1 to 10) as the report reads it.
void takeValue(const std::string& arg, engine::RequestValues& values) {
  const auto eq = arg.find('=');
  const auto index = eq == std::string::npos ? std::nullopt : engine::requestValueIndex("P" + arg.substr(0, eq));
  if (!index) throw UsageError("report render: --value needs N=TEXT with N from 1 to 10, not '" + arg + "'");
  values[*index] = arg.substr(eq + 1);
}

// Tells, once each, the fonts of `def` that print in another family than
// the one named, and which (engine/fonts chooses it for every request).
void tellFontSubstitutes(const engine::ReportDefinition& def, std::vector<std::string>& told) {
  const auto tell = [&told](const std::string& family) {
    if (family.empty() || std::find(told.begin(), told.end(), family) != told.end()) return;
    told.push_back(family);
    const engine::fonts::Resolved& r = engine::fonts::resolve(family);
    if (r.way == engine::fonts::Resolved::Way::Named) return;
    std::cout << "font '" << family << "' prints as '" << r.family << "' ("
              << (r.way == engine::fonts::Resolved::Way::Substitute ? "its substitute" : "the nearest installed")
              << ": no TrueType or OpenType '" << family << "' is installed)\n";
  };
  for (const engine::Section* section : engine::allSections(def))
    for (const engine::Control& c : section->controls) {
      tell(c.font.family);
      for (const engine::Condition& k : c.conditions)
        if (k.font) tell(k.font->family);
    }
}

// Stores the definitions of `files` in one go: each is checked (laid out
// over no rows) with the others at hand, so reports that print each other
// as subreports can come in together, and none is stored unless all pass.
int importReports(const std::string& dbPath, const std::vector<std::string>& files) {
  engine::RequesterDatabase db(dbPath);
  struct Imported {
    engine::ReportDefinition def;
    std::string text;
  };
  std::vector<Imported> reports;
  for (const std::string& file : files) {
    std::string text = readText(file);
    // Pictures are looked for beside the database, as requests will.
    reports.push_back({engine::parseDefinition(text, pictures::databaseFolder(db.path())), std::move(text)});
  }
  engine::LayoutOptions options;
  options.database = &db;
  options.reports = [&reports](const std::string& name) -> std::optional<std::string> {
    for (const Imported& r : reports)
      if (engine::sameName(r.def.name, name)) return r.text;
    return std::nullopt;
  };
  for (const Imported& r : reports) {
    // Lay it out over no rows: a record source, field, chart's row source or
    // subreport that does not exist is reported now rather than at the first
    // request.
    engine::RowSet none = db.selectRows(r.def.recordSource, "1 = 0");
    engine::layoutReport(r.def, none, options);
  }
  std::vector<std::string> told;
  for (const Imported& r : reports) {
    db.saveReport(r.def.name, r.text);
    std::cout << "imported " << r.def.name << " into " << db.path() << "\n";  // a URI without its password
    tellFontSubstitutes(r.def, told);
  }
  return 0;
}

int run(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  if (args.empty()) throw UsageError("report: which action? (import, export, list, delete or render)");
  const std::string& action = args[0];
  if (action == "import") {
    if (args.size() < 3) throw UsageError("usage: quorlin report import DB FILE.json [FILE.json]...");
    return importReports(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
  }
  if (action == "export") {
    if (args.size() != 3) throw UsageError("usage: quorlin report export DB NAME");
    engine::RequesterDatabase db(args[1]);
    auto text = db.reportDefinition(args[2]);
    if (!text) throw std::runtime_error("The report '" + args[2] + "' does not exist in database '" + db.path() + "'.");
    std::cout << *text;
    if (!text->empty() && text->back() != '\n') std::cout << "\n";
    return 0;
  }
  if (action == "list") {
    if (args.size() != 2) throw UsageError("usage: quorlin report list DB");
    engine::RequesterDatabase db(args[1]);
    for (const auto& name : db.reportNames()) std::cout << name << "\n";
    return 0;
  }
  if (action == "delete") {
    if (args.size() != 3) throw UsageError("usage: quorlin report delete DB NAME");
    engine::RequesterDatabase db(args[1]);
    if (!db.deleteReport(args[2]))
      throw std::runtime_error("The report '" + args[2] + "' does not exist in database '" + args[1] + "'.");
    std::cout << "deleted " << args[2] << " from " << args[1] << "\n";
    return 0;
  }
  if (action == "render") {
    // Reports without a locale of their own print in the folder's default,
    // as the server run from that folder prints them.
    engine::setDefaultLocale(config::loadConfig(takeProgramFolder(args)).output.locale);
    std::vector<std::string> positional;
    std::string where;
    engine::RequestValues values;
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "--where") {
        if (i + 1 >= args.size()) throw UsageError("report render: --where needs a condition");
        where = queuedb::filterCondition(args[++i]);
      } else if (args[i] == "--value") {
        if (i + 1 >= args.size()) throw UsageError("report render: --value needs N=TEXT");
        takeValue(args[++i], values);
      } else {
        positional.push_back(args[i]);
      }
    }
    if (positional.size() != 3)
      throw UsageError("usage: " + renderUsage());
    const std::string format = formatForExtension(positional[2]);
    engine::RequesterDatabase db(positional[0]);
    engine::OpenedReport report(db, positional[1], where, -1, values);
    engine::writeReport(report, format, positional[2]);
    // The same check as a print's: only a whole PDF counts as written.
    if (formats::byFileExtension(fileExtension(positional[2])) == &formats::byWriter(formats::Writer::Pdf))
      if (std::string problem = platform::pdfFileProblem(positional[2]); !problem.empty())
        throw std::runtime_error("report render: the PDF written at '" + positional[2] +
                                 "' is not whole: " + problem + ".");
    std::cout << "wrote " << positional[2] << " (" << report.pageCount()
              << (report.pageCount() == 1 ? " page)\n" : " pages)\n");
    return 0;
  }
  throw UsageError("report: unknown action '" + action + "' (import, export, list, delete or render)");
}

const Registration reportCommand({
    "report",
    "  quorlin report import DB FILE.json [FILE.json]...\n"
    "                                       store report definitions in DB\n"
    "  quorlin report export DB NAME        print a stored definition\n"
    "  quorlin report list DB               list the stored reports\n"
    "  quorlin report delete DB NAME        remove a stored definition\n"
    "  " + renderUsage(),
    run});

}  // namespace
}  // namespace quorlin::tools
