// engine/report/format.h: number, date and text formats of report controls.
//
// Quorlin's named formats (General Number, Currency, Fixed, Standard,
// Percent, Scientific, General/Long/Medium/Short Date, Long/Medium/Short
// Time, Yes/No, True/False, On/Off) and custom patterns
// ("#,##0.00;(#,##0.00)", "0%", "dd mmm yyyy", "hh:nn", ">@"). Texts are in
// English with the US conventions ($, comma thousands, month/day/year),
// written by the formats themselves whatever the locale.
//
// Threads: single-threaded, like the whole engine; no state of its own.
// Locale: number formats take their digits from snprintf, whose decimal
// point follows the process locale's LC_NUMERIC while the formats expect
// ".", so a locale with a decimal comma spoils formatted numbers; General
// shows numbers through value.h's toText, with the same dependence. Date
// and time formats do not depend on the locale.
#pragma once

#include <string>

#include "engine/report/value.h"

namespace quorlin::engine {

// Formats `v` with `format` (a named format or a custom pattern; "" is
// General). decimalPlaces < 0 means the format's own number of decimals
// (2 for Currency, Fixed, Standard, Percent, Scientific). Never throws: a
// value the format cannot apply to is shown as General shows it.
std::string formatValue(const Value& v, const std::string& format, int decimalPlaces = -1);

// True when `format` is a named or custom format that applies to dates.
bool isDateFormat(const std::string& format);

}  // namespace quorlin::engine
