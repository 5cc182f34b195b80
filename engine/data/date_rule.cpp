/*
 * dateColumns sorts a statement's columns by declared type, and its flags tell storedDate whether
 * a text's length must fit before it is parsed.
 */
#include "engine/data/date_rule.h"

#include <sqlite3.h>

namespace quorlin::engine {

std::vector<bool> dateColumns(const sqlite::Statement& st) {
  const int n = st.columnCount();
  std::vector<bool> out(static_cast<std::size_t>(n));
  for (int c = 0; c < n; ++c) {
    // Null for a computed column: not declared as anything.
    const char* decl = sqlite3_column_decltype(st.handle(), c);
    const std::string type = decl ? lowerAscii(decl) : "";
    out[static_cast<std::size_t>(c)] = type.find("date") != std::string::npos || type.find("time") != std::string::npos;
  }
  return out;
}

std::optional<DateValue> storedDate(std::string_view text, bool dateColumn) {
  const std::size_t n = text.size();
  // "2024-03-05 10:30" has 16 characters, and ":00" makes 19; adding ".123" gives 23, which stays
  // text here.
  if (!dateColumn && n != 10 && n != 16 && n != 19) return std::nullopt;
  return parseIsoDate(text);
}

}  // namespace quorlin::engine
