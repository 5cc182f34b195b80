#include "engine/layout/subreport_items.h"

#include <algorithm>
#include <limits>
#include <variant>

#include "engine/layout/bands.h"
#include "engine/layout/linked_rows.h"
#include "engine/layout/picture_fields.h"
#include "engine/layout/prepare.h"
#include "engine/pictures/pictures.h"
#include "engine/text/warnings.h"

namespace quorlin::engine {

struct SubreportItems::Child {
  ReportDefinition def;
  std::unique_ptr<LayoutShared> shared;  // made once def is in place, which it keeps
  // Over a database read without one snapshot, the rows each set of master
  // values read first, all in one store (on disk past the request's row
  // memory), by where they begin and how many there are.
  RowStore kept;
  std::vector<std::string> keptColumns;
  std::map<std::vector<Value>, std::pair<std::size_t, std::size_t>, MasterValuesLess> keptAt;
};

namespace {

std::string pathOf(const std::vector<std::string>& chain, const std::string& last) {
  std::string out;
  for (const auto& name : chain) out += name + " → ";
  return out + last;
}

// The subreport's bands print one under the other: no page is asked for.
constexpr int kNoPageEnd = std::numeric_limits<int>::max() / 4;

}  // namespace

SubreportItems::SubreportItems(const ReportDefinition& def, const SubreportContext& context)
    : report_(def.name), db_(context.db) {
  std::vector<std::string> chain = context.chain;
  chain.push_back(def.name);
  for (const Section* s : allSections(def))
    for (const Control& c : s->controls) {
      if (c.type != ControlType::Subreport) continue;
      const std::string at = "Report '" + def.name + "': " + c.place + ".report";
      if (std::any_of(chain.begin(), chain.end(), [&](const std::string& n) { return sameName(n, c.report); }))
        throw DefinitionError(at + " names '" + c.report + "', which would print itself (" + pathOf(chain, c.report) +
                              "); a report may not contain itself.");
      if (static_cast<int>(chain.size()) > kMaxSubreportDepth)
        throw DefinitionError(at + " names '" + c.report + "' " + std::to_string(chain.size()) +
                              " levels down (" + pathOf(chain, c.report) + "); subreports nest at most " +
                              std::to_string(kMaxSubreportDepth) + " deep.");
      if (!db_) continue;  // printed empty, with a warning
      std::optional<std::string> text;
      if (context.reports) text = context.reports(c.report);
      if (!text) text = db_->reportDefinition(c.report);
      if (!text)
        throw DefinitionError(at + " names '" + c.report + "', which is not a report of database '" + db_->path() +
                              "'.");
      auto child = std::make_unique<Child>();
      try {
        child->def = parseDefinition(*text, pictures::databaseFolder(db_->path()));
      } catch (const DefinitionError& e) {
        throw DefinitionError(at + " names '" + c.report + "', which is not valid: " + e.what());
      }
      const ReportDefinition& sub = child->def;
      const RowSet columns = linkedColumns(*db_, def.name, c, sub.recordSource, "report",
                                           "the record source of report '" + sub.name + "'");
      try {
        validateNames(sub, ReportRows(columns, 0));
      } catch (const DefinitionError& e) {
        throw DefinitionError(at + " names '" + c.report + "', which cannot print: " + e.what());
      }
      // A subreport has no pages of its own to number.
      forEachExpression(sub, [&](const Expr& e, const Section* section, const std::string& where) {
        if (section != &sub.pageHeader && section != &sub.pageFooter && usesPageNumbers(e))
          throw DefinitionError(at + " names '" + c.report + "', in which " + where +
                                " uses [Page] or [Pages], which a subreport cannot show.");
      });
      forEachExpression(def, [&](const Expr& e, const Section*, const std::string& where) {
        std::vector<std::pair<std::string, std::string>> members;
        collectMembers(e, members);
        // Named apart rather than bound as a pair: a lambda below reads
        // `box`, and C++20 lets a lambda capture a structured binding only
        // since clang 16.
        for (const auto& member : members) {
          const std::string& control = member.first;
          const std::string& box = member.second;
          if (!sameName(control, c.name)) continue;
          const auto& footer = sub.reportFooter.controls;
          if (std::none_of(footer.begin(), footer.end(), [&](const Control& t) {
                return t.type == ControlType::TextBox && sameName(t.name, box);
              }))
            throw DefinitionError("Report '" + def.name + "': " + where + " refers to [" + control + "].[Report].[" +
                                  box + "], but report '" + sub.name + "' has no text box '" + box +
                                  "' in its report footer.");
        }
      });
      child->shared = std::make_unique<LayoutShared>(sub, SubreportContext{db_, context.reports, chain});
      children_.emplace(&c, std::move(child));
    }
}

SubreportItems::~SubreportItems() = default;

RowSet SubreportItems::rowsFor(Child& child, const Control& c, const Scope& scope) {
  std::vector<Value> masters = masterValues(c, scope);
  auto read = [&] {
    return readPictureRows(child.def, [&](const MeasuredColumns& pictures) {
      return linkedRows(*db_, child.def.recordSource, c, masters, RequesterDatabase::kAllRows, pictures);
    });
  };
  // Over one snapshot every read gives the same rows: nothing is kept.
  if (db_->whyNoSnapshot().empty()) return read();
  if (const auto at = child.keptAt.find(masters); at != child.keptAt.end()) {
    RowSet rows;
    rows.columns = child.keptColumns;
    for (std::size_t r = at->second.first; r < at->second.first + at->second.second; ++r)
      rows.rows.push_back(child.kept[r]);
    return rows;
  }
  RowSet rows = read();
  // Pictures would stay in memory (a store keeps its BLOB cells there): rows
  // that hold any are read again in each pass instead.
  for (std::size_t r = 0; r < rows.rows.size(); ++r)
    for (const Value& v : rows.rows[r])
      if (std::holds_alternative<pages::Bytes>(v)) return rows;
  child.keptColumns = rows.columns;
  child.keptAt.emplace(std::move(masters), std::make_pair(child.kept.size(), rows.rows.size()));
  for (std::size_t r = 0; r < rows.rows.size(); ++r) child.kept.push_back(rows.rows[r]);
  return rows;
}

SubreportPrint SubreportItems::print(const Control& c, const Scope& scope, double now, const RequestValues& values,
                                     bool measure) {
  SubreportPrint out;
  const auto found = children_.find(&c);
  if (found == children_.end()) {
    if (warned_.insert(&c).second)
      warn("Report '" + report_ + "': the subreport" + (c.name.empty() ? std::string() : " '" + c.name + "'") +
           " has no database to read its report from; it prints empty.");
    return out;
  }
  Child& child = *found->second;
  const ReportDefinition& sub = child.def;
  const RowSet rowSet = rowsFor(child, c, scope);
  // Without rows a subreport prints nothing, not even its header and
  // footer, and its totals are Null: the control stays blank, or shrinks.
  if (rowSet.rows.size() == 0) return out;
  ReportRows rows(rowSet, now, values);
  const Grouping grouping = orderRows(sub, rows, rowSet.rows);
  BandMaker maker(sub, rows, *child.shared, measure ? BandMaker::Purpose::Measure : BandMaker::Purpose::Print);
  Body body;
  BodyPrinter printer(sub, grouping, maker, body, kNoPageEnd);
  while (printer.step()) {
  }
  int y = 0;
  for (Band& band : body.bands) {
    const int top = c.top + y;
    if (band.section->backColor)
      out.items.emplace_back(pages::BoxItem{{c.left, top, c.width, band.height}, band.section->backColor, std::nullopt, 0});
    for (pages::Item& item : band.items) {
      moveItem(item, c.left, top);
      out.items.push_back(std::move(item));
    }
    if (band.section->keepTogether && band.height > 0) out.keep.emplace_back(top, top + band.height);
    for (const auto& [from, to] : band.keep) out.keep.emplace_back(top + from, top + to);
    if (!measure) {
      auto add = [&](pages::BandRecord& record) {
        for (pages::BandControl& control : record.controls) control.left += c.left;
        out.records.push_back(std::move(record));
      };
      add(band.record);
      for (pages::BandRecord& nested : band.subRecords) add(nested);
    }
    y += band.height;
  }
  out.height = y;
  const std::size_t n = rows.size();
  const RowScope footer(rows, n - 1, 0, n, &sub.reportFooter);  // n > 0: an empty subreport returned above
  for (const Control& t : sub.reportFooter.controls) {
    if (t.type != ControlType::TextBox || t.name.empty()) continue;
    std::optional<Value> v;
    try {
      v = t.expression ? evaluate(*t.expression, footer) : Value{};
    } catch (const ExpressionError&) {
    }
    out.totals[lowerAscii(t.name)] = std::move(v);
  }
  return out;
}

}  // namespace quorlin::engine
