// engine/report/format.h: number, date and text formats of report controls.
//
// Quorlin's named formats (General Number, Currency, Fixed, Standard,
// Percent, Scientific, General/Long/Medium/Short Date, Long/Medium/Short
// Time, Yes/No, True/False, On/Off) and custom patterns
// ("#,##0.00;(#,##0.00)", "0%", "dd mmm yyyy", "hh:nn", ">@"). In the
// built-in locale texts are in English with the US conventions ($, comma
// thousands, month/day/year), written by the formats themselves; in a
// report's locale (locale.h's currentLocale) the separators, Currency, the
// named date patterns and the day and month names are that locale's.
//
// Threads: single-threaded, like the whole engine; no state of its own but
// per-thread caches. Locale: the report's, never LANG and LC_*: number
// formats take their digits from decimal.h, so whatever the process's
// locale says, a format prints the same text.
#pragma once

#include <string>
#include <vector>

#include "engine/report/value.h"

namespace quorlin::engine {

// Formats `v` with `format` (a named format or a custom pattern; "" is
// General). decimalPlaces < 0 means the format's own number of decimals
// (2 for Currency, Fixed, Standard, Percent, Scientific). Never throws: a
// value the format cannot apply to is shown as General shows it.
std::string formatValue(const Value& v, const std::string& format, int decimalPlaces = -1);

// The custom pattern that `format` stands for, the one formatValue applies
// to numbers and dates: "Currency" with 2 places is "$#,##0.00;($#,##0.00)",
// "Short Date" is "m/d/yyyy", "Yes/No" is "\"Yes\";\"Yes\";\"No\"". A custom
// pattern is returned as it is. General Number gives "" (or "0.00" with
// decimalPlaces 2), General Date, which shows the time only when there is
// one, "".
std::string namedPattern(const std::string& format, int decimalPlaces = -1);

// The sections of a custom pattern, split at each ';' outside quotes and
// backslash escapes (positive; negative; zero; Null for numbers).
std::vector<std::string> formatSections(const std::string& pattern);

// One custom number section ("#,##0.00", "0.0\" kg\"", "0.00E+00") as the
// formats read it: its digit places gathered into one figure, the literals
// before the first digit place in `prefix` and the rest in `suffix`. The page
// and the workbook read sections with this one function, so both show the
// same figure.
struct NumberSection {
  // Stands in prefix and suffix for a percent sign outside quotes, which
  // scales the figure; a quoted one stays a plain '%'.
  static constexpr char kPercentMark = '\x01';
  std::string prefix, suffix;
  int minInt = 0;     // '0' places before the point
  int minDec = 0;     // '0' places after it
  int maxDec = 0;     // all places after it
  int expDigits = 0;  // places of the exponent
  int percents = 0;   // percent signs outside quotes
  bool hasDigits = false, point = false, thousands = false, scientific = false, expPlus = false;
};
NumberSection readNumberSection(const std::string& section);

// True when `format` is a named or custom format that applies to dates.
bool isDateFormat(const std::string& format);

// True when `format` is "" (General) or, in any letter case, one of the
// named formats above (and Euro, General); every other text is read as a
// custom pattern.
bool isNamedFormat(const std::string& format);

// Why `format` cannot be a control's format, or "" when it can. Besides the
// named formats a pattern may hold, outside quotes and "\" escapes, no
// letters but its placeholders (d m y h n s w q, E+ E-, AM/PM, A/P): any
// other letter marks a mistyped name such as "Currencyy", which would print
// as the date pattern "Curre0c00". A quote must be closed.
std::string formatProblem(const std::string& format);

}  // namespace quorlin::engine
