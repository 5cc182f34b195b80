// engine/layout/row_scope.h: what a report's expressions see while it is laid
// out (internal to engine/layout).
//
// ReportRows holds the record source's rows in print order, its columns by
// name, the report's clock, the request's values and the aggregates already
// computed; a RowScope
// is one expression's view of them: the current row, the rows its
// aggregates range over, the band's section and the page numbers.
//
// Threads: single-threaded; a RowScope writes its ReportRows' aggregate cache
// and guards self-reference with a counter shared by all scopes. Locale: the
// values are the rows' own; what expressions make of them follows
// expression.h.
#pragma once

#include <cstddef>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "engine/data/requester_db.h"
#include "engine/report/definition.h"
#include "engine/report/request_values.h"

namespace quorlin::engine {

// "No row": a band without a current row (a report without rows).
inline constexpr std::size_t kNoRow = std::numeric_limits<std::size_t>::max();

class ReportRows {
 public:
  // Keeps a reference to `rows`, which must outlive this object. Rows are in
  // source order until setPrinted.
  ReportRows(const RowSet& rows, double now, RequestValues values = {});

  std::size_t size() const { return sorted_ ? sorted_->size() : rows_.rows.size(); }
  // The value of `column` in the row printed at `position`.
  Value cell(std::size_t position, std::size_t column) const {
    return (sorted_ ? *sorted_ : rows_.rows).cell(position, column);
  }
  // The column called `name`, letter case aside.
  std::optional<std::size_t> column(const std::string& name) const;
  // From now on position p reads row p of `rows` (the rows in print order,
  // sortRows'), which this object keeps.
  void setPrinted(RowStore rows) { sorted_ = std::move(rows); }
  double now() const { return now_; }
  const RequestValues& requestValues() const { return values_; }

  // Aggregates by expression, function and row range: a group's total is
  // asked for by its header, its footer and maybe every detail row.
  using AggregateKey = std::tuple<const Expr*, int, std::size_t, std::size_t>;
  std::map<AggregateKey, Value>& aggregateCache() { return aggregates_; }
  // Aggregates of a column by column, function and row range, whatever
  // expression names the column.
  using ColumnAggregateKey = std::tuple<std::size_t, int, std::size_t, std::size_t>;
  std::map<ColumnAggregateKey, Value>& columnAggregateCache() { return columnAggregates_; }

  // The report-footer text boxes of each subreport control (by lower-case
  // name) as it printed last, for [control].[Report].[box]; nullopt for a
  // box whose expression failed.
  using SubreportTotals = std::map<std::string, std::map<std::string, std::optional<Value>>>;
  SubreportTotals& subreportTotals() { return totals_; }
  const SubreportTotals& subreportTotals() const { return totals_; }

 private:
  const RowSet& rows_;
  double now_;
  RequestValues values_;
  std::unordered_map<std::string, std::size_t> columns_;  // by lower-case name
  // By the names as the columns spell them, which expressions mostly use:
  // read without lowering the name for every cell.
  std::unordered_map<std::string, std::size_t> spelled_;
  std::optional<RowStore> sorted_;  // when set, read instead of the source's rows
  std::map<AggregateKey, Value> aggregates_;
  std::map<ColumnAggregateKey, Value> columnAggregates_;
  SubreportTotals totals_;
};

class RowScope : public Scope {
 public:
  // `row` (a print position or kNoRow) is the current row, [begin, end) the
  // positions aggregates range over; `section` (may be null) lends its text
  // boxes as names; page and pages are 0 until the page numbers are known.
  RowScope(ReportRows& rows, std::size_t row, std::size_t begin, std::size_t end, const Section* section,
           int page = 0, int pages = 0)
      : rows_(rows), row_(row), begin_(begin), end_(end), section_(section), page_(page), pages_(pages) {}

  Value field(const std::string& name) const override;
  // Null when the subreport has not printed for this row (none yet, or
  // hidden); an error when its box failed.
  Value member(const std::string& control, const std::string& box) const override;
  Value page() const override { return page_ > 0 ? Value{static_cast<double>(page_)} : Value{}; }
  Value pages() const override { return pages_ > 0 ? Value{static_cast<double>(pages_)} : Value{}; }
  Value aggregate(Aggregate fn, const Expr* arg) const override;
  double now() const override { return rows_.now(); }

  std::size_t row() const { return row_; }
  std::size_t begin() const { return begin_; }
  std::size_t end() const { return end_; }

 private:
  // `fn` over the values valueOf(r) of the rows r in range (nullptr: Count(*)).
  template <class ValueOf>
  Value compute(Aggregate fn, ValueOf valueOf) const;

  ReportRows& rows_;
  std::size_t row_, begin_, end_;
  const Section* section_;
  int page_, pages_;
};

}  // namespace quorlin::engine
