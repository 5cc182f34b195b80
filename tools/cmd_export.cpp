// quorlin export: the raw export of one table or saved query to a workbook
// or comma-separated text.
#include <iostream>
#include <stdexcept>

#include "engine/app/application.h"
#include "tools/command.h"

namespace quorlin::tools {
namespace {

constexpr const char* kUsage = "quorlin export DB QUERY OUT.xls|OUT.xlsx|OUT.csv";

// The raw-rows writer for the output file's extension (letter case ignored).
formats::Writer writerFor(const std::string& path) {
  const auto dot = path.rfind('.');
  const std::string_view ext = dot == std::string::npos ? std::string_view() : std::string_view(path).substr(dot + 1);
  if (const formats::ReportFormat* f = formats::rawRowsByFileExtension(ext)) return f->writer;
  throw UsageError(std::string("export: cannot tell the format of '") + path + "' (usage: " + kUsage + ")");
}

const Registration exportCommand({
    "export",
    std::string("  ") + kUsage +
        "\n"
        "      write the rows of table or query QUERY of database DB as an Excel\n"
        "      97-2003 or Excel workbook, or as comma-separated text, field names first",
    [](const std::vector<std::string>& args) {
      if (args.size() != 3) throw UsageError(std::string("export: usage: ") + kUsage);
      const formats::Writer writer = writerFor(args[2]);
      // The export only reads: the database file stays as it was.
      engine::RequesterDatabase db(args[0], engine::DatabaseAccess::ReadOnly);
      engine::transferSpreadsheet(db, args[1], args[2], true, writer);
      std::cout << "wrote " << args[2] << " (the rows of " << db.tableOrView(args[1]) << ", field names first)\n";
      return 0;
    }});

}  // namespace
}  // namespace quorlin::tools
