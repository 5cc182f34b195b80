// quorlin export: the raw export of one table or saved query to a workbook.
#include <iostream>
#include <stdexcept>

#include "engine/export/export.h"
#include "sqlite/sqlite.h"
#include "tools/command.h"

namespace quorlin::tools {
namespace {

// The stored name of a table or view, matched without regard to letter case
// as the office application matches object names.
std::string findObject(sqlite::Database& db, const std::string& name) {
  auto st = db.prepare(
      "SELECT name FROM sqlite_schema WHERE type IN ('table', 'view') AND name = ?1 COLLATE NOCASE"
      " ORDER BY name = ?1 DESC LIMIT 1");
  st.bind(1, name);
  if (!st.step()) throw std::runtime_error("There is no table or query named '" + name + "' in '" + db.path() + "'.");
  return st.text(0);
}

const Registration exportCommand({
    "export",
    "  quorlin export DB QUERY OUT.xls\n"
    "      write the rows of table or query QUERY of database DB as an Excel\n"
    "      97-2003 workbook, field names first",
    [](const std::vector<std::string>& args) {
      if (args.size() != 3) throw std::runtime_error("export: usage: quorlin export DB QUERY OUT.xls");
      sqlite::Database db(args[0], sqlite::OpenMode::ReadOnly);
      const std::string name = findObject(db, args[1]);
      auto rows = db.prepare("SELECT * FROM " + sqlite::quoteIdentifier(name));
      exporting::writeRawWorkbook(rows.handle(), name, args[2], true);
      return 0;
    }});

}  // namespace
}  // namespace quorlin::tools
