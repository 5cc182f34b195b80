// decimal/decimal.h: numbers read from and written as text in one fixed
// convention ('.' before the decimals, no grouping, ASCII digits), whatever
// LANG and LC_* say.
//
// The report engine, its writers and the settings reader all need this, and
// a server started under a comma-decimal locale must read and print exactly
// what it does under the C locale: the C library's strtod and printf follow
// the process locale (which Qt sets from the environment), so nothing in
// Quorlin calls them for numbers. Every function here is pure, thread-safe
// and never throws.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorlin::decimal {

// A whole decimal number text: an optional sign, digits with at most one '.',
// an optional exponent (e or E, optional sign, digits). Blanks and tabs
// around it are ignored. "inf", "nan", hexadecimal, grouping separators, a
// comma and anything else are refused, as is a value beyond the range of a
// double. Values too small for a double read as the nearest double (0 at
// the end), as strtod reads them in the C locale.
std::optional<double> parse(std::string_view text);

// The number that `text` begins with, after blanks and tabs: the longest
// prefix of the form parse() reads, 0 when there is none ("12.5 kg" gives
// 12.5, "kg" gives 0). A prefix beyond the range of a double gives nothing.
std::optional<double> leading(std::string_view text);

// `value` with exactly `decimals` digits after the point, rounded as printf's
// "%.*f" rounds (to nearest, ties by the binary value). "inf", "-inf" and
// "nan" for values that are not finite.
std::string fixed(double value, int decimals);

// `value` in at most `significant` significant digits, as printf's "%.*g"
// writes it (trailing zeros removed, exponent form for very large or small
// magnitudes).
std::string general(double value, int significant);

}  // namespace quorlin::decimal
