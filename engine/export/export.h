// engine/export/export.h: the report writers for Rich Text, HTML and Excel
// 97-2003 workbooks, and the raw export of a query's rows.
//
// Writers read a laid-out report (pages::Pages) or a running statement and
// write one file. They never open a database or a window. Every writer
// either leaves a complete file at `path` or throws std::runtime_error with a
// clear message and leaves no file there (it writes a temporary file beside
// the target and renames it at the end).
#pragma once

#include <string>
#include <string_view>

#include "engine/pages/pages.h"

struct sqlite3_stmt;

namespace quorlin::exporting {

// The report's pages as Rich Text: page size and margins of the report, a
// page break between pages.
void writeRtf(const pages::Pages& report, const std::string& path);

// A standalone HTML5 page of the report, UTF-8, every value escaped.
void writeHtml(const pages::Pages& report, const std::string& path);

// The report as a BIFF8 workbook: a heading row, one row per detail band,
// group header values and footer totals, typed cells.
void writeReportWorkbook(const pages::Pages& report, const std::string& path);

// The rows of a prepared, not yet stepped statement as a BIFF8 workbook,
// field names first when fieldNames is true. Steps the statement to its end;
// the caller keeps ownership. Rows past 65,535 continue on further sheets.
void writeRawWorkbook(sqlite3_stmt* rows, const std::string& sheetName,
                      const std::string& path, bool fieldNames);

// A writer of laid-out pages, as the functions above.
using PagesWriter = void (*)(const pages::Pages& report, const std::string& path);

// The writer for an OutputTo format text or a report format code of
// engine/formats whose writer is one of the above; compared exactly. nullptr
// for every other format (PDF and snapshots are drawn by engine/render, RAW
// is writeRawWorkbook's).
PagesWriter pagesWriterFor(std::string_view format);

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
