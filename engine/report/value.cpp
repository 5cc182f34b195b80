/*
 * Converts report values between numbers, dates, texts and truth values, and orders them for
 * sorting. Dates are serial day numbers: serialFromDate and dateFromSerial go through days since
 * 1970 in the two calendar helpers, and parseIsoDate runs both directions to reject impossible
 * dates. toBool builds on toNumber, toText on generalNumber. compareValues and appendSortKey
 * express one order twice, pair by pair and as bytes, so a change to either needs the same change
 * in the other.
 */
#include "engine/report/value.h"

#include "decimal/decimal.h"
#include "engine/report/characters.h"
#include "engine/report/format.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quorlin::engine {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
long daysFromCivil(long y, long m, long d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the year's end, where it shifts no later month.
  y -= m <= 2;
  const long era = (y >= 0 ? y : y - 399) / 400;
  const long yoe = y - era * 400;
  // 1 March gives day 0 of that year, 1 January day 306.
  const long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The inverse of daysFromCivil: splits the days into 400-year eras of 146097 days, then into a
// year and month counted from March, and turns these back to January years at the end.
void civilFromDays(long z, int& year, int& month, int& day) {
  z += 719468;
  // Division truncates towards zero, so a negative day is shifted first to land in the era below
  // it.
  const long era = (z >= 0 ? z : z - 146096) / 146097;
  const long doe = z - era * 146097;
  const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(yoe + era * 400 + (month <= 2));
}

// Comes to -25569, so serial 0 is 1899-12-30 and 1970-01-01 is serial 25569.
const long kSerialEpoch = daysFromCivil(1899, 12, 30);

// Reads exactly `n` digits at `pos`; a sign, a blank or a text that ends too soon fails. `out` may
// already be changed on failure.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

std::optional<double> parseNumber(std::string_view text) { return decimal::parse(text); }

}  // namespace

double serialFromDate(int year, int month, int day) {
  // Month overflow (DateSerial(2026, 13, 1)) rolls into the next year. In
  // long, every int year, month and day stays far from overflow.
  long y = year, m = static_cast<long>(month) - 1;
  // Floors for negative months too: month 0 of 2026 has m = -1, giving 2025 and then month 12.
  y += m >= 0 ? m / 12 : (m - 11) / 12;
  m = ((m % 12) + 12) % 12 + 1;
  // The day is added to the first of the month, so day 0 is the last day of the month before.
  return static_cast<double>(daysFromCivil(y, m, 1) + (static_cast<long>(day) - 1) - kSerialEpoch);
}

long wholeNumber(double x) {
  constexpr double kBound = 9007199254740992.0;  // 2^53
  // Tested first because clamp passes NaN through, and casting NaN to an integer is undefined.
  if (std::isnan(x)) return 0;
  return static_cast<long>(std::trunc(std::clamp(x, -kBound, kBound)));
}

void dateFromSerial(double serial, int& year, int& month, int& day) {
  // A stored number may be anything; held to the range, its year fits an int.
  const double days = std::isnan(serial) ? 0.0 : std::clamp(std::floor(serial), kFirstDateSerial, kEndDateSerial);
  civilFromDays(static_cast<long>(days) + kSerialEpoch, year, month, day);
}

void timeFromSerial(double serial, int& hour, int& minute, int& second) {
  if (!std::isfinite(serial)) serial = 0;
  // The fraction is taken above the floor, as dateFromSerial floors the day: -0.25 is 18:00 on
  // 1899-12-29.
  long secs = std::lround((serial - std::floor(serial)) * 86400.0);
  // A fraction within half a second of midnight rounds to 86400; it stays at 23:59:59 because the
  // date from the same serial does not move on.
  if (secs >= 86400) secs = 86399;
  hour = static_cast<int>(secs / 3600);
  minute = static_cast<int>(secs / 60 % 60);
  second = static_cast<int>(secs % 60);
}

std::optional<DateValue> parseIsoDate(std::string_view s) {
  int y, mo, d;
  if (s.size() < 10 || !digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31) return std::nullopt;
  double serial = serialFromDate(y, mo, d);
  int cy, cm, cd;
  dateFromSerial(serial, cy, cm, cd);
  // 30 February rolls over to 2 March, so the month read back is 3, not 2. With the day at most
  // 31, a rollover always changes the month.
  if (cm != mo) return std::nullopt;  // 2026-02-30
  if (s.size() == 10) return DateValue{serial};
  int h, mi, sec = 0;
  // More than ten characters are certain here, so s[10] exists; the size test likewise comes
  // before s[13] is read.
  if ((s[10] != ' ' && s[10] != 'T') || !digits(s, 11, 2, h) || s.size() < 16 || s[13] != ':' ||
      !digits(s, 14, 2, mi))
    return std::nullopt;
  std::size_t end = 16;
  if (s.size() >= 19 && s[16] == ':') {
    if (!digits(s, 17, 2, sec)) return std::nullopt;
    end = 19;
    // Fractions of a second are allowed and dropped.
    if (end < s.size() && s[end] == '.') {
      ++end;
      while (end < s.size() && std::isdigit(static_cast<unsigned char>(s[end]))) ++end;
    }
  }
  // Anything left over is refused, such as the lone colon of "2026-01-02 10:30:".
  if (end != s.size() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  return DateValue{serial + (h * 3600 + mi * 60 + sec) / 86400.0};
}

std::optional<double> toNumber(const Value& v) {
  if (auto* d = std::get_if<double>(&v)) return *d;
  if (auto* b = std::get_if<bool>(&v)) return *b ? -1.0 : 0.0;
  if (auto* dt = std::get_if<DateValue>(&v)) return dt->serial;
  if (auto* s = std::get_if<std::string>(&v)) return parseNumber(*s);
  return std::nullopt;
}

// Booleans give no date, though toNumber reads them, and a numeric text is not taken as a serial.
std::optional<DateValue> toDate(const Value& v) {
  if (auto* dt = std::get_if<DateValue>(&v)) return *dt;
  if (auto* d = std::get_if<double>(&v)) return DateValue{*d};
  if (auto* s = std::get_if<std::string>(&v)) return parseIsoDate(*s);
  return std::nullopt;
}

std::string generalNumber(double d, std::string_view point) {
  // Whole numbers skip the 15-digit form and have no separator to replace, so `point` matters only
  // below.
  if (d == std::floor(d) && std::fabs(d) < 1e15) {
    std::string whole = decimal::fixed(d, 0);
    return whole == "-0" ? "0" : whole;
  }
  std::string text = decimal::general(d, 15);
  if (const std::size_t e = text.find('e'); e != std::string::npos) text[e] = 'E';
  if (point != ".")
    if (const std::size_t at = text.find('.'); at != std::string::npos) text.replace(at, 1, point);
  return text;
}

std::string toText(const Value& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* b = std::get_if<bool>(&v)) return *b ? "True" : "False";
  if (auto* d = std::get_if<double>(&v)) return generalNumber(*d);
  // Dates read as the General Date format shows them.
  if (std::holds_alternative<DateValue>(v)) return formatValue(v, "General Date");
  if (std::holds_alternative<pages::Bytes>(v)) return kBinaryDataText;
  return {};
}

bool toBool(const Value& v) {
  if (auto* s = std::get_if<std::string>(&v)) {
    if (sameName(*s, "true") || sameName(*s, "yes")) return true;
    auto n = parseNumber(*s);
    return n && *n != 0;
  }
  // Dates count by their serial, so only midnight of 1899-12-30, serial 0, is false.
  auto n = toNumber(v);
  return n && *n != 0;
}

int compareValues(const Value& a, const Value& b) {
  const bool an = isNull(a), bn = isNull(b);
  if (an || bn) return an == bn ? 0 : (an ? -1 : 1);
  // Bytes order after every other value, among themselves by their bytes.
  const bool ab = std::holds_alternative<pages::Bytes>(a), bb = std::holds_alternative<pages::Bytes>(b);
  if (ab || bb) {
    if (ab != bb) return ab ? 1 : -1;
    const int c = std::get<pages::Bytes>(a).data->compare(*std::get<pages::Bytes>(b).data);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  const bool as = std::holds_alternative<std::string>(a), bs = std::holds_alternative<std::string>(b);
  if (!as && !bs) {
    // Null, bytes and texts are ruled out by now, so toNumber always has a result. Booleans
    // compare as -1 and 0, which puts True before False.
    double x = *toNumber(a), y = *toNumber(b);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (as != bs) return as ? 1 : -1;
  return chars::compareText(std::get<std::string>(a), std::get<std::string>(b));
}

namespace {

// The bytes, a zero as 00 FF, then 00 01: prefix-free, and in the bytes' order.
void appendEscaped(std::string& key, std::string_view bytes) {
  for (const char c : bytes) {
    key.push_back(c);
    // "a" becomes 61 00 01 and "a" with a zero byte 61 00 FF 00 01, so the shorter text sorts
    // first and an embedded zero is never taken for the end.
    if (c == '\0') key.push_back('\xFF');
  }
  key.append("\0\x01", 2);
}

}  // namespace

void appendSortKey(std::string& key, const Value& v, bool descending, const std::string* textKey) {
  // A tag byte in compareValues' order of kinds, then the value's bytes.
  const std::size_t from = key.size();
  if (isNull(v)) {
    key.push_back('\x01');
  } else if (const auto* bytes = std::get_if<pages::Bytes>(&v)) {
    key.push_back('\x04');
    appendEscaped(key, *bytes->data);
  } else if (const auto* text = std::get_if<std::string>(&v)) {
    key.push_back('\x03');
    if (textKey) {
      // The caller's key must be the chars::sortKey of this very text, or the order departs from
      // compareValues.
      appendEscaped(key, *textKey);
    } else {
      appendEscaped(key, chars::sortKey(*text));
    }
  } else {
    double d = *toNumber(v);
    if (d == 0) d = 0;  // -0 equals 0
    std::uint64_t bits;
    std::memcpy(&bits, &d, 8);
    // Negative numbers have every bit turned, others only the sign bit, so
    // the bits order as the numbers do.
    bits = (bits >> 63) ? ~bits : bits | (std::uint64_t{1} << 63);
    key.push_back('\x02');
    // Highest byte first, so that comparing bytes compares the bits: 1.0 starts with BF F0 and
    // -1.0 with 40 0F.
    for (int i = 7; i >= 0; --i) key.push_back(static_cast<char>(bits >> (8 * i)));
  }
  // Turns only the bytes added by this call, tag included, so Null comes last and the keys of
  // earlier columns keep their own direction.
  if (descending)
    for (std::size_t i = from; i < key.size(); ++i) key[i] = static_cast<char>(~key[i]);
}

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Folds letters in place, by the same rule as lowerAscii but without its copies; bytes outside A
// to Z must match exactly.
bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace quorlin::engine
