// The report as a workbook: the detail section's controls are the columns,
// as wide as the controls and headed by the labels printed above them. Every
// band that shows values gives a row for each of its lines, in print order,
// each value in the column it is printed under, in the workbook format that
// shows it as the page prints it.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/limits/limits.h"
#include "engine/pages/column_labels.h"
#include "engine/export/excel_format.h"
#include "engine/export/export.h"
#include "engine/export/xls_workbook.h"
#include "engine/export/xlsx_workbook.h"
#include "engine/report/format.h"
#include "engine/report/value.h"

namespace quorlin::exporting {
namespace {

using pages::BandControl;
using pages::BandRecord;
using pages::SectionKind;

struct Column {
  std::string name;
  int left = 0, width = 0;
  std::size_t line = 0;  // of the detail band's lines (linesOf), top first
};

using pages::linesOf;
using pages::overlap;

// The sheet's name: the report's, else its caption.
std::string sheetNameOf(const pages::DocumentInfo& info) {
  return info.reportName.empty() ? (info.caption.empty() ? "Report" : info.caption) : info.reportName;
}

class ReportSheet {
 public:
  // Fills `book`, which must outlive this object.
  explicit ReportSheet(Workbook& book)
      : book_(book), maxColumns_(static_cast<std::size_t>(book.columnsPerSheet())) {}

  // Chooses the columns and their headings from the first bands of the
  // report, which must hold its first detail band (if it has one) and the
  // first page header, group header and report header bands (see
  // ColumnsFound for when a prefix does).
  void chooseColumns(const std::vector<BandRecord>& first, const std::vector<BandControl>& detailDesign) {
    findColumns(first, detailDesign);
    std::vector<XlsCell> heading;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      heading.push_back({columns_[i].name, Workbook::kHeading, {}, {}});
      book_.setColumnWidth(static_cast<int>(i), columns_[i].width);
    }
    if (!heading.empty()) book_.setHeading(heading);
  }

  // The rows of one band, after chooseColumns, bands in print order.
  void add(const BandRecord& band) {
    engine::limits::checkpoint();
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

 private:
  // The columns are the detail section's text boxes as designed (else, for a
  // model without its design, as its first detail band printed them), line
  // by line and left to right in each line: a box below the first line, a
  // note across the band, has a column of its own. Each is headed by the
  // label printed over it, else by a label beside it in the detail band,
  // else by its name.
  void findColumns(const std::vector<BandRecord>& bands, const std::vector<BandControl>& detailDesign) {
    const std::vector<BandControl>* detail = detailDesign.empty() ? nullptr : &detailDesign;
    for (const BandRecord& b : bands) {
      if (detail) break;
      if (b.section == SectionKind::Detail) detail = &b.controls;
    }
    if (!detail) {
      columnsFromLabels(bands);
      return;
    }
    const auto lines = linesOf(*detail);
    for (std::size_t k = 0; k < lines.size(); ++k) {
      std::vector<const BandControl*> line = lines[k];
      std::stable_sort(line.begin(), line.end(), [](auto* a, auto* b) { return a->left < b->left; });
      for (const BandControl* c : line) {
        if (c->isLabel || columns_.size() == maxColumns_) continue;
        byName_[c->name] = columns_.size();
        columns_.push_back({c->name, c->left, c->width, k});
      }
    }
    std::vector<bool> named(columns_.size(), false);
    headingsFromHeaders(bands, named);
    headingsFromDetail(lines, named);
  }

  // Column labels: the first band of the page header, else of a group
  // header, else of the report header, that has labels over the columns,
  // as pages::labelsOverColumns matches them.
  void headingsFromHeaders(const std::vector<BandRecord>& bands, std::vector<bool>& named) {
    for (SectionKind kind : {SectionKind::PageHeader, SectionKind::GroupHeader, SectionKind::ReportHeader}) {
      const BandRecord* band = nullptr;
      for (const BandRecord& b : bands) {
        if (b.section == kind) {
          band = &b;
          break;
        }
      }
      if (!band) continue;
      std::vector<pages::ColumnSpan> spans;
      for (const Column& col : columns_) spans.push_back({col.left, col.width, col.line});
      const std::vector<std::size_t> headed = pages::labelsOverColumns(band->controls, spans);
      if (std::none_of(headed.begin(), headed.end(), [&](std::size_t i) { return i < columns_.size(); })) continue;
      for (std::size_t j = 0; j < headed.size(); ++j) {
        if (headed[j] == columns_.size()) continue;
        named[headed[j]] = true;
        columns_[headed[j]].name = band->controls[j].formatted;
      }
      return;
    }
  }

  // A column no header names takes the label the detail band prints on its
  // line to its left ("Note:" before the note), the nearest one.
  void headingsFromDetail(const std::vector<std::vector<const BandControl*>>& lines, std::vector<bool>& named) {
    std::vector<const BandControl*> used;
    for (std::size_t i = 0; i < columns_.size(); ++i) {
      if (named[i]) continue;
      const BandControl* best = nullptr;
      for (const BandControl* l : lines[columns_[i].line]) {
        if (!l->isLabel || l->formatted.empty() || l->left + l->width > columns_[i].left + kBesideSlack) continue;
        if (std::find(used.begin(), used.end(), l) != used.end()) continue;
        if (!best || l->left + l->width > best->left + best->width) best = l;
      }
      if (!best) continue;
      used.push_back(best);
      named[i] = true;
      columns_[i].name = best->formatted;
    }
  }

  // How far a label beside a box may reach into it, twips (a designer's
  // boxes touch or overlap by a border).
  static constexpr int kBesideSlack = 60;

  // A report without rows printed no detail band: its columns are the
  // labels of the page header (else of a group or the report header), the
  // line with the most of them, so that the headings are there all the same.
  void columnsFromLabels(const std::vector<BandRecord>& bands) {
    for (SectionKind kind : {SectionKind::PageHeader, SectionKind::GroupHeader, SectionKind::ReportHeader}) {
      for (const BandRecord& b : bands) {
        if (b.section != kind) continue;
        std::vector<const BandControl*> best;
        for (const auto& line : linesOf(b.controls)) {
          std::vector<const BandControl*> labels;
          for (const BandControl* c : line)
            if (c->isLabel && !c->formatted.empty()) labels.push_back(c);
          if (labels.size() > best.size()) best = labels;
        }
        if (best.empty()) break;
        std::stable_sort(best.begin(), best.end(), [](auto* a, auto* x) { return a->left < x->left; });
        if (best.size() > maxColumns_) best.resize(maxColumns_);
        for (const BandControl* c : best) columns_.push_back({c->formatted, c->left, c->width});
        return;
      }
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

  // The cell that shows what the page printed for `c`: its value with the
  // workbook format that prints it alike, else the printed text.
  XlsCell cellOf(const BandControl& c) {
    XlsCell cell = valueCellOf(c);
    cell.hyperlink = c.hyperlink;
    return cell;
  }

  XlsCell valueCellOf(const BandControl& c) {
    XlsCell cell;
    const auto printed = [&] {
      if (!c.formatted.empty()) cell.value = c.formatted;
      return cell;
    };
    // Labels, texts, the text of a Null, and nothing at all (a hidden
    // duplicate) are what they print.
    if (c.isLabel || c.formatted.empty() || std::holds_alternative<std::string>(c.value) ||
        std::holds_alternative<std::monostate>(c.value))
      return printed();
    const std::string pattern = engine::namedPattern(c.numberFormat, c.decimalPlaces);
    const bool general = pattern.empty() && !engine::isDateFormat(c.numberFormat);
    if (engine::isDateFormat(c.numberFormat) || (general && std::holds_alternative<pages::DateValue>(c.value))) {
      const auto date = engine::toDate(c.value);
      if (!date) return printed();
      std::string datePattern = pattern;
      if (datePattern.empty()) {  // General Date shows the time only when there is one
        datePattern = engine::namedPattern("Short Date");
        if (date->serial != std::floor(date->serial)) datePattern += " " + engine::namedPattern("Long Time");
      }
      const auto format = excelDateFormat(datePattern);
      const auto serial = excelSerial(*date);
      // Day zero and earlier have no date in the workbook's calendar.
      if (!format || !serial || (format->showsDay && *serial < 1)) return printed();
      cell.value = *date;
      cell.dateText = c.formatted;
      cell.style = book_.numberStyle(format->format);
      return cell;
    }
    const auto number = engine::toNumber(c.value);
    if (!number) return printed();
    if (general) {
      if (std::holds_alternative<bool>(c.value)) {
        cell.value = c.value;  // the workbook's own TRUE and FALSE
        return cell;
      }
      cell.value = *number;
      // A spreadsheet's General shows as many digits as its column has room
      // for; the page's exponent form is kept by a format of its digits.
      if (const auto format = excelExponentFormat(c.formatted)) cell.style = book_.numberStyle(*format);
      return cell;
    }
    const auto format = excelNumberFormat(pattern);
    if (!format) return printed();
    cell.value = *number;
    cell.style = book_.numberStyle(*format);
    return cell;
  }

  void addBand(const BandRecord& band) {
    auto emit = [&](std::vector<XlsCell>& row) {
      if (row.size() > maxColumns_) row.resize(maxColumns_);
      if (std::any_of(row.begin(), row.end(),
                      [](const XlsCell& c) { return !std::holds_alternative<std::monostate>(c.value); }))
        book_.addRow(row);
    };
    if (band.section == SectionKind::Detail) {
      // One row, each control in its own column.
      std::vector<XlsCell> row(columns_.size());
      std::vector<bool> used(columns_.size(), false);
      for (const BandControl& c : band.controls) {
        if (c.isLabel) continue;
        std::size_t i;
        if (auto it = byName_.find(c.name); it != byName_.end() && !used[it->second]) {
          i = it->second;
          used[i] = true;
        } else {
          i = placeByPosition(c, used);
        }
        if (i >= row.size()) row.resize(i + 1);
        row[i] = cellOf(c);
      }
      emit(row);
      return;
    }
    const bool showsValues = std::any_of(band.controls.begin(), band.controls.end(), [](const BandControl& c) {
      return !c.isLabel && !c.formatted.empty();
    });
    if (!showsValues) return;
    // Each line of the band is a row, so that a value printed under a
    // heading stays in that heading's column.
    for (const auto& line : linesOf(band.controls)) {
      std::vector<XlsCell> row(columns_.size());
      std::vector<bool> used(columns_.size(), false);
      auto put = [&](std::size_t i, const BandControl& c) {
        if (i >= row.size()) row.resize(i + 1);
        row[i] = cellOf(c);
      };
      for (const BandControl* c : line)
        if (!c->isLabel) put(placeByPosition(*c, used), *c);
      // A footer's labels ("Total") say what its figures are, where there is room.
      if (band.section != SectionKind::GroupHeader) {
        for (const BandControl* c : line) {
          if (!c->isLabel || c->formatted.empty()) continue;
          const std::size_t before = used.size();
          const std::size_t i = placeByPosition(*c, used);
          if (i >= before) {
            used.pop_back();
            continue;
          }
          put(i, *c);
        }
      }
      emit(row);
    }
  }

  Workbook& book_;
  const std::size_t maxColumns_;
  std::vector<Column> columns_;
  std::map<std::string, std::size_t> byName_;
};

// Whether the first bands of a report, in print order, hold all that
// chooseColumns reads. The first detail band comes before every group and
// report footer, or there is none. The first page header band is on the page
// of the first band that is neither a report header nor a page section, or
// on the page after it (when that page holds the report header without a
// page header), or there is none; the group headers of the first row come
// before its detail. So the bands after the first detail band (or the first
// footer) suffice once a page header band or a band two pages later has
// come.
class ColumnsFound {
 public:
  bool after(const BandRecord& band) {
    const SectionKind s = band.section;
    if (s == SectionKind::PageHeader) pageHeader_ = true;
    if (s == SectionKind::Detail || s == SectionKind::GroupFooter || s == SectionKind::ReportFooter) details_ = true;
    if (bodyPage_ < 0 && s != SectionKind::ReportHeader && s != SectionKind::PageHeader && s != SectionKind::PageFooter)
      bodyPage_ = band.page;
    const bool pastHeader = pageHeader_ || (bodyPage_ >= 0 && band.page >= bodyPage_ + 2);
    return details_ && pastHeader;
  }

 private:
  bool pageHeader_ = false, details_ = false;
  int bodyPage_ = -1;
};

// A workbook file for a report sheet: made before the first band, written
// once the last has been added. Destroyed unsaved, it leaves no file.
class BookFile {
 public:
  virtual ~BookFile() = default;
  virtual Workbook& book() = 0;
  virtual void save() = 0;
};

class XlsFile final : public BookFile {
 public:
  XlsFile(const std::string& sheetName, std::string path) : book_(sheetName), path_(std::move(path)) {}
  Workbook& book() override { return book_; }
  void save() override { book_.save(path_); }

 private:
  XlsWorkbook book_;
  std::string path_;
};

class XlsxFile final : public BookFile {
 public:
  XlsxFile(const std::string& sheetName, const std::string& path) : book_(sheetName, path) {}
  Workbook& book() override { return book_; }
  void save() override { book_.save(); }

 private:
  XlsxWorkbook book_;
};

template <typename File>
std::unique_ptr<BookFile> makeFile(const std::string& sheetName, const std::string& path) {
  return std::make_unique<File>(sheetName, path);
}
using FileMaker = std::unique_ptr<BookFile> (*)(const std::string& sheetName, const std::string& path);

// Bands wait until the columns can be chosen, then each becomes rows at once.
class WorkbookSink : public pages::PageSink {
 public:
  WorkbookSink(FileMaker makeFile, std::string path) : makeFile_(makeFile), path_(std::move(path)) {}
  void begin(const pages::DocumentInfo& info) override {
    file_ = makeFile_(sheetNameOf(info), path_);
    sheet_.emplace(file_->book());
    detailDesign_ = info.detailDesign;
  }
  void page(pages::Page&&) override {}
  void band(pages::BandRecord&& record) override {
    if (chosen_) {
      sheet_->add(record);
      return;
    }
    const bool enough = found_.after(record);
    waiting_.push_back(std::move(record));
    if (enough) choose();
  }
  void finish() override {
    if (!chosen_) choose();
    file_->save();
  }

 private:
  void choose() {
    sheet_->chooseColumns(waiting_, detailDesign_);
    chosen_ = true;
    for (const BandRecord& b : waiting_) sheet_->add(b);
    waiting_ = {};
  }

  FileMaker makeFile_;
  std::string path_;
  std::unique_ptr<BookFile> file_;
  std::optional<ReportSheet> sheet_;
  ColumnsFound found_;
  std::vector<BandRecord> waiting_;
  std::vector<BandControl> detailDesign_;
  bool chosen_ = false;
};

// A whole model's bands are all there: the columns come from all of them,
// whatever pages a hand-made model's records name.
void writeWhole(const pages::Pages& report, BookFile& file) {
  ReportSheet sheet(file.book());
  sheet.chooseColumns(report.bands, report.detailDesign);
  for (const BandRecord& band : report.bands) sheet.add(band);
  file.save();
}

}  // namespace

std::unique_ptr<pages::PageSink> reportWorkbookSink(const std::string& path) {
  return std::make_unique<WorkbookSink>(makeFile<XlsFile>, path);
}

std::unique_ptr<pages::PageSink> reportXlsxSink(const std::string& path) {
  return std::make_unique<WorkbookSink>(makeFile<XlsxFile>, path);
}

void writeReportWorkbook(const pages::Pages& report, const std::string& path) {
  XlsFile file(sheetNameOf(pages::documentInfo(report)), path);
  writeWhole(report, file);
}

void writeReportXlsx(const pages::Pages& report, const std::string& path) {
  XlsxFile file(sheetNameOf(pages::documentInfo(report)), path);
  writeWhole(report, file);
}

}  // namespace quorlin::exporting
