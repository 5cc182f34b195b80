// The report as a workbook: the detail section's controls are the columns,
// headed by the labels printed above them; every band that shows values is a
// row, in print order, its values in the columns they are printed under.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <optional>

#include "engine/cancel/cancel.h"
#include "engine/export/export.h"
#include "engine/export/xls_workbook.h"

namespace quorlin::exporting {
namespace {

using pages::BandControl;
using pages::BandRecord;
using pages::SectionKind;

struct Column {
  std::string name;
  int left = 0, width = 0;
};

int overlap(int aLeft, int aWidth, int bLeft, int bWidth) {
  return std::max(0, std::min(aLeft + aWidth, bLeft + bWidth) - std::max(aLeft, bLeft));
}

// The workbook number format for a control's report format: a named format
// ("Currency", "Short Date") or a custom pattern.
std::optional<std::string> excelFormat(const BandControl& c, bool isDate) {
  static const std::map<std::string, std::string> named = {
      {"Fixed", "0.00"},           {"Standard", "#,##0.00"},     {"Percent", "0.00%"},
      {"Scientific", "0.00E+00"},  {"Euro", "\"\xE2\x82\xAC\"#,##0.00"},
      {"Long Date", "dddd, mmmm d, yyyy"}, {"Medium Date", "dd-mmm-yy"}, {"Short Date", "yyyy-mm-dd"},
      {"Long Time", "hh:mm:ss"},   {"Medium Time", "hh:mm AM/PM"}, {"Short Time", "hh:mm"},
  };
  const std::string& f = c.numberFormat;
  if (f.empty() || f == "General Number" || f == "General Date") return std::nullopt;
  if (auto it = named.find(f); it != named.end()) return it->second;
  if (f == "Currency") {
    // The currency sign is the one layout printed.
    std::string sign;
    for (std::size_t i = 0; i < c.formatted.size(); ++i) {
      const char ch = c.formatted[i];
      if (std::isdigit(static_cast<unsigned char>(ch)) || ch == '-' || ch == '(' || ch == '"' || ch == ' ') break;
      sign.push_back(ch);
    }
    return sign.empty() ? "#,##0.00" : "\"" + sign + "\"#,##0.00";
  }
  // A custom pattern passes through when it uses only characters that mean
  // the same in a report pattern and a workbook format; minutes, n in a
  // report pattern, are m in a workbook format.
  const std::string allowed = isDate ? "dmyhns/:.- ," : "0#,.%;-() ";
  if (!std::all_of(f.begin(), f.end(), [&](char ch) { return allowed.find(ch) != std::string::npos; }))
    return std::nullopt;
  std::string out = f;
  if (isDate) std::replace(out.begin(), out.end(), 'n', 'm');
  return out;
}

class ReportSheet {
 public:
  explicit ReportSheet(const pages::Pages& report)
      : report_(report), book_(report.reportName.empty() ? (report.caption.empty() ? "Report" : report.caption)
                                                         : report.reportName) {}

  void build() {
    findColumns();
    std::vector<XlsCell> heading;
    for (const Column& c : columns_) heading.push_back({c.name, XlsWorkbook::kHeading, {}});
    if (!heading.empty()) book_.setHeading(heading);
    for (const BandRecord& band : report_.bands) {
      engine::throwIfCancelled();
      switch (band.section) {
        case SectionKind::Detail:
        case SectionKind::GroupHeader:
        case SectionKind::GroupFooter:
        case SectionKind::ReportFooter:
          addBand(band);
          break;
        default:
          break;
      }
    }
  }

  void save(const std::string& path) { book_.save(path); }

 private:
  void findColumns() {
    const BandRecord* detail = nullptr;
    for (const BandRecord& b : report_.bands) {
      if (b.section == SectionKind::Detail) {
        detail = &b;
        break;
      }
    }
    if (!detail) return;
    for (const BandControl& c : detail->controls) {
      if (c.isLabel) continue;
      byName_[c.name] = columns_.size();
      columns_.push_back({c.name, c.left, c.width});
    }
    // Column labels: the first band of the page header, else of a group
    // header, else of the report header, that has labels over the columns.
    for (SectionKind kind : {SectionKind::PageHeader, SectionKind::GroupHeader, SectionKind::ReportHeader}) {
      const BandRecord* band = nullptr;
      for (const BandRecord& b : report_.bands) {
        if (b.section == kind) {
          band = &b;
          break;
        }
      }
      if (!band) continue;
      std::vector<std::optional<std::string>> names(columns_.size());
      std::vector<int> best(columns_.size(), 0);
      for (const BandControl& l : band->controls) {
        if (!l.isLabel || l.formatted.empty()) continue;
        // A label over the centres of two columns is a title, not a heading.
        int centres = 0;
        for (const Column& col : columns_) {
          const int mid = col.left + col.width / 2;
          if (mid >= l.left && mid < l.left + l.width) ++centres;
        }
        if (centres > 1) continue;
        for (std::size_t i = 0; i < columns_.size(); ++i) {
          const int o = overlap(l.left, l.width, columns_[i].left, columns_[i].width);
          if (o > best[i]) {
            best[i] = o;
            names[i] = l.formatted;
          }
        }
      }
      if (std::none_of(names.begin(), names.end(), [](const auto& n) { return n.has_value(); })) continue;
      for (std::size_t i = 0; i < columns_.size(); ++i) {
        if (names[i]) columns_[i].name = *names[i];
      }
      break;
    }
  }

  // The free column a control of a non-detail band is printed under.
  std::size_t placeByPosition(const BandControl& c, std::vector<bool>& used) {
    std::size_t best = columns_.size();
    int bestOverlap = 0;
    long bestDistance = -1;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      if (used[i]) continue;
      const int o = overlap(c.left, c.width, columns_[i].left, columns_[i].width);
      const long d = std::labs(static_cast<long>(c.left) + c.width / 2 - columns_[i].left - columns_[i].width / 2);
      if (o > bestOverlap || (bestOverlap == 0 && o == 0 && (bestDistance < 0 || d < bestDistance))) {
        best = i;
        bestOverlap = o;
        bestDistance = d;
      }
    }
    if (best == columns_.size()) {  // every column taken: one more at the right
      best = used.size();
      used.push_back(false);
    }
    used[best] = true;
    return best;
  }

  XlsCell cellOf(const BandControl& c) {
    XlsCell cell;
    if (c.isLabel) {
      cell.value = c.formatted;
    } else if (const auto* d = std::get_if<double>(&c.value)) {
      cell.value = *d;
      if (auto f = excelFormat(c, false)) cell.style = book_.numberStyle(*f);
    } else if (const auto* date = std::get_if<pages::DateValue>(&c.value)) {
      cell.value = *date;
      cell.dateText = c.formatted;  // what the report printed, should the workbook not show the date
      if (auto f = excelFormat(c, true)) cell.style = book_.numberStyle(*f);
    } else if (std::holds_alternative<std::monostate>(c.value)) {
      if (!c.formatted.empty()) cell.value = c.formatted;  // printed text without a raw value
    } else {
      cell.value = c.value;
    }
    return cell;
  }

  void addBand(const BandRecord& band) {
    std::vector<XlsCell> row(columns_.size());
    std::vector<bool> used(columns_.size(), false);
    bool any = false;
    auto put = [&](std::size_t i, const BandControl& c) {
      if (i >= row.size()) row.resize(i + 1);
      row[i] = cellOf(c);
      any = any || !std::holds_alternative<std::monostate>(row[i].value);
    };
    if (band.section == SectionKind::Detail) {
      for (const BandControl& c : band.controls) {
        if (c.isLabel) continue;
        auto it = byName_.find(c.name);
        if (it != byName_.end() && !used[it->second]) {
          used[it->second] = true;
          put(it->second, c);
        } else {
          put(placeByPosition(c, used), c);
        }
      }
    } else {
      for (const BandControl& c : band.controls) {
        if (!c.isLabel) put(placeByPosition(c, used), c);
      }
      // A footer's labels ("Total") say what its figures are, where there is room.
      if (band.section != SectionKind::GroupHeader && any) {
        for (const BandControl& c : band.controls) {
          if (!c.isLabel || c.formatted.empty()) continue;
          const std::size_t before = used.size();
          const std::size_t i = placeByPosition(c, used);
          if (i >= before) {
            used.pop_back();
            continue;
          }
          put(i, c);
        }
      }
    }
    if (row.size() > static_cast<std::size_t>(XlsWorkbook::kColumnsPerSheet))
      row.resize(XlsWorkbook::kColumnsPerSheet);
    if (any) book_.addRow(row);
  }

  const pages::Pages& report_;
  XlsWorkbook book_;
  std::vector<Column> columns_;
  std::map<std::string, std::size_t> byName_;
};

}  // namespace

void writeReportWorkbook(const pages::Pages& report, const std::string& path) {
  ReportSheet sheet(report);
  sheet.build();
  sheet.save(path);
}

}  // namespace quorlin::exporting
