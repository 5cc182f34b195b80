// engine/export/excel_format.h: report formats as workbook number formats.
//
// The report workbook shows each figure and date as the page prints it, so a
// control's format (a named format or a custom pattern, see
// engine/report/format.h) is translated into the number format that a
// spreadsheet applies to the same value with the same result. Where the
// workbook has no such format (day of the year, week and quarter numbers, a
// minute the spreadsheet would read as a month), there is no translation,
// and the writer keeps the printed text instead.
//
// Threads: no state; any thread. Never throws.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorlin::exporting {

// The workbook format of the number pattern `pattern` ("$#,##0.00;($#,##0.00)",
// "0.0\" kg\"", "0.00E+00"): the positive, negative and zero sections, each
// literal quoted. The pattern's fourth section (the text of a Null) is
// dropped, since a Null is written as that text. An empty negative or zero
// section stands for the first one, as it does on the page.
std::optional<std::string> excelNumberFormat(const std::string& pattern);

// The workbook format that shows a number as `generalText` shows it, when
// that is in exponent form ("-9.87654321E+20" gives "0.00000000E+00");
// nullopt for any other text, which the workbook's General shows alike.
std::optional<std::string> excelExponentFormat(std::string_view generalText);

// A date pattern's workbook format.
struct ExcelDateFormat {
  std::string format;   // "m/d/yyyy h:mm:ss AM/PM"
  bool showsDay = true;  // false for a time of day alone ("hh:nn")
};

// The workbook format of the date pattern `pattern` ("dd mmm yyyy",
// "h:nn:ss AM/PM"; minutes are n on the page, m in the workbook).
std::optional<ExcelDateFormat> excelDateFormat(const std::string& pattern);

}  // namespace quorlin::exporting
