#include "engine/export/xlsx_workbook.h"

#include <locale.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace quorlin::exporting {
namespace {

// Twips per digit of the default font, as the .xls writer counts widths.
constexpr double kTwipsPerDigit = 105.0;

// libxlsxwriter prints numbers with the C library, which follows the
// locale: under a comma-decimal one 12.5 would be written "12,5", which no
// reader takes. Every call into it runs under the C locale on this thread.
class ClassicNumbers {
 public:
  ClassicNumbers() : previous_(classic() ? uselocale(classic()) : nullptr) {}
  ~ClassicNumbers() {
    if (previous_) uselocale(previous_);
  }
  ClassicNumbers(const ClassicNumbers&) = delete;
  ClassicNumbers& operator=(const ClassicNumbers&) = delete;

 private:
  static locale_t classic() {
    static const locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);  // kept for the process
    return c;
  }
  locale_t previous_;
};

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The file reads _xHHHH_ as the character U+HHHH (libxlsxwriter writes
// control characters so), so a text that holds such a sequence itself has
// its underscore written as _x005F_.
std::string escapeUnderscores(const std::string& text) {
  if (text.find("_x") == std::string::npos) return text;
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // All seven characters must be there. "_x0041_" becomes "_x005F_x0041_": the prefix is added
    // here and the underscore itself by the line after the if. Since i moves on by one character,
    // the closing underscore of one sequence is also tested as the start of the next, as in
    // "_x0041_x0042_".
    if (text[i] == '_' && i + 6 < text.size() && text[i + 1] == 'x' && isHex(text[i + 2]) && isHex(text[i + 3]) &&
        isHex(text[i + 4]) && isHex(text[i + 5]) && text[i + 6] == '_')
      out += "_x005F";
    out += text[i];
  }
  return out;
}

// libxlsxwriter tells a failed file operation (a full disk, a folder gone)
// by a code of its own whose text ("Zip generic error ZIP_ERRNO") says
// nothing of the cause; the cause is the C library's errno as the failed
// call left it, which libxlsxwriter's own log reads too.
bool isFileError(int error) { return error >= LXW_ERROR_CREATING_XLSX_FILE && error <= LXW_ERROR_ZIP_CLOSE; }

}  // namespace

void XlsxWorkbook::Closer::operator()(lxw_workbook* book) const {
  // A workbook never saved is dropped; PendingFile removes its temporary file.
  if (book) lxw_workbook_free(book);
}

XlsxWorkbook::XlsxWorkbook(std::string_view sheetName, const std::string& path)
    : path_(path), file_(path), baseName_(validSheetName(sheetName)) {
  const ClassicNumbers numbers;
  lxw_workbook_options options{};
  options.constant_memory = LXW_TRUE;
  // file_ is declared before book_, so the temporary path exists by now, and on destruction the
  // library's workbook is freed before file_ goes.
  book_.reset(workbook_new_opt(file_.tempPath().c_str(), &options));
  if (!book_) throw std::runtime_error("Cannot write the workbook '" + path_ + "': out of memory.");
  auto add = [&](int style, const char* numberFormat, bool bold) {
    lxw_format* f = workbook_add_format(book_.get());
    if (!f) throw std::runtime_error("Cannot write the workbook '" + path_ + "': out of memory.");
    if (numberFormat) format_set_num_format(f, numberFormat);
    if (bold) format_set_bold(f);
    styles_[style] = f;
  };
  add(kDate, "yyyy-mm-dd", false);
  add(kDateTime, "yyyy-mm-dd hh:mm:ss", false);
  add(kTime, "hh:mm:ss", false);
  add(kHeading, nullptr, true);
}

XlsxWorkbook::~XlsxWorkbook() = default;

std::uint32_t XlsxWorkbook::rowsPerSheet() const { return LXW_ROW_MAX; }
int XlsxWorkbook::columnsPerSheet() const { return LXW_COL_MAX; }

int XlsxWorkbook::numberStyle(std::string_view format) {
  if (auto it = formatStyles_.find(format); it != formatStyles_.end()) return it->second;
  lxw_format* f = workbook_add_format(book_.get());
  // Nothing is recorded here, so the cells get the general look and a later call with the same
  // text tries again.
  if (!f) return kGeneral;
  const ClassicNumbers numbers;
  const std::string text(format);
  format_set_num_format(f, text.c_str());
  // New numbers start above kHeading: the first text gets kHeading + 1, the second kHeading + 2.
  const int style = kHeading + 1 + static_cast<int>(formatStyles_.size());
  styles_[style] = f;
  formatStyles_.emplace(text, style);
  return style;
}

void XlsxWorkbook::setHeading(const std::vector<XlsCell>& cells) {
  if (cells.size() > static_cast<std::size_t>(LXW_COL_MAX))
    throw std::invalid_argument("An Excel worksheet holds at most 16,384 columns; this one would need " +
                                std::to_string(cells.size()) + ".");
  // Only stored: startSheet writes it, so a heading set after a sheet was opened first shows on
  // the next one.
  heading_ = cells;
}

void XlsxWorkbook::setColumnWidth(int column, int twips) {
  if (column < 0 || column >= LXW_COL_MAX)
    throw std::invalid_argument("An Excel worksheet has no column " + std::to_string(column) + ".");
  if (columnTwips_.size() <= static_cast<std::size_t>(column)) columnTwips_.resize(static_cast<std::size_t>(column) + 1);
  // Kept for the sheets still to come; 0, also the value of columns the resize adds in between,
  // stands for the default width.
  columnTwips_[static_cast<std::size_t>(column)] = std::max(0, twips);
  const ClassicNumbers numbers;
  // 1050 twips make a width of 10 digits. Anything below 105 twips is raised to 1 digit, and 255
  // is the widest column Excel takes.
  if (sheet_ && twips > 0)
    worksheet_set_column(sheet_, static_cast<lxw_col_t>(column), static_cast<lxw_col_t>(column),
                         std::clamp(twips / kTwipsPerDigit, 1.0, 255.0), nullptr);
}

void XlsxWorkbook::check(int error, const char* what, int cause) const {
  if (error == LXW_NO_ERROR) return;
  if (cause != 0 && isFileError(error))
    throw std::runtime_error("Cannot write the workbook '" + path_ + "': " + std::strerror(cause));
  throw std::runtime_error("Cannot write the workbook '" + path_ + "': " + what + " (" +
                             lxw_strerror(static_cast<lxw_error>(error)) + ").");
}

void XlsxWorkbook::startSheet() {
  ++sheets_;
  const std::string name =
      sheets_ == 1 ? baseName_ : validSheetName(baseName_, " (" + std::to_string(sheets_) + ")");
  sheet_ = workbook_add_worksheet(book_.get(), name.c_str());
  if (!sheet_) throw std::runtime_error("Cannot write the workbook '" + path_ + "': cannot add the sheet '" + name + "'.");
  row_ = 0;
  sheetLinks_ = 0;
  for (std::size_t col = 0; col < columnTwips_.size(); ++col)
    if (columnTwips_[col] > 0)
      check(worksheet_set_column(sheet_, static_cast<lxw_col_t>(col), static_cast<lxw_col_t>(col),
                                 std::clamp(columnTwips_[col] / kTwipsPerDigit, 1.0, 255.0), nullptr),
            "column width");
  if (!heading_.empty()) putRow(heading_);
}

lxw_format* XlsxWorkbook::formatOf(int style) const {
  auto it = styles_.find(style);
  // A style without an entry gives nullptr, which the library takes as the default cell format.
  return it == styles_.end() ? nullptr : it->second;
}

void XlsxWorkbook::addRow(const std::vector<XlsCell>& cells) {
  if (cells.size() > static_cast<std::size_t>(LXW_COL_MAX))
    throw std::invalid_argument("An Excel worksheet holds at most 16,384 columns; this one would need " +
                                std::to_string(cells.size()) + ".");
  const ClassicNumbers numbers;
  if (!sheet_ || row_ >= LXW_ROW_MAX) startSheet();
  putRow(cells);
}

void XlsxWorkbook::putRow(const std::vector<XlsCell>& cells) {
  const lxw_row_t row = row_++;
  for (std::size_t c = 0; c < cells.size(); ++c) {
    const CellContent content = cellContent(cells[c]);
    // The sheet's XML waits uncompressed in libxlsxwriter's temporary file,
    // which this counts from below: a cell's text and link, and the least
    // markup a cell has (<c r="A1"><v>0</v></c> is 22 bytes).
    constexpr std::uint64_t kLeastCellXml = 16;
    if (content.kind != CellContent::Kind::Blank || !content.link.empty())
      rows_.add(kLeastCellXml + content.text.size() + content.link.size());
    const auto col = static_cast<lxw_col_t>(c);
    lxw_format* format = formatOf(content.style);
    // The link goes in first: it writes its address as the cell's text,
    // which the value below replaces, so the cell keeps its own value and
    // format as in the .xls. Past a sheet's limit cells link nowhere.
    if (!content.link.empty() && sheetLinks_ < LXW_MAX_NUMBER_URLS) {
      check(worksheet_write_url(sheet_, row, col, content.link.c_str(), format), "a link");
      ++sheetLinks_;
    }
    switch (content.kind) {
      case CellContent::Kind::Blank: break;
      case CellContent::Kind::Number:
        check(worksheet_write_number(sheet_, row, col, content.number, format), "a number");
        break;
      case CellContent::Kind::Text:
        check(worksheet_write_string(sheet_, row, col, escapeUnderscores(content.text).c_str(), format), "a text");
        break;
      case CellContent::Kind::Boolean:
        check(worksheet_write_boolean(sheet_, row, col, content.truth ? 1 : 0, format), "a truth value");
        break;
      case CellContent::Kind::NumberError:
        check(worksheet_write_string(sheet_, row, col, "#NUM!", format), "a text");
        break;
    }
  }
}

void XlsxWorkbook::save() {
  const ClassicNumbers numbers;
  if (!sheet_) startSheet();
  // workbook_close frees the workbook whatever it returns.
  errno = 0;
  const lxw_error error = workbook_close(book_.release());
  check(error, "the file could not be completed", errno);
  file_.commit();
}

}  // namespace quorlin::exporting
