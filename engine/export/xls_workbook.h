// engine/export/xls_workbook.h: Excel 97-2003 (BIFF8) workbooks of typed cells.
//
// The one workbook writer behind the report workbook and the raw export.
// Rows are streamed in: each row is encoded into compact cell records at once
// and its texts go into the shared string table, so a large export is held
// only once, as the records that will be written. save() lays out the
// globals, patches the sheet offsets and writes the OLE2 container (libgsf).
//
// The format's limits are applied here: 65,536 rows and 256 columns a sheet,
// texts cut at 32,767 characters, further rows continuing on sheets named
// after the first ("Sales", "Sales (2)", ...).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/pages/pages.h"

namespace quorlin::exporting {

// One cell: an empty value (std::monostate) leaves the cell blank, as does an
// empty text. Dates are the engine's pages::DateValue serials; the workbook
// turns them into its own (see excelSerial).
struct XlsCell {
  pages::Value value;
  int style = -1;  // an XlsWorkbook style, or -1 for the default of the value's type
  // A date the workbook cannot show is written as this text instead; empty
  // gives the date's ISO form.
  std::string dateText;
  // An ASCII address (engine/report/hyperlink.h) the cell links to, written
  // as an HLINK record; empty for none. A blank cell or an address longer
  // than kMaxLinkLength gets no link.
  std::string hyperlink;
};

class XlsWorkbook {
 public:
  static constexpr int kRowsPerSheet = 65536;
  static constexpr int kColumnsPerSheet = 256;
  static constexpr int kMaxTextLength = 32767;  // UTF-16 units in one cell
  static constexpr int kMaxLinkLength = 2079;   // characters of an address spreadsheet programs keep

  // Styles every workbook has.
  static constexpr int kGeneral = 15;
  static constexpr int kDate = 16;      // yyyy-mm-dd
  static constexpr int kDateTime = 17;  // yyyy-mm-dd hh:mm:ss
  static constexpr int kTime = 18;      // hh:mm:ss
  static constexpr int kHeading = 19;   // bold text

  // `sheetName` is made valid for Excel (see validSheetName).
  explicit XlsWorkbook(std::string_view sheetName);
  ~XlsWorkbook();
  XlsWorkbook(const XlsWorkbook&) = delete;
  XlsWorkbook& operator=(const XlsWorkbook&) = delete;

  // A style showing numbers or dates with an Excel number format such as
  // "#,##0.00" or "dd-mmm-yy"; the same format gives the same style.
  int numberStyle(std::string_view format);

  // Rows repeated at the top of every sheet, e.g. field names. Call before
  // the first addRow. Throws std::invalid_argument for more than 256 cells.
  void setHeading(const std::vector<XlsCell>& cells);

  // The width of `column` on every sheet, in twips as the report draws it;
  // columns without one keep the workbook's default width. Throws
  // std::invalid_argument for a column outside the sheet.
  void setColumnWidth(int column, int twips);

  // Appends one row; a full sheet continues on a new one. Throws
  // std::invalid_argument for more than 256 cells.
  void addRow(const std::vector<XlsCell>& cells);

  // Data rows added so far, headings not counted.
  std::uint64_t rowCount() const { return dataRows_; }

  // Writes the workbook to `path`, all or nothing (see output_file.h).
  // Throws std::runtime_error. The workbook may not be used afterwards.
  void save(const std::string& path);

 private:
  struct Sheet;
  struct Format {
    std::uint16_t index;
    std::u16string text;
  };
  void startSheet();
  void putRow(const std::vector<XlsCell>& cells);
  std::uint32_t internString(std::string_view utf8);

  std::string baseName_;
  std::vector<XlsCell> heading_;
  std::vector<int> columnTwips_;  // by column; 0 for the default width
  std::vector<std::unique_ptr<Sheet>> sheets_;
  std::vector<Format> formats_;
  std::unordered_map<std::string, std::uint32_t> sstIndex_;  // encoded string -> index
  std::vector<const std::string*> sstStrings_;                // by index, keys of sstIndex_
  std::uint32_t sstRefs_ = 0;
  std::uint64_t dataRows_ = 0;
};

// The workbook serial of an engine date, or nothing for a date the workbook
// cannot show: before 1900-01-01 or after 9999-12-31. A serial between 0
// and 1 is a time of day and stays as it is. The workbook's calendar counts
// a 29th of February 1900 (its serial 60), so dates before 1900-03-01 are
// one less than the engine's serial; from then on both serials agree.
std::optional<double> excelSerial(pages::DateValue date);

// `name` made valid as an Excel sheet name: no []:*?/\ (each becomes '_'),
// no leading or trailing apostrophe, at most 31 characters, "Sheet1" when
// nothing is left; a `suffix` such as " (2)" is kept whole, the name is cut.
std::string validSheetName(std::string_view name, std::string_view suffix = {});

}  // namespace quorlin::exporting
