#include "engine/layout/layout.h"

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include "engine/limits/limits.h"
#include "engine/layout/assembly.h"
#include "engine/layout/bands.h"
#include "engine/layout/grouping.h"
#include "engine/layout/row_scope.h"

namespace quorlin::engine {
namespace {

// Every field an expression names must be a column of the record source
// or a text box of the same section.
void validate(const ReportDefinition& def, const ReportRows& rows) {
  auto check = [&](const Expr& e, const Section* section, const std::string& where) {
    std::vector<std::string> names;
    collectFields(e, names);
    for (const auto& n : names) {
      if (rows.column(n)) continue;
      bool control = false;
      if (section)
        for (const auto& c : section->controls) control = control || (c.type == ControlType::TextBox && sameName(c.name, n));
      if (!control)
        throw DefinitionError("Report '" + def.name + "': " + where + " refers to [" + n +
                              "], which is not a field of its record source '" + def.recordSource + "'.");
    }
  };
  for (std::size_t g = 0; g < def.groups.size(); ++g)
    check(*def.groups[g].expression, nullptr, "grouping level " + std::to_string(g + 1));
  for (const Section* s : allSections(def))
    for (const auto& c : s->controls)
      if (c.expression)
        check(*c.expression, s, c.name.empty() ? "a text box" : "the control '" + c.name + "'");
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
  State(const ReportDefinition& def, const RowSet& rows, double now) : rows(rows, now), warnings(def.name) {}
  ReportRows rows;
  Grouping grouping;
  MissingGlyphWarnings warnings;
};

PreparedReport::PreparedReport(const ReportDefinition& def, const RowSet& rows, const LayoutOptions& options)
    : def_(def), state_(std::make_unique<State>(def, rows, options.now >= 0 ? options.now : serialNow())) {
  validate(def, state_->rows);
  state_->grouping = groupRows(def.groups, sortKeys(def, state_->rows), state_->rows.size());
  state_->rows.setOrder(state_->grouping.order);
  pageCount_ = countPages(def, state_->grouping, state_->rows);
}

PreparedReport::~PreparedReport() = default;

void PreparedReport::write(pages::PageSink& sink) {
  assemblePages(def_, state_->grouping, state_->rows, pageCount_, state_->warnings, sink);
}

pages::Pages layoutReport(const ReportDefinition& def, const RowSet& rows, const LayoutOptions& options) {
  PreparedReport report(def, rows, options);
  pages::CollectingSink sink;
  report.write(sink);
  return sink.take();
}

}  // namespace quorlin::engine
