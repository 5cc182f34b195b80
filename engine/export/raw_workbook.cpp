// The raw export: a statement's rows as a workbook, each cell typed from
// SQLite's own value type.
#include <sqlite3.h>

#include <cctype>
#include <optional>
#include <stdexcept>

#include "engine/export/export.h"
#include "engine/export/xls_workbook.h"
#include "engine/report/value.h"

namespace quorlin::exporting {
namespace {

bool declaredAsDate(const char* declType) {
  if (!declType) return false;
  std::string t;
  for (const char* p = declType; *p; ++p) t.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(*p))));
  return t.find("DATE") != std::string::npos || t.find("TIME") != std::string::npos;
}

}  // namespace

std::optional<double> isoDateSerial(std::string_view s) {
  auto date = engine::parseIsoDate(s);
  if (!date) return std::nullopt;
  int y, m, d;
  engine::dateFromSerial(date->serial, y, m, d);
  if (y < 1900 || y > 9999) return std::nullopt;  // Excel's calendar starts in 1900
  // Excel's serial 60 is the 29th of February 1900 that never was.
  return date->serial < 61 ? date->serial - 1 : date->serial;
}

void writeRawWorkbook(sqlite3_stmt* rows, const std::string& sheetName, const std::string& path,
                      bool fieldNames) {
  if (!rows) throw std::invalid_argument("No statement to export.");
  const int columns = sqlite3_column_count(rows);
  if (columns > XlsWorkbook::kColumnsPerSheet) {
    throw std::runtime_error("'" + sheetName + "' has " + std::to_string(columns) +
                             " fields; an Excel 97-2003 worksheet holds at most 256.");
  }
  XlsWorkbook book(sheetName);
  std::vector<XlsCell> cells(static_cast<std::size_t>(columns));
  std::vector<bool> dateColumn(cells.size());
  for (int c = 0; c < columns; ++c) {
    const char* name = sqlite3_column_name(rows, c);
    cells[c] = {std::string(name ? name : ""), XlsWorkbook::kHeading};
    dateColumn[c] = declaredAsDate(sqlite3_column_decltype(rows, c));
  }
  if (fieldNames) book.setHeading(cells);

  constexpr sqlite3_int64 kExact = sqlite3_int64(1) << 53;  // larger integers lose digits as doubles
  for (;;) {
    const int rc = sqlite3_step(rows);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(sqlite3_db_handle(rows)));
    for (int c = 0; c < columns; ++c) {
      XlsCell& cell = cells[c];
      cell.style = -1;
      switch (sqlite3_column_type(rows, c)) {
        case SQLITE_INTEGER: {
          const sqlite3_int64 v = sqlite3_column_int64(rows, c);
          if (v <= kExact && v >= -kExact) cell.value = static_cast<double>(v);
          else cell.value = std::to_string(v);
          break;
        }
        case SQLITE_FLOAT:
          cell.value = sqlite3_column_double(rows, c);
          break;
        case SQLITE_TEXT: {
          const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(rows, c));
          std::string_view text(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(rows, c)));
          std::optional<double> serial;
          if (dateColumn[c]) serial = isoDateSerial(text);
          if (serial) cell.value = pages::DateValue{*serial};
          else cell.value = std::string(text);
          break;
        }
        case SQLITE_BLOB: {
          // A picture or file has no cell form; its bytes in hex keep it visible, cut to a cell.
          static constexpr char kHex[] = "0123456789ABCDEF";
          const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(rows, c));
          const int n = std::min(sqlite3_column_bytes(rows, c), (XlsWorkbook::kMaxTextLength - 2) / 2);
          std::string hex = "0x";
          for (int i = 0; i < n; ++i) {
            hex.push_back(kHex[p[i] >> 4]);
            hex.push_back(kHex[p[i] & 15]);
          }
          cell.value = std::move(hex);
          break;
        }
        default:
          cell.value = std::monostate{};
      }
    }
    book.addRow(cells);
  }
  book.save(path);
}

}  // namespace quorlin::exporting
