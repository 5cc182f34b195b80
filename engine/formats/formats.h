// engine/formats/formats.h: the report formats Quorlin writes, in one table.
//
// Every place that turns a request's format code, an OutputTo format text or
// a file name into a format reads it here: the polling loop, report
// production, the application object, the writers' dispatch, the report
// tool and the console's Test dialog. A new format is one row. Everything
// here is constant and safe to use from any thread, also during static
// initialisation.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorlin::formats {

// What writes a report of the format.
enum class Writer {
  Pdf,             // drawn by the renderer; the queue prints it through a PDF driver
  Snapshot,        // the laid-out pages frozen in Quorlin's own file format
  RichText,        // engine/export's Rich Text writer
  Html,            // engine/export's HTML writer
  ReportWorkbook,  // engine/export's workbook of the laid-out report
  RawWorkbook,     // the rows of a query as a workbook, not a report (TransferSpreadsheet)
  ReportXlsx,      // the report workbook as Office Open XML
  RawXlsx,         // the raw rows as Office Open XML, on sheets of 1,048,576 rows
  RawCsv,          // the raw rows as comma-separated text (TransferText)
};

struct ReportFormat {
  // The request's ReportFormat, compared exactly (letter case counts).
  std::string_view code;
  // The report file's extension as the queue names it, without the dot.
  std::string_view extension;
  // The format text of OutputTo; "" where the format is not written by
  // OutputTo (RAW goes through TransferSpreadsheet).
  std::string_view outputTo;
  Writer writer;
  // A second file extension that `quorlin report render` takes for it.
  std::string_view otherExtension;
  // The item the Test dialog shows for it and its position in the list;
  // position -1 where the dialog does not offer the format.
  std::string_view testItem;
  int testPosition;
  // Where the application object names it among the OutputTo texts it
  // accepts; -1 for rows without one.
  int outputToPosition;
};

// Rows are in the order the report tool lists the file types it renders. The
// Test dialog and the application object's list of OutputTo texts show
// their formats in an order of their own, hence the two position columns.
inline constexpr ReportFormat kFormats[] = {
    // code file   OutputTo text               writer                  other   Test dialog          OutputTo
    {"PDF", "PDF", "PDF Format (*.pdf)",       Writer::Pdf,            "",     "PDF",            0,  4},
    {"SNP", "SNP", "Snapshot Format",          Writer::Snapshot,       "",     "SNP",            4,  2},
    {"RTF", "RTF", "Rich Text Format (*.rtf)", Writer::RichText,       "",     "RTF",            1,  0},
    {"XLS", "XLS", "Microsoft Excel (*.xls)",  Writer::ReportWorkbook, "",     "XLS",            2,  1},
    {"HTM", "HTM", "HTML (*.html)",            Writer::Html,           "html", "",               -1, 3},
    {"RAW", "XLS", "",                         Writer::RawWorkbook,    "",     "XLS (Raw Data)", 3,  -1},
    {"XLSX", "XLSX", "Excel Workbook (*.xlsx)", Writer::ReportXlsx,    "",     "",               -1, 5},
    {"RAWX", "XLSX", "",                       Writer::RawXlsx,        "",     "",               -1, -1},
    {"CSV", "CSV", "",                         Writer::RawCsv,         "",     "",               -1, -1},
};

// True for the rows that hold a query's rows rather than a laid-out report.
constexpr bool isRawRows(Writer writer) {
  return writer == Writer::RawWorkbook || writer == Writer::RawXlsx || writer == Writer::RawCsv;
}

// The row for a request's format code; nullptr for any other text.
constexpr const ReportFormat* byCode(std::string_view code) {
  for (const ReportFormat& f : kFormats)
    if (f.code == code) return &f;
  return nullptr;
}

// The row for an OutputTo format text, compared exactly; nullptr for any
// other text, "" included.
constexpr const ReportFormat* byOutputTo(std::string_view text) {
  for (const ReportFormat& f : kFormats)
    if (!f.outputTo.empty() && f.outputTo == text) return &f;
  return nullptr;
}

namespace detail {
constexpr bool sameLetters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}
}  // namespace detail

// The row an output file with extension `ext` (no dot, letter case ignored)
// is written as: rows written by OutputTo only, so ".xls" is the report's
// workbook and never RAW. nullptr for any other extension.
constexpr const ReportFormat* byFileExtension(std::string_view ext) {
  for (const ReportFormat& f : kFormats)
    if (!f.outputTo.empty() && !ext.empty() &&
        (detail::sameLetters(f.extension, ext) || detail::sameLetters(f.otherExtension, ext)))
      return &f;
  return nullptr;
}

// The raw-rows row (isRawRows) an export file with extension `ext` (no dot,
// letter case ignored) is written as: ".xls" is RAW, ".xlsx" RAWX, ".csv"
// CSV. nullptr for any other extension.
constexpr const ReportFormat* rawRowsByFileExtension(std::string_view ext) {
  for (const ReportFormat& f : kFormats)
    if (isRawRows(f.writer) && detail::sameLetters(f.extension, ext)) return &f;
  return nullptr;
}

// The first row written by `writer`; every writer has one.
constexpr const ReportFormat& byWriter(Writer writer) {
  for (const ReportFormat& f : kFormats)
    if (f.writer == writer) return f;
  return kFormats[0];  // not reached: the checks below see to it
}

namespace detail {
// The rows that have a position, ordered by it.
template <typename Position>
std::vector<const ReportFormat*> ordered(Position position) {
  std::vector<const ReportFormat*> out;
  for (const ReportFormat& f : kFormats)
    if (position(f) >= 0) out.push_back(&f);
  std::sort(out.begin(), out.end(),
            [&](const ReportFormat* a, const ReportFormat* b) { return position(*a) < position(*b); });
  return out;
}
}  // namespace detail

// The Test dialog's list, top to bottom.
inline std::vector<const ReportFormat*> testDialogFormats() {
  return detail::ordered([](const ReportFormat& f) { return f.testPosition; });
}

// The rows OutputTo writes, in the order the application object names them.
inline std::vector<const ReportFormat*> outputToFormats() {
  return detail::ordered([](const ReportFormat& f) { return f.outputToPosition; });
}

// `items` as a reader would list them: "a, b, c or d"; "" for none.
inline std::string inWords(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += i + 1 == items.size() ? " or " : ", ";
    out += items[i];
  }
  return out;
}

namespace detail {
// Positions 0 .. n-1 each taken once by the rows that have one.
template <typename Position>
constexpr bool positionsAreAList(Position position) {
  int count = 0;
  for (const ReportFormat& f : kFormats) count += position(f) >= 0;
  for (int p = 0; p < count; ++p) {
    int holders = 0;
    for (const ReportFormat& f : kFormats) holders += position(f) == p;
    if (holders != 1) return false;
  }
  return true;
}

constexpr bool tableIsSound() {
  for (const ReportFormat& f : kFormats) {
    // Three letters for the Test dialog's rows: the loop queues a wish of
    // that length only.
    if (f.code.empty() || f.extension.empty() || (f.testPosition >= 0 && f.code.size() != 3)) return false;
    // Raw rows are not written by OutputTo, reports are.
    if (isRawRows(f.writer) != f.outputTo.empty()) return false;
    if (byCode(f.code) != &f) return false;  // codes are unique
    if (!f.outputTo.empty() && byOutputTo(f.outputTo) != &f) return false;
    if ((f.outputToPosition >= 0) != !f.outputTo.empty()) return false;
    if ((f.testPosition >= 0) != !f.testItem.empty()) return false;
    if (!f.outputTo.empty() && byFileExtension(f.extension) != &f) return false;
    if (isRawRows(f.writer) && rawRowsByFileExtension(f.extension) != &f) return false;
  }
  for (Writer w : {Writer::Pdf, Writer::Snapshot, Writer::RichText, Writer::Html, Writer::ReportWorkbook,
                   Writer::RawWorkbook, Writer::ReportXlsx, Writer::RawXlsx, Writer::RawCsv})
    if (byWriter(w).writer != w) return false;
  return positionsAreAList([](const ReportFormat& f) { return f.testPosition; }) &&
         positionsAreAList([](const ReportFormat& f) { return f.outputToPosition; });
}
}  // namespace detail

static_assert(detail::tableIsSound(), "every code, OutputTo text and list position is stated once");

}  // namespace quorlin::formats
