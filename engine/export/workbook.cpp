// What a workbook cell holds, the same for every workbook format.
#include "engine/export/workbook.h"

#include <algorithm>
#include <cmath>

#include "engine/export/text_encoding.h"
#include "engine/report/format.h"
#include "engine/report/value.h"

namespace quorlin::exporting {
namespace {

// `utf8` cut to at most Workbook::kMaxTextLength UTF-16 units, on a
// character boundary.
std::string cutToCell(const std::string& utf8) {
  if (utf8.size() <= static_cast<std::size_t>(Workbook::kMaxTextLength)) return utf8;  // fewer units than bytes
  std::size_t units = 0;
  std::string out;
  for (char32_t c : decodeUtf8(utf8)) {
    units += c >= 0x10000 ? 2 : 1;
    if (units > static_cast<std::size_t>(Workbook::kMaxTextLength)) break;
    appendUtf8(out, c);
  }
  return out;
}

}  // namespace

CellContent cellContent(const XlsCell& cell) {
  CellContent out;
  const pages::Value& v = cell.value;
  auto styled = [&](int fallback) { return cell.style >= 0 ? cell.style : fallback; };
  auto text = [&](const std::string& t) {
    out.kind = CellContent::Kind::Text;
    out.text = cutToCell(t);
    out.style = styled(Workbook::kGeneral);
  };
  if (const auto* d = std::get_if<double>(&v)) {
    if (!std::isfinite(*d)) {  // workbooks have no infinities or NaN: #NUM!
      out.kind = CellContent::Kind::NumberError;
      out.style = styled(Workbook::kGeneral);
      return out;
    }
    out.kind = CellContent::Kind::Number;
    out.number = *d;
    out.style = styled(Workbook::kGeneral);
  } else if (const auto* date = std::get_if<pages::DateValue>(&v)) {
    if (auto s = excelSerial(*date)) {
      out.kind = CellContent::Kind::Number;
      out.number = *s;
      out.style = styled(*s < 1 ? Workbook::kTime : *s == std::floor(*s) ? Workbook::kDate : Workbook::kDateTime);
    } else if (!cell.dateText.empty()) {
      text(cell.dateText);
    } else {
      const bool wholeDay = date->serial == std::floor(date->serial);
      text(engine::formatValue(*date, wholeDay ? "yyyy-mm-dd" : "yyyy-mm-dd hh:nn:ss"));
    }
  } else if (const auto* t = std::get_if<std::string>(&v)) {
    if (!t->empty()) text(*t);
  } else if (const auto* b = std::get_if<bool>(&v)) {
    out.kind = CellContent::Kind::Boolean;
    out.truth = *b;
    out.style = styled(Workbook::kGeneral);
  }
  return out;
}

std::optional<double> excelSerial(pages::DateValue date) {
  const double s = date.serial;
  // A time of day (Time(), TimeSerial) lies on day zero, and the workbook
  // reads serials below 1 as times too; day zero itself is 1899-12-30.
  if (s > 0 && s < 1) return s;
  int y, m, d;
  engine::dateFromSerial(s, y, m, d);
  if (y < 1900 || y > 9999) return std::nullopt;
  // Before 1900-03-01 the readers disagree: the workbook calendar counts a
  // 29th of February 1900 that never was (serial 60), which some readers
  // honour and others do not, so a serial there shows a day off in one of
  // them. Those 59 days keep their printed text, as earlier dates do.
  if (s < 61) return std::nullopt;
  return s;
}

std::string validSheetName(std::string_view name, std::string_view suffix) {
  std::u32string cps = decodeUtf8(name);
  for (char32_t& c : cps) {
    if (c == '[' || c == ']' || c == ':' || c == '*' || c == '?' || c == '/' || c == '\\' || c < 0x20)
      c = '_';
  }
  auto trim = [&cps] {
    while (!cps.empty() && (cps.front() == '\'' || cps.front() == ' ')) cps.erase(cps.begin());
    while (!cps.empty() && (cps.back() == '\'' || cps.back() == ' ')) cps.pop_back();
  };
  trim();
  if (cps.empty()) cps = U"Sheet1";
  // Excel counts UTF-16 units.
  const std::size_t room = 31 - std::min<std::size_t>(suffix.size(), 31);
  std::size_t units = 0, keep = 0;
  for (; keep < cps.size(); ++keep) {
    std::size_t w = cps[keep] >= 0x10000 ? 2 : 1;
    if (units + w > room) break;
    units += w;
  }
  cps.resize(keep);
  trim();
  std::string out;
  for (char32_t c : cps) appendUtf8(out, c);
  out.append(suffix);
  return out;
}

}  // namespace quorlin::exporting
