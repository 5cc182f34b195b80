// quorlin export: the raw export of one table or saved query to a workbook.
#include <iostream>
#include <stdexcept>

#include "engine/app/application.h"
#include "tools/command.h"

namespace quorlin::tools {
namespace {

const Registration exportCommand({
    "export",
    "  quorlin export DB QUERY OUT.xls\n"
    "      write the rows of table or query QUERY of database DB as an Excel\n"
    "      97-2003 workbook, field names first",
    [](const std::vector<std::string>& args) {
      if (args.size() != 3) throw std::runtime_error("export: usage: quorlin export DB QUERY OUT.xls");
      // The export only reads: the database file stays as it was.
      engine::RequesterDatabase db(args[0], engine::DatabaseAccess::ReadOnly);
      engine::transferSpreadsheet(db, args[1], args[2], true);
      std::cout << "wrote " << args[2] << " (the rows of " << db.tableOrView(args[1]) << ", field names first)\n";
      return 0;
    }});

}  // namespace
}  // namespace quorlin::tools
