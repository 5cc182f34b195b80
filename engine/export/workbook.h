// engine/export/workbook.h: a workbook of typed cells, whatever its file format.
//
// The report workbook and the raw export fill a Workbook row by row; the
// Excel 97-2003 writer (xls_workbook.h) and the Office Open XML writer
// (xlsx_workbook.h) put the same cells into their files. What a cell becomes
// (a number, a date, a text, a truth value) is decided once, by cellContent,
// so both formats show a value alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/pages/pages.h"

namespace quorlin::exporting {

// One cell: an empty value (std::monostate) leaves the cell blank, as does an
// empty text. Dates are the engine's pages::DateValue serials; the workbook
// turns them into its own (see excelSerial).
struct XlsCell {
  pages::Value value;
  int style = -1;  // a Workbook style, or -1 for the default of the value's type
  // A date the workbook cannot show is written as this text instead; empty
  // gives the date's ISO form.
  std::string dateText;
  // An ASCII address (engine/report/hyperlink.h) the cell links to; empty
  // for none. A writer that cannot link, a blank cell or an address longer
  // than its format keeps gets no link.
  std::string hyperlink;
};

// Rows of typed cells on sheets of a fixed size. Used from one thread.
class Workbook {
 public:
  // Styles every workbook has.
  static constexpr int kGeneral = 15;
  static constexpr int kDate = 16;      // yyyy-mm-dd
  static constexpr int kDateTime = 17;  // yyyy-mm-dd hh:mm:ss
  static constexpr int kTime = 18;      // hh:mm:ss
  static constexpr int kHeading = 19;   // bold text

  static constexpr int kMaxTextLength = 32767;  // UTF-16 units in one cell

  virtual ~Workbook() = default;

  // The format's grid: more rows continue on a new sheet, more columns are
  // an error.
  virtual std::uint32_t rowsPerSheet() const = 0;
  virtual int columnsPerSheet() const = 0;

  // A style showing numbers or dates with an Excel number format such as
  // "#,##0.00" or "dd-mmm-yy"; the same format gives the same style.
  virtual int numberStyle(std::string_view format) = 0;

  // Rows repeated at the top of every sheet, e.g. field names. Call before
  // the first addRow. Throws std::invalid_argument for more cells than
  // columnsPerSheet().
  virtual void setHeading(const std::vector<XlsCell>& cells) = 0;

  // The width of `column` on every sheet, in twips as the report draws it;
  // columns without one keep the workbook's default width. Throws
  // std::invalid_argument for a column outside the sheet.
  virtual void setColumnWidth(int column, int twips) = 0;

  // Appends one row; a full sheet continues on a new one, named after the
  // first ("Sales", "Sales (2)", ...). Throws std::invalid_argument for more
  // cells than columnsPerSheet(), std::runtime_error when the file fails.
  virtual void addRow(const std::vector<XlsCell>& cells) = 0;
};

// What a cell holds in the file.
struct CellContent {
  enum class Kind { Blank, Number, Text, Boolean, NumberError };
  Kind kind = Kind::Blank;
  double number = 0;  // Number: the workbook's value (dates as workbook serials)
  std::string text;   // Text: UTF-8, at most Workbook::kMaxTextLength UTF-16 units
  bool truth = false; // Boolean
  int style = Workbook::kGeneral;
};

// The content of `cell`: infinities and NaN as the #NUM! error, dates the
// workbook cannot show (excelSerial) as their dateText or ISO text, texts cut
// to a cell without splitting a character.
CellContent cellContent(const XlsCell& cell);

// The workbook serial of an engine date, or nothing for a date the workbook
// cannot show: before 1900-03-01 or after 9999-12-31. A serial between 0
// and 1 is a time of day and stays as it is. The workbook's calendar counts
// a 29th of February 1900 (its serial 60) that readers honour or not, so the
// days before 1900-03-01 have no serial all of them read alike; from then on
// the engine's serial is the workbook's.
std::optional<double> excelSerial(pages::DateValue date);

// `name` made valid as an Excel sheet name: no []:*?/\ (each becomes '_'),
// no leading or trailing apostrophe, at most 31 characters, "Sheet1" when
// nothing is left; a `suffix` such as " (2)" is kept whole, the name is cut.
std::string validSheetName(std::string_view name, std::string_view suffix = {});

}  // namespace quorlin::exporting
