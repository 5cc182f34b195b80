#include "engine/layout/layout.h"

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/limits/limits.h"
#include "engine/layout/assembly.h"
#include "engine/layout/bands.h"
#include "engine/layout/grouping.h"
#include "engine/layout/row_scope.h"

namespace quorlin::engine {
namespace {

// Every field an expression names must be a column of the record source,
// a text box of the same section or one of the request's values.
void validate(const ReportDefinition& def, const ReportRows& rows) {
  auto check = [&](const Expr& e, const Section* section, const std::string& where) {
    std::vector<std::string> names;
    collectFields(e, names);
    for (const auto& n : names) {
      if (rows.column(n) || requestValueIndex(n)) continue;
      bool control = false;
      if (section)
        for (const auto& c : section->controls) control = control || (c.type == ControlType::TextBox && sameName(c.name, n));
      if (!control)
        throw DefinitionError("Report '" + def.name + "': " + where + " refers to [" + n +
                              "], which is not a field of its record source '" + def.recordSource + "'.");
    }
  };
  for (std::size_t g = 0; g < def.groups.size(); ++g) {
    check(*def.groups[g].expression, nullptr, "grouping level " + std::to_string(g + 1));
    if (def.groups[g].bookmark)
      check(*def.groups[g].bookmark, &def.groups[g].header, "the bookmark of grouping level " + std::to_string(g + 1));
  }
  for (const Section* s : allSections(def))
    for (const auto& c : s->controls) {
      const std::string control = !c.name.empty()                ? "the control '" + c.name + "'"
                                  : c.type == ControlType::Label ? std::string("a label")
                                                                 : std::string("a text box");
      if (c.expression) check(*c.expression, s, control);
      if (c.hyperlinkExpression) check(*c.hyperlinkExpression, s, "the hyperlink of " + control);
      if (c.visibleWhen) check(*c.visibleWhen, s, "\"visible\" of " + control);
      for (std::size_t k = 0; k < c.linkMasters.size(); ++k)
        check(*c.linkMasters[k], nullptr, c.place + ".linkMasterFields[" + std::to_string(k) + "]");
      for (std::size_t k = 0; k < c.conditions.size(); ++k)
        check(*c.conditions[k].expression, s, "conditions[" + std::to_string(k) + "].when of " + control);
    }
}

// Each row's value for each sorting and grouping level, in source order. A
// value whose expression fails sorts as Null.
std::vector<std::vector<Value>> sortKeys(const ReportDefinition& def, ReportRows& rows) {
  const std::size_t n = rows.size(), levels = def.groups.size();
  std::vector<std::vector<Value>> keys(levels, std::vector<Value>(n));
  for (std::size_t g = 0; g < levels; ++g)
    for (std::size_t r = 0; r < n; ++r) {
      limits::checkpoint();
      try {
        keys[g][r] = evaluate(*def.groups[g].expression, RowScope(rows, r, 0, n, nullptr));
      } catch (const ExpressionError&) {
        keys[g][r] = Value{};
      }
    }
  return keys;
}

}  // namespace

double serialNow() {
  using namespace std::chrono;
  const auto t = system_clock::now();
  const std::time_t secs = system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  return serialFromDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday) +
         (local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec) / 86400.0;
}

struct PreparedReport::State {
  State(const RowSet& rows, const LayoutOptions& options)
      : rows(rows, options.now >= 0 ? options.now : serialNow(), options.values) {}
  State(RowSet&& rows, const LayoutOptions& options)
      : owned(std::move(rows)), rows(*owned, options.now >= 0 ? options.now : serialNow(), options.values) {}
  std::optional<RowSet> owned;  // the rows when the report holds them
  ReportRows rows;
  Grouping grouping;
  // Made once the fields are known good: a wrong field is told before a
  // chart's row source is checked.
  std::optional<LayoutShared> shared;
};

PreparedReport::PreparedReport(const ReportDefinition& def, const RowSet& rows, const LayoutOptions& options)
    : def_(def), state_(std::make_unique<State>(rows, options)) {
  prepare(options);
}

PreparedReport::PreparedReport(const ReportDefinition& def, RowSet&& rows, const LayoutOptions& options)
    : def_(def), state_(std::make_unique<State>(std::move(rows), options)) {
  prepare(options);
}

void PreparedReport::prepare(const LayoutOptions& options) {
  validate(def_, state_->rows);
  state_->grouping = groupRows(def_.groups, sortKeys(def_, state_->rows), state_->rows.size());
  // Rows of our own are stored in print order, which their positions then
  // read as they are; borrowed ones are read through the order.
  if (state_->owned) state_->owned->rows.reorder(state_->grouping.order);
  else state_->rows.setOrder(state_->grouping.order);
  state_->shared.emplace(def_, options.database);
  pageCount_ = countPages(def_, state_->grouping, state_->rows, *state_->shared);
}

PreparedReport::~PreparedReport() = default;

void PreparedReport::write(pages::PageSink& sink) {
  assemblePages(def_, state_->grouping, state_->rows, pageCount_, *state_->shared, sink);
}

pages::Pages layoutReport(const ReportDefinition& def, const RowSet& rows, const LayoutOptions& options) {
  PreparedReport report(def, rows, options);
  pages::CollectingSink sink;
  report.write(sink);
  return sink.take();
}

}  // namespace quorlin::engine
