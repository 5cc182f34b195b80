#include "engine/report/format.h"

#include "decimal/decimal.h"
#include "engine/report/characters.h"
#include "engine/report/locale.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <string_view>
#include <utility>
#include <vector>

namespace quorlin::engine {
namespace {

// Indexed by month minus one. The mmm placeholder takes the first three bytes of a name, so the
// names must stay ASCII and at least three letters long; the same holds for the day names and ddd.
const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};
// Indexed by weekday() minus one, so Sunday must stay first.
const char* const kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// The named formats; every other format text is a custom pattern.
enum class NamedKind { Number, Date, Boolean };
struct NamedFormat {
  const char* name;
  NamedKind kind;
};
// The order matters to formatProblem, which suggests the first entry that is close enough. The
// kind decides whether formatValue takes the date path, and a new date name also needs its pattern
// in namedDatePattern, or it is shown as General Date.
constexpr NamedFormat kNamedFormats[] = {
    {"General", NamedKind::Number},      {"General Number", NamedKind::Number}, {"Currency", NamedKind::Number},
    {"Euro", NamedKind::Number},         {"Fixed", NamedKind::Number},          {"Standard", NamedKind::Number},
    {"Percent", NamedKind::Number},      {"Scientific", NamedKind::Number},     {"General Date", NamedKind::Date},
    {"Long Date", NamedKind::Date},      {"Medium Date", NamedKind::Date},      {"Short Date", NamedKind::Date},
    {"Long Time", NamedKind::Date},      {"Medium Time", NamedKind::Date},      {"Short Time", NamedKind::Date},
    {"Yes/No", NamedKind::Boolean},      {"True/False", NamedKind::Boolean},    {"On/Off", NamedKind::Boolean},
};

// The result points into the static table and is not owned. Null means that the text is no listed
// name, which includes the empty text.
const NamedFormat* namedFormat(std::string_view format) {
  for (const auto& f : kNamedFormats)
    if (sameName(format, f.name)) return &f;
  return nullptr;
}

// Edits (insert, delete, change a letter) between two lower-case texts.
std::size_t editDistance(const std::string& a, const std::string& b) {
  // One row of the usual distance table is enough: after round i, row[j] is the distance between
  // the first i letters of a and the first j of b. The value up and to the left is overwritten
  // before it is needed, so diagonal carries it over. "fixd" against "fixed" gives 1.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Sections of a pattern split at ';' outside quotes and escapes.
std::vector<std::string> splitSections(const std::string& f) {
  // Starting with one empty section means the result is never empty, so callers may take element 0
  // even for an empty pattern.
  std::vector<std::string> out(1);
  bool quoted = false;
  for (std::size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c == '"') quoted = !quoted;
    // The backslash and the character after it are copied together, so an escaped ';' does not
    // split and an escaped quote does not open a quoted run. Both stay in the section, as do
    // quotes, because the later readers resolve them. Within quotes a backslash is an ordinary
    // character.
    if (c == '\\' && i + 1 < f.size() && !quoted) {
      out.back() += c;
      out.back() += f[++i];
      continue;
    }
    if (c == ';' && !quoted) {
      out.emplace_back();
      continue;
    }
    out.back() += c;
  }
  return out;
}

// Appends a point and the given number of zeros: "#,##0" with 2 gives "#,##0.00". Zero or negative
// places leave the head as it is, without a point.
std::string decimals(const char* head, int places) {
  std::string s = head;
  if (places > 0) s += "." + std::string(static_cast<std::size_t>(places), '0');
  return s;
}

// |a| rounded to `places` decimals, halves away from zero, as its integer
// digits and exactly `places` decimal digits. The rounding works on the
// 15-significant-digit decimal text of |a|: a double holds 15 digits for
// sure and past them lies binary noise (1.005 is stored as 1.00499999...,
// 1e15 + 12286368.31 as ...368.375), so the figure is the one a reader
// expects and a spreadsheet shows.
std::pair<std::string, std::string> roundedDecimal(double a, int places) {
  a = std::fabs(a);
  if (!std::isfinite(a)) return {decimal::fixed(a, 0), std::string()};
  char buf[40];
  std::size_t e = 0;  // where the exponent's 'e' stands in buf
  int exponent = 0;
  if (a != 0) {
    const auto end = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific, 14).ptr;
    const std::string_view text(buf, static_cast<std::size_t>(end - buf));  // d.dddddddddddddde-XX
    e = text.find('e');
    const char* from = text.data() + e + 1;
    if (*from == '+') ++from;
    std::from_chars(from, end, exponent);
  }
  // Built in one string: a carry's room, the zeros a small figure starts
  // with, its 15 digits, then what `places` asks for past them.
  const std::size_t leading = exponent + 1 < 0 ? static_cast<std::size_t>(-(exponent + 1)) : 0;
  const std::size_t point = a != 0 ? 1 + static_cast<std::size_t>(std::max(0, exponent + 1)) : 1;
  const std::size_t keep = point + static_cast<std::size_t>(places);
  std::string digits;
  digits.reserve(std::max(keep, 1 + leading + e) + 1);
  digits += '0';
  if (a != 0) {
    digits.append(leading, '0');
    digits += buf[0];
    digits.append(buf + 2, e - 2);
  }
  if (digits.size() <= keep) {
    digits.append(keep - digits.size(), '0');
  } else {
    bool up = digits[keep] >= '5';
    digits.resize(keep);
    for (std::size_t i = keep; up && i-- > 0;) {
      if (digits[i] == '9') {
        digits[i] = '0';
      } else {
        ++digits[i];
        up = false;
      }
    }
  }
  const std::size_t first = std::min(digits.find_first_not_of('0'), point - 1);
  return {digits.substr(first, point - first), digits.substr(point)};
}

// A number section as formatNumberSection prints it: read once, its
// percent marks back to '%' in the literals.
NumberSection printedSection(const std::string& sec) {
  NumberSection n = readNumberSection(sec);
  for (std::string* literal : {&n.prefix, &n.suffix})
    for (char& c : *literal)
      if (c == NumberSection::kPercentMark) c = '%';
  return n;
}

// A custom number section: "#,##0.00", "0%", "$#,##0", "0.00E+00", as
// printedSection read it.
std::string formatNumberSection(double v, const NumberSection& n) {
  const std::string &prefix = n.prefix, &suffix = n.suffix;
  const int minInt = n.minInt, minDec = n.minDec, maxDec = n.maxDec, expDigits = n.expDigits;
  const bool seenDigit = n.hasDigits, inDec = n.point, thousands = n.thousands, percent = n.percents > 0,
             sci = n.scientific, expPlus = n.expPlus;
  if (!seenDigit) return prefix + suffix;
  if (percent) v *= 100.0;
  std::string exponent;
  if (sci) {
    int e = v == 0 ? 0 : static_cast<int>(std::floor(std::log10(std::fabs(v))));
    int lead = minInt > 0 ? minInt : 1;
    e -= lead - 1;
    // In two steps: 10^324, for the smallest doubles, is past the range.
    v = v * std::pow(10.0, -e / 2) * std::pow(10.0, -e - (-e / 2));
    // Rounding to the shown decimals may carry into a new digit (9.999 with
    // two decimals is 10.00): the mantissa then moves one place on, so it
    // reads 1.00E+01 and never 10.00E+00.
    if (roundedDecimal(v, maxDec).first.size() > static_cast<std::size_t>(lead)) {
      v /= 10.0;
      ++e;
    }
    std::string digitsOfE = std::to_string(std::abs(e));
    while (static_cast<int>(digitsOfE.size()) < expDigits) digitsOfE.insert(digitsOfE.begin(), '0');
    exponent = std::string("E") + (e < 0 ? "-" : (expPlus ? "+" : "")) + digitsOfE;
  }
  // Halves round away from zero, as the language's Format defines it
  // (printf alone would round 0.5 to even).
  auto [intPart, decPart] = roundedDecimal(v, maxDec);
  while (static_cast<int>(decPart.size()) > minDec && decPart.back() == '0') decPart.pop_back();
  if (intPart == "0" && minInt == 0) intPart.clear();
  while (static_cast<int>(intPart.size()) < minInt) intPart.insert(intPart.begin(), '0');
  const FormatLocale* locale = currentLocale();
  const std::string_view groupMark = locale ? std::string_view(locale->grouping) : ",";
  const std::string_view pointMark = locale ? std::string_view(locale->decimal) : ".";
  std::string out = prefix;
  out.reserve(prefix.size() + intPart.size() + intPart.size() / 3 + decPart.size() + exponent.size() + suffix.size() + 1);
  if (thousands && intPart.size() > 3) {
    const std::size_t n = intPart.size();
    for (std::size_t i = 0; i < n; ++i) {
      out += intPart[i];
      if ((n - i - 1) % 3 == 0 && i != n - 1) out += groupMark;
    }
  } else {
    out += intPart;
  }
  if (!decPart.empty() || (inDec && maxDec > 0 && minDec > 0)) {
    out += pointMark;
    out += decPart;
  }
  out += exponent;
  out += suffix;
  return out;
}

// A number pattern split into its sections and each section read, once for
// all the values a control shows with it.
struct NumberPattern {
  std::vector<std::string> sections;
  std::vector<NumberSection> read;
  explicit NumberPattern(const std::string& pattern) : sections(splitSections(pattern)) {
    for (const std::string& sec : sections) read.push_back(printedSection(sec));
  }
};

std::string formatNumber(double v, const NumberPattern& p) {
  // A stored infinity (9e999 in SQLite) has no text in any number format.
  if (!std::isfinite(v)) return "#Error";
  const auto& sections = p.sections;
  // A value that rounds to zero is shown by the zero section, without sign.
  if (v < 0 && sections.size() >= 2 && !sections[1].empty()) return formatNumberSection(-v, p.read[1]);
  if (v == 0 && sections.size() >= 3 && !sections[2].empty()) return formatNumberSection(0, p.read[2]);
  std::string s = formatNumberSection(v, p.read[0]);
  if (v < 0) {
    // Only a sign when the rounded figure is not zero.
    bool anyDigit = false;
    for (char c : s)
      if (c >= '1' && c <= '9') anyDigit = true;
    if (anyDigit) s.insert(s.begin(), '-');
  }
  return s;
}

std::string two(int n) {
  char b[8];
  std::snprintf(b, sizeof b, "%02d", n);
  return b;
}

int weekday(double serial) {
  // 1899-12-30 was a Saturday; Sunday is 1.
  long d = wholeNumber(std::floor(serial));
  // The second modulo keeps the result from 0 to 6 for negative days, where C++ gives a negative
  // remainder: day -1 gives 6, a Friday.
  return static_cast<int>(((d + 6) % 7 + 7) % 7) + 1;
}

// Declared ahead because formatDateNamed and formatDatePattern call each other: a run of five or
// more d's stands for a named date. The recursion ends since no named pattern has more than four
// d's in a row; keep it so when changing them.
std::string formatDatePattern(double serial, const std::string& f);

// The pattern of a named date or time format (lower case) in the locale in
// force, or ""; General Date has none of its own (see formatDateNamed).
std::string namedDatePattern(const std::string& name) {
  if (const FormatLocale* l = currentLocale()) {
    if (name == "short date") return l->shortDate;
    if (name == "medium date") return l->mediumDate;
    if (name == "long date") return l->longDate;
    if (name == "long time") return l->longTime;
    if (name == "medium time") return l->mediumTime;
    if (name == "short time") return l->shortTime;
    return {};
  }
  if (name == "short date") return "m/d/yyyy";
  if (name == "medium date") return "dd-mmm-yy";
  if (name == "long date") return "dddd, mmmm d, yyyy";
  if (name == "long time") return "h:nn:ss AM/PM";
  if (name == "medium time") return "h:nn AM/PM";
  if (name == "short time") return "hh:nn";
  return {};
}

std::string formatDateNamed(double serial, const std::string& name) {
  if (const std::string pattern = namedDatePattern(name); !pattern.empty()) return formatDatePattern(serial, pattern);
  // General Date: the date, and the time only when there is one.
  std::string s = formatDatePattern(serial, namedDatePattern("short date"));
  if (serial != std::floor(serial)) s += " " + formatDatePattern(serial, namedDatePattern("long time"));
  return s;
}

std::string formatDatePattern(double serial, const std::string& f) {
  // A number far outside the calendar (1e308 in a date column) is no date.
  if (!isDateSerial(serial)) return "#Error";
  int y, mo, d, h, mi, s;
  dateFromSerial(serial, y, mo, d);
  timeFromSerial(serial, h, mi, s);
  const std::string lowerF = lowerAscii(f);
  const bool twelveHour = lowerF.find("am/pm") != std::string::npos || lowerF.find("a/p") != std::string::npos;
  constexpr std::string_view kRepeating = "dmyhnswq";
  std::string out;
  bool lastWasHour = false;
  for (std::size_t i = 0; i < f.size();) {
    char c = f[i];
    char lc = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    std::size_t n = 1;
    while (i + n < f.size() && (f[i + n] == c || f[i + n] == c + ('a' - 'A') || f[i + n] == c - ('a' - 'A')) &&
           kRepeating.find(lc) != std::string_view::npos)
      ++n;
    if (c == '"') {
      std::size_t e = f.find('"', i + 1);
      if (e == std::string::npos) e = f.size();
      out += f.substr(i + 1, e - i - 1);
      i = e + 1;
      continue;
    }
    if (c == '\\' && i + 1 < f.size()) {
      out += f[i + 1];
      i += 2;
      continue;
    }
    const std::string_view rest = std::string_view(lowerF).substr(i, 5);
    if (rest == "am/pm") {
      if (const FormatLocale* l = currentLocale(); l && !l->am.empty()) {
        out += h < 12 ? l->am : l->pm;
        i += 5;
        continue;
      }
      std::string t = h < 12 ? "AM" : "PM";
      out += (c == 'a' || c == 'p') ? lowerAscii(t) : t;
      i += 5;
      continue;
    }
    if (rest.substr(0, 3) == "a/p") {
      std::string t = h < 12 ? "A" : "P";
      out += (c == 'a' || c == 'p') ? lowerAscii(t) : t;
      i += 3;
      continue;
    }
    int hour12 = h % 12 == 0 ? 12 : h % 12;
    const FormatLocale* l = currentLocale();
    switch (lc) {
      case 'd':
        if (n == 1) out += std::to_string(d);
        else if (n == 2) out += two(d);
        else if (n == 3) out += l ? l->shortDays[weekday(serial) - 1] : std::string(kDays[weekday(serial) - 1]).substr(0, 3);
        else if (n == 4) out += l ? l->days[weekday(serial) - 1] : kDays[weekday(serial) - 1];
        else if (n == 5) out += formatDateNamed(serial, "short date");
        else out += formatDateNamed(serial, "long date");
        break;
      case 'm':
        if (lastWasHour && n <= 2) out += n == 1 ? std::to_string(mi) : two(mi);
        else if (n == 1) out += std::to_string(mo);
        else if (n == 2) out += two(mo);
        else if (n == 3) out += l ? l->shortMonths[mo - 1] : std::string(kMonths[mo - 1]).substr(0, 3);
        else out += l ? l->months[mo - 1] : kMonths[mo - 1];
        break;
      case 'y':
        if (n == 1) out += std::to_string(static_cast<int>(serial - serialFromDate(y, 1, 1)) + 1);
        else if (n <= 3) out += two(y % 100);
        else out += std::to_string(y);
        break;
      case 'h': {
        int hv = twelveHour ? hour12 : h;
        out += n == 1 ? std::to_string(hv) : two(hv);
        break;
      }
      case 'n': out += n == 1 ? std::to_string(mi) : two(mi); break;
      case 's': out += n == 1 ? std::to_string(s) : two(s); break;
      case 'w':
        if (n == 1) out += std::to_string(weekday(serial));
        else out += std::to_string(static_cast<int>((serial - serialFromDate(y, 1, 1)) / 7) + 1);
        break;
      case 'q': out += std::to_string((mo - 1) / 3 + 1); break;
      default: out += c; break;
    }
    if (lc == 'h') lastWasHour = true;
    else if (std::string_view("dmyswq").find(lc) != std::string_view::npos) lastWasHour = false;
    i += n;
  }
  return out;
}

// True for the listed date names only. A custom pattern such as "dd.mm.yyyy" gives false here,
// though isDateFormat accepts it.
bool isNamedDate(const std::string& format) {
  const NamedFormat* named = namedFormat(format);
  return named && named->kind == NamedKind::Date;
}

// A custom pattern is a date pattern when it has date letters outside
// quotes and no digit placeholders.
bool isDatePattern(const std::string& f) {
  bool quoted = false, dateLetters = false;
  for (std::size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c == '"') quoted = !quoted;
    if (quoted) continue;
    if (c == '\\') {
      ++i;
      continue;
    }
    // One such placeholder settles the matter even after date letters, so a number pattern may
    // hold a d or an s without becoming a date.
    if (c == '0' || c == '#' || c == '@') return false;
    if (std::string("dmyhnsqwDMYHNSQW").find(c) != std::string::npos) dateLetters = true;
  }
  return dateLetters;
}

std::string formatText(const std::string& text, const std::string& f) {
  // Text uses the first section only.
  std::string body = splitSections(f)[0];
  bool upper = false, lower = false;
  std::string out;
  std::size_t at = 0;
  bool placeholders = body.find('@') != std::string::npos;
  // Boundaries are byte offsets of whole characters, with the end of the text as the last one, so
  // an @ never cuts a multi-byte character. They are worked out only when there are placeholders
  // to fill.
  const std::vector<std::size_t> starts = placeholders ? chars::boundaries(text) : std::vector<std::size_t>{};
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '>') upper = true;
    else if (c == '<') lower = true;
    else if (c == '@') {
      // Each @ takes one character of the text.
      if (at + 1 < starts.size()) {
        out += text.substr(starts[at], starts[at + 1] - starts[at]);
        ++at;
      } else {
        // When the text runs out, each remaining @ gives a space, so "ab" in "@@@" keeps a width
        // of three.
        out += ' ';
      }
    } else if (c == '"') {
      std::size_t e = body.find('"', i + 1);
      if (e == std::string::npos) e = body.size();
      out += body.substr(i + 1, e - i - 1);
      i = e;
    } else if (c == '\\' && i + 1 < body.size()) {
      out += body[++i];
    } else if (c != '!' && c != '&') {
      out += c;
    }
  }
  // Without placeholders the text comes first and the literals of the pattern follow. With them,
  // characters left over are appended so that none is lost: "abcd" in "@@-" reads "ab-cd".
  if (!placeholders) out = text + out;
  else if (at + 1 < starts.size()) out += text.substr(starts[at]);
  // The change of case covers literals as well as the text. It runs last, and with both marks
  // present the lower case wins.
  if (upper) out = chars::upper(out);
  if (lower) out = chars::lower(out);
  return out;
}

}  // namespace

std::string namedPattern(const std::string& format, int dp) {
  const std::string lower = lowerAscii(format);
  if (lower == "general date") return {};
  if (lower.empty() || lower == "general" || lower == "general number") return dp >= 0 ? decimals("0", dp) : "";
  if (std::string pattern = namedDatePattern(lower); !pattern.empty()) return pattern;
  // Any value but zero is the first word: the negative section shows it too.
  if (lower == "yes/no") return "\"Yes\";\"Yes\";\"No\"";
  if (lower == "true/false") return "\"True\";\"True\";\"False\"";
  if (lower == "on/off") return "\"On\";\"On\";\"Off\"";
  const FormatLocale* locale = currentLocale();
  if (lower == "currency" && locale) {
    // The locale's own pattern, its minus before it as ICU's patterns show.
    const std::string positive =
        locale->currencyHead + decimals("#,##0", dp >= 0 ? dp : locale->currencyPlaces) + locale->currencyTail;
    return positive + ";-" + positive;
  }
  const int places = dp >= 0 ? dp : 2;
  if (lower == "currency") return decimals("$#,##0", places) + ";(" + decimals("$#,##0", places) + ")";
  if (lower == "euro") return decimals("#,##0", places) + " \xE2\x82\xAC";
  if (lower == "fixed") return decimals("0", places);
  if (lower == "standard") return decimals("#,##0", places);
  if (lower == "percent") return decimals("0", places) + "%";
  if (lower == "scientific") return decimals("0", places) + "E+00";
  return format;
}

std::vector<std::string> formatSections(const std::string& pattern) { return splitSections(pattern); }

NumberSection readNumberSection(const std::string& sec) {
  NumberSection n;
  // Literals before the first digit placeholder or point form the prefix, all later ones the
  // suffix.
  auto literal = [&n](std::string_view s) { (n.hasDigits ? n.suffix : n.prefix) += s; };
  for (std::size_t i = 0; i < sec.size(); ++i) {
    const char c = sec[i];
    if (c == '"') {
      std::size_t e = sec.find('"', i + 1);
      if (e == std::string::npos) e = sec.size();
      literal(std::string_view(sec).substr(i + 1, e - i - 1));
      i = e;
    } else if (c == '\\' && i + 1 < sec.size()) {
      literal(std::string_view(sec).substr(++i, 1));
    } else if ((c == 'E' || c == 'e') && i + 1 < sec.size() && (sec[i + 1] == '+' || sec[i + 1] == '-') &&
               n.hasDigits) {
      // An E counts as an exponent only after a digit placeholder and before a sign; otherwise it
      // is a literal.
      n.scientific = true;
      n.expPlus = sec[i + 1] == '+';
      i += 2;
      while (i < sec.size() && (sec[i] == '0' || sec[i] == '#')) ++n.expDigits, ++i;
      // Steps back onto the last character of the exponent, because the loop moves on by one
      // itself.
      --i;
    } else if (c == '0' || c == '#') {
      n.hasDigits = true;
      if (n.point) {
        ++n.maxDec;
        // The last 0 after the point sets how many decimals must be shown, and any # before it is
        // then required too. "0.0##" gives a minimum of 1 and a maximum of 3.
        if (c == '0') n.minDec = n.maxDec;
      } else if (c == '0') {
        ++n.minInt;
      }
    } else if (c == '.' && !n.point) {
      // The point alone counts as a digit placeholder, so ".00" works without one before it and
      // literals after it go to the suffix.
      n.hasDigits = true;
      n.point = true;
    } else if (c == ',' && n.hasDigits && !n.point) {
      // A comma here turns on grouping for the whole number, wherever it stands among the integer
      // placeholders. Before the first placeholder or after the point it is a literal.
      n.thousands = true;
    } else if (c == '%') {
      ++n.percents;
      literal(std::string_view(&NumberSection::kPercentMark, 1));
    } else {
      literal(std::string_view(&c, 1));
    }
  }
  return n;
}

bool isNamedFormat(const std::string& format) { return format.empty() || namedFormat(format); }

std::string formatProblem(const std::string& format) {
  if (isNamedFormat(format)) return {};
  // A letter that is no placeholder, outside quotes and escapes.
  std::size_t stray = std::string::npos;
  // The scan follows the quote and escape rules of the pattern readers and stops at the first
  // letter that none of them uses. The steps in i below are one short of what they skip, since the
  // loop adds the last.
  bool quoted = false;
  for (std::size_t i = 0; i < format.size() && stray == std::string::npos; ++i) {
    const char c = format[i];
    if (c == '"') quoted = !quoted;
    if (quoted || c == '"') continue;
    if (c == '\\') {
      ++i;
      continue;
    }
    const char lc = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (lc < 'a' || lc > 'z' || std::string_view("dmyhnswq").find(lc) != std::string_view::npos) continue;
    const std::string rest = lowerAscii(std::string_view(format).substr(i, 5));
    if (rest == "am/pm") i += 4;
    else if (rest.compare(0, 3, "a/p") == 0) i += 2;
    else if (lc == 'e' && i + 1 < format.size() && (format[i + 1] == '+' || format[i + 1] == '-')) ++i;
    else stray = i;
  }
  if (quoted) return "has a quote that is not closed";
  if (stray == std::string::npos) return {};
  const std::string letter = "in a pattern the letter '" + std::string(1, format[stray]) + "' must be quoted or escaped";
  std::string hint = letter;
  const std::string lower = lowerAscii(format);
  for (const auto& f : kNamedFormats)
    if (editDistance(lower, lowerAscii(f.name)) <= 2) {
      // For "Fixd" the stray letter is F, and the name lies one edit from "Fixed", so that is
      // suggested. The letter rule follows in case a custom pattern was meant.
      hint = "did you mean \"" + std::string(f.name) + "\"? " + letter;
      break;
    }
  return "\"" + format + "\" is neither a named format nor a custom pattern (" + hint + ")";
}

bool isDateFormat(const std::string& format) {
  // Names must be looked up before the letters are scanned: "Standard" holds date letters and no
  // digit placeholder, so the scan alone would call it a date pattern.
  if (const NamedFormat* named = namedFormat(format)) return named->kind == NamedKind::Date;
  return !format.empty() && isDatePattern(format);
}

namespace {

constexpr std::size_t kMaxDatesRemembered = 4096;

// What formatValue makes of a format and a number of decimals before it
// sees a value: the named format resolved and its pattern's sections read.
// A control formats every row with the same format, so this is done once
// for each format rather than once for each value.
struct PreparedFormat {
  enum class Kind { General, Boolean, Date, Other } kind = Kind::Other;
  std::string lower;
  std::optional<NumberSection> nullSection;  // the fourth section, for Null
  std::optional<NumberPattern> number;       // the pattern numbers are shown with
  std::string pattern;                       // namedPattern's, for texts
  bool namedDate = false, patternHasDigits = false;
  // Dates shown before, by the bits of their serial: a report shows the
  // same few hundred days on row after row. Bounded, like the cache below.
  mutable std::unordered_map<std::uint64_t, std::string> dates;

  PreparedFormat(const std::string& format, int dp) : lower(lowerAscii(format)) {
    const auto sections = splitSections(format);
    namedDate = isNamedDate(format);
    if (sections.size() >= 4 && !namedDate) nullSection = printedSection(sections[3]);
    if (lower.empty() || lower == "general" || lower == "general number") {
      kind = Kind::General;
      if (dp >= 0) number.emplace(namedPattern(format, dp));
    } else if (lower == "yes/no" || lower == "true/false" || lower == "on/off") {
      kind = Kind::Boolean;
      number.emplace(namedPattern(format, dp));
    } else if (isDateFormat(format)) {
      kind = Kind::Date;
    } else {
      pattern = namedPattern(format, dp);
      patternHasDigits = pattern.find_first_of("0#") != std::string::npos;
      number.emplace(pattern);
    }
  }
};

// The prepared form of (format, dp), made on first use. Per thread, as the
// engine keeps no shared state; bounded, as a report's expressions may make
// ever new formats from its rows. Shared, so that a formatting that formats
// another value on the way (a date's General text) never sees it freed.
std::shared_ptr<const PreparedFormat> preparedFormat(const std::string& format, int dp) {
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  constexpr std::size_t kMaxRemembered = 256;
  thread_local std::unordered_map<std::string, std::vector<std::pair<int, std::shared_ptr<const PreparedFormat>>>, Hash,
                                  std::equal_to<>>
      prepared;
  // A pattern read in one locale is not the pattern of another.
  thread_local const FormatLocale* preparedIn = nullptr;
  if (preparedIn != currentLocale()) {
    prepared.clear();
    preparedIn = currentLocale();
  }
  auto it = prepared.find(std::string_view(format));
  if (it == prepared.end()) {
    if (prepared.size() >= kMaxRemembered) prepared.clear();
    it = prepared.emplace(format, std::vector<std::pair<int, std::shared_ptr<const PreparedFormat>>>{}).first;
  }
  for (const auto& [places, p] : it->second)
    if (places == dp) return p;
  it->second.emplace_back(dp, std::make_shared<const PreparedFormat>(format, dp));
  return it->second.back().second;
}

}  // namespace

std::string formatValue(const Value& v, const std::string& format, int dp) {
  // General without decimals, the most common case, needs nothing prepared.
  const FormatLocale* locale = currentLocale();
  if (format.empty() && dp < 0 && !isNull(v)) {
    if (auto* dt = std::get_if<DateValue>(&v)) return formatDateNamed(dt->serial, "general date");
    if (auto* d = std::get_if<double>(&v); d && locale) return generalNumber(*d, locale->decimal);
    return toText(v);
  }
  const std::shared_ptr<const PreparedFormat> prepared = preparedFormat(format, dp);
  const PreparedFormat& f = *prepared;
  if (isNull(v)) return f.nullSection ? formatNumberSection(0, *f.nullSection) : std::string();
  switch (f.kind) {
    case PreparedFormat::Kind::General:
      if (auto* d = std::get_if<double>(&v); d && f.number) return formatNumber(*d, *f.number);
      if (auto* dt = std::get_if<DateValue>(&v)) return formatDateNamed(dt->serial, "general date");
      if (auto* d = std::get_if<double>(&v); d && locale) return generalNumber(*d, locale->decimal);
      return toText(v);
    case PreparedFormat::Kind::Boolean: {
      auto n = toNumber(v);
      if (!n) return toText(v);
      return formatNumber(*n, *f.number);
    }
    case PreparedFormat::Kind::Date: {
      auto d = toDate(v);
      if (!d) return toText(v);
      std::uint64_t bits;
      std::memcpy(&bits, &d->serial, sizeof bits);
      if (auto it = f.dates.find(bits); it != f.dates.end()) return it->second;
      std::string text = f.namedDate ? formatDateNamed(d->serial, f.lower) : formatDatePattern(d->serial, format);
      if (f.dates.size() >= kMaxDatesRemembered) f.dates.clear();
      f.dates.emplace(bits, text);
      return text;
    }
    case PreparedFormat::Kind::Other: break;
  }
  auto n = std::holds_alternative<std::string>(v) && !f.patternHasDigits ? std::nullopt : toNumber(v);
  if (!n) return formatText(toText(v), f.pattern);
  return formatNumber(*n, *f.number);
}

}  // namespace quorlin::engine
