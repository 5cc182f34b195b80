#include "decimal/decimal.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include <locale.h>

namespace quorlin::decimal {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The shape check is ours, so the grammar does not depend on what
// strtod accepts beyond it ("inf", "nan", hexadecimal).
bool wellFormed(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t expDigits = 0;
    while (i < s.size() && isDigit(s[i])) ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  return i == s.size();
}

std::string toChars(double value, std::chars_format format, int precision) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The longest fixed text of a double is 309 integer digits plus the decimals.
  std::string buf(330 + static_cast<std::size_t>(precision < 0 ? 0 : precision), '\0');
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, format, precision);
  if (ec != std::errc()) return "nan";  // unreachable with the buffer above
  buf.resize(static_cast<std::size_t>(end - buf.data()));
  return buf;
}

}  // namespace

std::optional<double> parse(std::string_view text) {
  const std::size_t b = text.find_first_not_of(" \t");
  if (b == std::string_view::npos) return std::nullopt;
  const std::size_t e = text.find_last_not_of(" \t");
  const std::string s(text.substr(b, e - b + 1));
  if (!wellFormed(s)) return std::nullopt;
  // strtod with an explicit C locale: its rounding and range rules, none of
  // the process locale's. The locale object lives for the whole process.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t{});
  char* end = nullptr;
  const double v = strtod_l(s.c_str(), &end, cLocale);
  if (end != s.c_str() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<double> leading(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  const std::size_t start = i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < text.size() && isDigit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    std::size_t j = i + 1, decimals = 0;
    while (j < text.size() && isDigit(text[j])) ++j, ++decimals;
    if (digits + decimals > 0) i = j, digits += decimals;
  }
  if (digits == 0) return 0.0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    const std::size_t expStart = j;
    while (j < text.size() && isDigit(text[j])) ++j;
    if (j > expStart) i = j;  // "2e" is 2 followed by a letter
  }
  return parse(text.substr(start, i - start));
}

std::string fixed(double value, int decimals) { return toChars(value, std::chars_format::fixed, decimals); }

std::string general(double value, int significant) {
  return toChars(value, std::chars_format::general, significant);
}

}  // namespace quorlin::decimal
