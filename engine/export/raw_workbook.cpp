// The raw export: a source's rows as a workbook, each cell typed as the
// database holds its value.
#include <algorithm>
#include <stdexcept>

#include "engine/export/export.h"
#include "engine/export/xls_workbook.h"
#include "engine/export/xlsx_workbook.h"

namespace quorlin::exporting {
namespace {

// Integers beyond 2^53 would lose digits as doubles.
constexpr std::int64_t kExact = std::int64_t(1) << 53;

// Puts one raw value into a workbook cell.
struct ToCell {
  XlsCell& cell;

  void operator()(std::monostate) const { cell.value = std::monostate{}; }
  void operator()(std::int64_t v) const {
    if (v <= kExact && v >= -kExact) cell.value = static_cast<double>(v);
    else cell.value = std::to_string(v);
  }
  void operator()(double v) const { cell.value = v; }
  void operator()(const std::string& v) const { cell.value = v; }
  void operator()(const RawBytes& v) const {
    // A picture or file has no cell form; its bytes in hex keep it visible, cut to a cell.
    static constexpr char kHex[] = "0123456789ABCDEF";
    const std::size_t n = std::min(v.bytes.size(), static_cast<std::size_t>((Workbook::kMaxTextLength - 2) / 2));
    std::string hex = "0x";
    hex.reserve(2 + 2 * n);
    for (std::size_t i = 0; i < n; ++i) {
      const auto byte = static_cast<unsigned char>(v.bytes[i]);
      hex.push_back(kHex[byte >> 4]);
      hex.push_back(kHex[byte & 15]);
    }
    cell.value = std::move(hex);
  }
  void operator()(const RawDate& v) const {
    cell.value = v.date;
    cell.dateText = v.text;
  }
};

// Reads `rows` to their end into `book`; `what` names the format in the
// error for too many fields.
void fill(RowSource& rows, const std::string& sheetName, Workbook& book, bool fieldNames, const char* what) {
  const std::vector<std::string>& names = rows.columns();
  if (names.size() > static_cast<std::size_t>(book.columnsPerSheet())) {
    throw std::runtime_error("'" + sheetName + "' has " + std::to_string(names.size()) + " fields; " + what +
                             " holds at most " + std::to_string(book.columnsPerSheet()) + ".");
  }
  std::vector<XlsCell> cells(names.size());
  if (fieldNames) {
    for (std::size_t c = 0; c < names.size(); ++c) cells[c] = {names[c], Workbook::kHeading, {}, {}};
    book.setHeading(cells);
  }
  std::vector<RawCell> row;
  while (rows.next(row)) {
    if (row.size() != cells.size()) throw std::logic_error("A row source gave a row of the wrong width.");
    for (std::size_t c = 0; c < cells.size(); ++c) {
      cells[c].style = -1;
      cells[c].dateText.clear();
      std::visit(ToCell{cells[c]}, row[c]);
    }
    book.addRow(cells);
  }
}

}  // namespace

void writeRawWorkbook(RowSource& rows, const std::string& sheetName, const std::string& path, bool fieldNames) {
  XlsWorkbook book(sheetName);
  fill(rows, sheetName, book, fieldNames, "an Excel 97-2003 worksheet");
  book.save(path);
}

void writeRawXlsx(RowSource& rows, const std::string& sheetName, const std::string& path, bool fieldNames) {
  XlsxWorkbook book(sheetName, path);
  fill(rows, sheetName, book, fieldNames, "an Excel worksheet");
  book.save();
}

}  // namespace quorlin::exporting
