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
#include "engine/layout/prepare.h"
#include "engine/layout/row_scope.h"
#include "engine/report/locale.h"

namespace quorlin::engine {

double serialNow() {
  using namespace std::chrono;
  const auto t = system_clock::now();
  const std::time_t secs = system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  // The time of day is a fraction of the day: 18:00:00 adds 64800 / 86400 = 0.75. tm_year counts
  // from 1900 and tm_mon from 0, hence the offsets.
  return serialFromDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday) +
         (local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec) / 86400.0;
}

struct PreparedReport::State {
  State(const RowSet& rows, const LayoutOptions& options)
      : source(rows), rows(rows, options.now >= 0 ? options.now : serialNow(), options.values) {}
  State(RowSet&& rows, const LayoutOptions& options)
      : owned(std::move(rows)),
        source(*owned),
        rows(*owned, options.now >= 0 ? options.now : serialNow(), options.values) {}
  std::optional<RowSet> owned;  // the rows when the report holds them
  const RowSet& source;
  ReportRows rows;
  Grouping grouping;
  // Made once the fields are known good: a wrong field is told before a
  // chart's row source or a subreport is checked.
  std::optional<LayoutShared> shared;
  // The locale the report prints in; null for the built-in one.
  std::shared_ptr<const FormatLocale> locale;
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
  state_->locale = formatLocale(def_.locale.empty() ? defaultLocale() : def_.locale);
  const ScopedLocale inForce(state_->locale);
  validateNames(def_, state_->rows);
  state_->grouping = orderRows(def_, state_->rows, state_->source.rows);
  if (state_->owned && !def_.groups.empty()) {
    // The rows are now held again in print order (on disk past the row
    // memory): rows of our own are let go, so the report holds them once.
    state_->owned->rows = RowStore();
  }
  state_->shared.emplace(def_, SubreportContext{options.database, options.reports, {}});
  pageCount_ = countPages(def_, state_->grouping, state_->rows, *state_->shared);
}

// Defined here because unique_ptr can delete State only where the type is complete.
PreparedReport::~PreparedReport() = default;

void PreparedReport::write(pages::PageSink& sink) {
  const ScopedLocale inForce(state_->locale);
  assemblePages(def_, state_->grouping, state_->rows, pageCount_, *state_->shared, sink);
}

pages::Pages layoutReport(const ReportDefinition& def, const RowSet& rows, const LayoutOptions& options) {
  PreparedReport report(def, rows, options);
  pages::CollectingSink sink;
  report.write(sink);
  return sink.take();
}

}  // namespace quorlin::engine
