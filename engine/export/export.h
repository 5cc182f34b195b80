// engine/export/export.h: the report writers for Rich Text, HTML, Excel
// 97-2003 and Office Open XML workbooks, and the raw export of a query's rows
// as either workbook or as comma-separated text.
//
// Writers read a laid-out report, as the page sink layout writes to
// (engine/pages/page_sink.h) or as a whole pages::Pages, or a source of typed
// rows (RowSource), and write one file. They never open a database or a
// window. Every writer either leaves a complete file at `path` or throws
// std::runtime_error with a clear message and leaves no file there (it
// writes a temporary file beside the target and renames it at the end). A
// sink writes as the pages come, and holds what its format needs from all
// of them (Rich Text and HTML keep their pages in a spool beside the target).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/export/csv_formulas.h"
#include "engine/pages/page_sink.h"
#include "engine/pages/pages.h"

namespace quorlin::exporting {

// The report's pages as Rich Text: page size and margins of the report, a
// page break between pages.
void writeRtf(const pages::Pages& report, const std::string& path);

// A standalone HTML5 page of the report, UTF-8, every value escaped.
void writeHtml(const pages::Pages& report, const std::string& path);

// The report as a BIFF8 workbook: a heading row, one row per detail band,
// group header values and footer totals, typed cells.
void writeReportWorkbook(const pages::Pages& report, const std::string& path);

// The same workbook as Office Open XML (.xlsx): the same cells, types and
// number formats.
void writeReportXlsx(const pages::Pages& report, const std::string& path);

// A BLOB's bytes, kept apart from text.
struct RawBytes {
  std::string bytes;
};

// A text that the database's date rule reads as a date: the date, and the
// text it was read from for a writer that cannot show the date.
struct RawDate {
  pages::DateValue date;
  std::string text;
};

// One value of a raw row, typed as the database holds it: Null, integer,
// real, text, BLOB or date.
using RawCell = std::variant<std::monostate, std::int64_t, double, std::string, RawBytes, RawDate>;

// The rows of a table or query for the raw export: the field names, then one
// row at a time. Owned by the caller and used from one thread; a source is
// read once, from its first row to its last.
class RowSource {
 public:
  virtual ~RowSource() = default;
  // The field names, one per column, the same for every row.
  virtual const std::vector<std::string>& columns() const = 0;
  // Puts the next row into `row` (resized to one cell per column) and returns
  // true; returns false after the last row. Throws std::runtime_error with a
  // message for people when the rows cannot be read.
  virtual bool next(std::vector<RawCell>& row) = 0;
};

// The rows of `rows` as a BIFF8 workbook, field names first when fieldNames
// is true. Reads the source to its end. Rows past 65,535 continue on
// further sheets. Integers beyond 2^53 are kept as their digits, BLOBs as
// hexadecimal text; more than 256 columns is an error.
void writeRawWorkbook(RowSource& rows, const std::string& sheetName, const std::string& path,
                      bool fieldNames);

// The same as Office Open XML (.xlsx), whose sheets hold 1,048,576 rows and
// 16,384 columns.
void writeRawXlsx(RowSource& rows, const std::string& sheetName, const std::string& path, bool fieldNames);

// The rows of `rows` as RFC 4180 text in UTF-8, field names first when
// fieldNames is true: numbers in their shortest exact decimal form with a
// '.', dates as the database's text, BLOBs as 0x and hexadecimal, Null as
// an empty field. Texts (field names and dates' texts too) that begin with
// = + - @ TAB or CR get a leading apostrophe unless `formulas` keeps them
// (csv_formulas.h); numbers never do. Reads the source to its end.
void writeRawCsv(RowSource& rows, const std::string& path, bool fieldNames,
                 CsvFormulas formulas = CsvFormulas::Neutralise);

// The writers above as page sinks for `path`. Creating one creates its
// temporary file and throws std::runtime_error when that fails.
std::unique_ptr<pages::PageSink> rtfSink(const std::string& path);
std::unique_ptr<pages::PageSink> htmlSink(const std::string& path);
// Bands wait in memory only until the columns are known (a page or two),
// then become rows of the workbook as they come.
std::unique_ptr<pages::PageSink> reportWorkbookSink(const std::string& path);
// The same for the .xlsx workbook, whose rows go to its temporary file as
// they come; it is made at begin().
std::unique_ptr<pages::PageSink> reportXlsxSink(const std::string& path);

// A writer of laid-out pages, as the functions above.
using PagesWriter = void (*)(const pages::Pages& report, const std::string& path);
using SinkMaker = std::unique_ptr<pages::PageSink> (*)(const std::string& path);

// The writer for an OutputTo format text or a report format code of
// engine/formats whose writer is one of the above; compared exactly. nullptr
// for every other format (PDF and snapshots are drawn by engine/render, the
// raw rows are not pages).
PagesWriter pagesWriterFor(std::string_view format);
// The sink of the same writer, chosen alike.
SinkMaker sinkFor(std::string_view format);

// `utf8` as Rich Text: \\ \{ \} escaped, tab and newline as \tab and \line,
// other control characters dropped, everything from U+0080 as \uN (N signed
// 16-bit, a surrogate pair above U+FFFF) followed by the one character a
// reader without Unicode shows instead (the document declares \uc1): the
// Windows-1252 byte as \'hh, else the base letter of a Latin letter with a
// diacritic, else '?'.
std::string rtfEscape(std::string_view utf8);

// `utf8` as HTML text or attribute value: & < > " ' as references, control
// characters and non-characters (parse errors in HTML) dropped, malformed
// UTF-8 as U+FFFD.
std::string htmlEscape(std::string_view utf8);

}  // namespace quorlin::exporting
