// engine/report/value.h: the values that reports compute with.
//
// A value is the page model's pages::Value (Null, number, text, date, Boolean),
// so what an expression yields is exactly what a band record keeps. These
// helpers convert between kinds as Quorlin's expression language defines:
// numbers from numeric text, dates from ISO date text, Null kept apart.
//
// Threads: single-threaded, like the whole engine; the helpers keep no state
// of their own. Locale: toNumber and toBool read numeric text, and toText
// writes numbers, through decimal.h: "2.5" is a number and 2.5 shows as
// "2.5" under every locale. A date's text is the General Date of the
// report's locale (format.h); parsed dates and names are locale-free (names
// fold ASCII letters only); texts compare by characters.h, in a fixed order
// that no locale setting changes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/pages/pages.h"

namespace quorlin::engine {

using Value = pages::Value;
using pages::DateValue;

inline bool isNull(const Value& v) { return std::holds_alternative<std::monostate>(v); }

// Serial day numbers (days since 1899-12-30) from and to a calendar date.
// Both are defined for every argument: a serial outside the dates
// (isDateSerial), NaN or infinite reads as the nearest end of the range, so
// callers that show a date check the range first.
double serialFromDate(int year, int month, int day);
void dateFromSerial(double serial, int& year, int& month, int& day);
// Hours, minutes and seconds of the serial's fraction, rounded to the second.
void timeFromSerial(double serial, int& hour, int& minute, int& second);

// The serials that are dates: 0000-01-01 through 9999-12-31.
inline constexpr double kFirstDateSerial = -693959.0;
inline constexpr double kEndDateSerial = 2958466.0;  // 10000-01-01, the first serial past the range
inline bool isDateSerial(double serial) { return serial >= kFirstDateSerial && serial < kEndDateSerial; }

// `x` truncated towards zero and held within +-2^53, NaN giving 0: a number
// from outside turned into a count without the overflow of a plain cast.
long wholeNumber(double x);

// "YYYY-MM-DD", optionally followed by " HH:MM[:SS]" or "THH:MM[:SS]".
// Returns nothing for any other text or an impossible date.
std::optional<DateValue> parseIsoDate(std::string_view text);

// A number from a number, a Boolean (True is -1), a date's serial or numeric
// text (leading/trailing blanks allowed). Nothing for Null or other text.
std::optional<double> toNumber(const Value& v);
// A date from a date, a number (taken as a serial) or ISO date text.
std::optional<DateValue> toDate(const Value& v);
// What a text shows of a BLOB's bytes.
inline constexpr const char* kBinaryDataText = "(binary data)";

// The value as the General format shows it: numbers as generalNumber,
// dates as General Date, True/False, Null "", bytes kBinaryDataText.
std::string toText(const Value& v);

// A number as the General format prints it, on the page and (through the
// workbooks' number format of that text) in a cell: up to 15 significant
// digits, a whole number below 10^15 in full, else the exponent form for
// magnitudes of 10^15 and more or below 10^-4, written as the office writes
// it: "1E+15", "1E-07", "-9.87654321E+20".
// `point` is the decimal separator: a report's locale shows "2,5" through
// format.h, while toText's texts stay "2.5".
std::string generalNumber(double d, std::string_view point = ".");
// Truth of a condition: non-zero numbers, True, "True"; Null is false.
bool toBool(const Value& v);

// Orders values for sorting: Null first, then numbers and dates by value,
// then texts as chars::compareText orders them (a reader's order, letter
// case ignored; 0 only for texts equal but for case), then bytes. Returns
// <0, 0 or >0.
int compareValues(const Value& a, const Value& b);

// Appends to `key` bytes for `v` whose plain comparison (as unsigned bytes)
// orders values as compareValues does, or the reverse when `descending`
// (-0 sorts as 0). A text's part is its chars::sortKey, given as `textKey`
// by a caller that keys each text once, made here when null. Prefix-free,
// so the keys of several values appended one after another order rows by
// the first value, then the next.
void appendSortKey(std::string& key, const Value& v, bool descending, const std::string* textKey = nullptr);

// Case-insensitive comparison of ASCII names, as object and field names match.
bool sameName(std::string_view a, std::string_view b);
std::string lowerAscii(std::string_view s);

}  // namespace quorlin::engine
