#include "engine/export/excel_format.h"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <vector>

#include "engine/report/format.h"
#include "engine/report/value.h"

namespace quorlin::exporting {
namespace {

// A percent sign outside quotes in a section's literals (format.h).
constexpr char kPercent = engine::NumberSection::kPercentMark;

// Appends page text that the workbook must show as it is: characters that a
// workbook format shows without quotes stay bare, every other run is quoted,
// a quote itself escaped. Commas and points mean digits in a number format
// but are plain in a date format.
void appendLiteral(std::string& out, std::string_view text, bool date) {
  static constexpr std::string_view kPlain = "$-+/():!^&'~{}<>= ";
  bool open = false;
  auto close = [&] {
    if (open) out += '"';
    open = false;
  };
  for (char c : text) {
    if (c == kPercent) {
      close();
      out += '%';
    } else if (c == '"') {
      close();
      out += "\\\"";
    } else if (kPlain.find(c) != std::string_view::npos || (date && (c == ',' || c == '.'))) {
      close();
      out += c;
    } else {
      if (!open) out += '"';
      open = true;
      out += c;
    }
  }
  close();
}

// One number section, read the way the page's formatter reads it (digits
// gathered into one figure, literals before the first digit in front and the
// rest behind), written back in the workbook's spelling.
std::optional<std::string> numberSection(const std::string& sec) {
  engine::NumberSection n = engine::readNumberSection(sec);
  std::string& prefix = n.prefix;
  const std::string& suffix = n.suffix;
  const int minInt = n.minInt, minDec = n.minDec, maxDec = n.maxDec, expDigits = n.expDigits, percents = n.percents;
  const bool seenDigit = n.hasDigits, thousands = n.thousands, sci = n.scientific, expPlus = n.expPlus;
  std::string out;
  if (!seenDigit) {  // words only ("Yes", "-"): a quoted percent sign scales nothing
    for (char& c : prefix)
      if (c == kPercent) c = '%';
    appendLiteral(out, prefix, false);
    return out.empty() ? std::string("\"\"") : out;
  }
  if (percents > 1) return std::nullopt;  // the page scales once, the workbook once per sign
  appendLiteral(out, prefix, false);
  if (sci) {
    out.append(static_cast<std::size_t>(minInt > 0 ? minInt : 1), '0');
  } else if (thousands) {
    // One comma between digit places turns grouping on.
    std::string digits(static_cast<std::size_t>(std::max(0, 4 - minInt)), '#');
    digits.append(static_cast<std::size_t>(minInt), '0');
    out += digits.substr(0, 1) + "," + digits.substr(1);
  } else {
    out += minInt > 0 ? std::string(static_cast<std::size_t>(minInt), '0') : std::string("#");
  }
  if (maxDec > 0) {
    out += '.';
    out.append(static_cast<std::size_t>(minDec), '0');
    out.append(static_cast<std::size_t>(maxDec - minDec), '#');
  }
  if (sci) {
    out += expPlus ? "E+" : "E-";
    out.append(static_cast<std::size_t>(std::max(1, expDigits)), '0');
  }
  appendLiteral(out, suffix, false);
  return out;
}

}  // namespace

std::optional<std::string> excelNumberFormat(const std::string& pattern) {
  if (pattern.empty()) return std::nullopt;
  std::vector<std::string> sections = engine::formatSections(pattern);
  if (sections.size() > 3) sections.resize(3);
  const auto first = numberSection(sections[0]);
  if (!first) return std::nullopt;
  std::string out = *first;
  if (sections.size() >= 2) {
    // The page prints a negative figure with an empty section as the first
    // section with a minus sign.
    const auto negative = sections[1].empty() ? std::optional<std::string>("-" + *first) : numberSection(sections[1]);
    if (!negative) return std::nullopt;
    out += ";" + *negative;
  }
  if (sections.size() >= 3) {
    const auto zero = sections[2].empty() ? first : numberSection(sections[2]);
    if (!zero) return std::nullopt;
    out += ";" + *zero;
  }
  return out;
}

std::optional<ExcelDateFormat> excelDateFormat(const std::string& f) {
  enum class Kind { Literal, Year, Month, Day, Hour, Minute, Second, AmPm };
  struct Token {
    Kind kind;
    std::string text;
  };
  std::vector<Token> tokens;
  // As on the page: m or mm after an hour is the minute until a day, month,
  // year or second intervenes.
  bool lastWasHour = false;
  for (std::size_t i = 0; i < f.size();) {
    const char c = f[i];
    const char lc = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    std::size_t n = 1;
    while (i + n < f.size() && (f[i + n] == c || f[i + n] == c + ('a' - 'A') || f[i + n] == c - ('a' - 'A')) &&
           std::string_view("dmyhnswq").find(lc) != std::string_view::npos)
      ++n;
    if (c == '"') {
      std::size_t e = f.find('"', i + 1);
      if (e == std::string::npos) e = f.size();
      tokens.push_back({Kind::Literal, f.substr(i + 1, e - i - 1)});
      i = e + 1;
      continue;
    }
    if (c == '\\' && i + 1 < f.size()) {
      tokens.push_back({Kind::Literal, f.substr(i + 1, 1)});
      i += 2;
      continue;
    }
    const std::string rest = engine::lowerAscii(f.substr(i, 5));
    if (rest == "am/pm" || rest.substr(0, 3) == "a/p") {
      const std::size_t length = rest == "am/pm" ? 5 : 3;
      tokens.push_back({Kind::AmPm, f.substr(i, length)});
      i += length;
      continue;
    }
    switch (lc) {
      case 'd':
        if (n <= 4) {
          tokens.push_back({Kind::Day, std::string(n, 'd')});
        } else {  // the page's Short Date (ddddd) and Long Date (dddddd)
          const auto whole = excelDateFormat(engine::namedPattern(n == 5 ? "Short Date" : "Long Date"));
          if (!whole) return std::nullopt;
          tokens.push_back({Kind::Day, whole->format});
        }
        break;
      case 'm':
        if (lastWasHour && n <= 2) tokens.push_back({Kind::Minute, std::string(n, 'm')});
        else tokens.push_back({Kind::Month, std::string(std::min<std::size_t>(n, 4), 'm')});
        break;
      case 'y':
        if (n == 1) return std::nullopt;  // the day of the year
        tokens.push_back({Kind::Year, n <= 3 ? "yy" : "yyyy"});
        break;
      case 'h': tokens.push_back({Kind::Hour, n == 1 ? "h" : "hh"}); break;
      case 'n': tokens.push_back({Kind::Minute, n == 1 ? "m" : "mm"}); break;
      case 's': tokens.push_back({Kind::Second, n == 1 ? "s" : "ss"}); break;
      case 'w':
      case 'q': return std::nullopt;  // weekday and week numbers, quarters
      default: tokens.push_back({Kind::Literal, std::string(1, c)}); break;
    }
    if (lc == 'h') lastWasHour = true;
    else if (std::string_view("dmyswq").find(lc) != std::string_view::npos) lastWasHour = false;
    i += n;
  }
  // The workbook reads m and mm as the minute right after an hour or right
  // before a second, as the month everywhere else: a pattern whose reading
  // differs has no translation.
  auto neighbour = [&](std::size_t at, std::ptrdiff_t step) -> const Token* {
    for (auto k = static_cast<std::ptrdiff_t>(at) + step; k >= 0 && k < std::ssize(tokens); k += step)
      if (tokens[static_cast<std::size_t>(k)].kind != Kind::Literal) return &tokens[static_cast<std::size_t>(k)];
    return nullptr;
  };
  ExcelDateFormat out;
  out.showsDay = false;
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    const Token& t = tokens[k];
    if ((t.kind == Kind::Minute || t.kind == Kind::Month) && t.text.size() <= 2) {
      const Token* before = neighbour(k, -1);
      const Token* after = neighbour(k, 1);
      const bool readAsMinute = (before && before->kind == Kind::Hour) || (after && after->kind == Kind::Second);
      if (readAsMinute != (t.kind == Kind::Minute)) return std::nullopt;
    }
    if (t.kind == Kind::Literal) appendLiteral(out.format, t.text, true);
    else out.format += t.text;
    if (t.kind == Kind::Year || t.kind == Kind::Month || t.kind == Kind::Day) out.showsDay = true;
  }
  if (out.format.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> excelExponentFormat(std::string_view text) {
  const std::size_t e = text.find('E');
  if (e == std::string_view::npos || e + 2 >= text.size() || (text[e + 1] != '+' && text[e + 1] != '-'))
    return std::nullopt;
  const std::size_t point = text.find('.');
  const std::size_t decimals = point == std::string_view::npos || point > e ? 0 : e - point - 1;
  const std::size_t exponentDigits = text.size() - e - 2;
  return (decimals ? "0." + std::string(decimals, '0') : std::string("0")) + "E+" + std::string(exponentDigits, '0');
}

}  // namespace quorlin::exporting
