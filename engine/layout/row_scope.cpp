/*
 * Answers what an expression asks for while it is evaluated: a name, a box of a subreport, or an
 * aggregate over a range of rows. Names and aggregates can evaluate further expressions, which
 * come back here through a scope on the same rows. Aggregate results are kept in the ReportRows
 * that the scopes share, so a later scope asking for the same one finds it.
 */
#include "engine/layout/row_scope.h"

#include <type_traits>

namespace quorlin::engine {

ReportRows::ReportRows(const RowSet& rows, double now, RequestValues values)
    : rows_(rows), now_(now), values_(std::move(values)) {
  for (std::size_t i = 0; i < rows_.columns.size(); ++i) columns_.emplace(lowerAscii(rows_.columns[i]), i);
  // Where names differ only in letter case, emplace above kept the first column, and the exact
  // spellings follow it: with ID at 0 and id at 2, both names read column 0.
  for (const std::string& name : rows_.columns) spelled_.emplace(name, columns_.at(lowerAscii(name)));
}

std::optional<std::size_t> ReportRows::column(const std::string& name) const {
  if (auto it = spelled_.find(name); it != spelled_.end()) return it->second;
  auto it = columns_.find(lowerAscii(name));
  if (it == columns_.end()) return std::nullopt;
  return it->second;
}

Value RowScope::field(const std::string& name) const {
  // A column wins over a text box of the same name, so a box called Amount that shows [Amount]
  // reads the field and not itself. Without a current row the field is Null, not an error.
  if (auto c = rows_.column(name)) return row_ == kNoRow ? Value{} : rows_.cell(row_, *c);
  if (section_) {
    // Another text box of the same band, by name.
    static int depth = 0;
    for (const auto& c : section_->controls) {
      if (c.type != ControlType::TextBox || !sameName(c.name, name) || !c.expression) continue;
      // Depth counts the text boxes being evaluated inside one another: 21 may be open and the
      // next is refused, which ends a cycle before the stack does. A chain that long without a
      // cycle is refused as well.
      if (depth > 20) throw ExpressionError("The control '" + name + "' refers to itself.");
      ++depth;
      try {
        Value v = evaluate(*c.expression, *this);
        --depth;
        return v;
      } catch (...) {
        // The counter outlives this call, so a failure must lower it too, or later lookups would
        // start part of the way to the limit.
        --depth;
        throw;
      }
    }
  }
  // The request's P1 .. P10 come after the row's fields and the band's
  // text boxes, so a report that has a field of that name keeps reading it.
  if (auto p = requestValueIndex(name)) return requestValue(rows_.requestValues(), *p);
  throw ExpressionError("Unknown name [" + name + "].");
}

Value RowScope::member(const std::string& control, const std::string& box) const {
  const auto& totals = rows_.subreportTotals();
  const auto sub = totals.find(lowerAscii(control));
  if (sub == totals.end()) return Value{};
  const auto it = sub->second.find(lowerAscii(box));
  if (it == sub->second.end()) return Value{};
  if (!it->second) throw ExpressionError("[" + control + "].[Report].[" + box + "] failed in the subreport.");
  return *it->second;
}

Value RowScope::aggregate(Aggregate fn, const Expr* arg) const {
  // Over a column, a total is the same whichever control asks for it (a
  // group's sum and a running sum over it read the same cells), and the
  // cells are read without evaluating anything.
  if (arg && arg->kind == Expr::Kind::Field) {
    if (const auto column = rows_.column(arg->name)) {
      auto& cache = rows_.columnAggregateCache();
      const auto key = std::make_tuple(*column, static_cast<int>(fn), begin_, end_);
      if (auto it = cache.find(key); it != cache.end()) return it->second;
      Value result = compute(fn, [&](std::size_t r) { return rows_.cell(r, *column); });
      cache.emplace(key, result);
      return result;
    }
  }
  auto& cache = rows_.aggregateCache();
  // Keyed by the address of the expression, so the definition must outlive the cache. Count(*) has
  // a null address and shares one entry per range.
  const auto key = std::make_tuple(arg, static_cast<int>(fn), begin_, end_);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  Value result = arg ? compute(fn, [&](std::size_t r) {
    // Each row gets its own scope but keeps the whole range, so an aggregate nested in the
    // argument covers the same rows.
    return evaluate(*arg, RowScope(rows_, r, begin_, end_, section_, page_, pages_));
  })
                     : compute(fn, nullptr);
  cache.emplace(key, result);
  return result;
}

template <class ValueOf>
Value RowScope::compute(Aggregate fn, ValueOf valueOf) const {
  double sum = 0, count = 0;
  Value best;
  Value first, last;
  bool any = false;
  for (std::size_t r = begin_; r < end_; ++r) {
    if constexpr (std::is_null_pointer_v<ValueOf>) {
      ++count;
      continue;
    } else {
      Value v = valueOf(r);
      // Nulls are left out: over 4, Null, 8 Count gives 2, Sum 12 and Avg 6, while Count(*) above
      // gives 3.
      if (isNull(v)) continue;
      if (!any) first = v;
      last = v;
      ++count;
      if (fn == Aggregate::Sum || fn == Aggregate::Avg) {
        auto n = toNumber(v);
        if (!n) throw ExpressionError("Type mismatch in an aggregate.");
        sum += *n;
      }
      if ((fn == Aggregate::Min && (!any || compareValues(v, best) < 0)) ||
          (fn == Aggregate::Max && (!any || compareValues(v, best) > 0)))
        best = v;
      // Set last, because First, Min and Max above test it to recognise the first value that is
      // not Null.
      any = true;
    }
  }
  // With no values to work on, Count gives 0 and the others Null, which also keeps Avg from
  // dividing by zero.
  switch (fn) {
    case Aggregate::Count: return Value{count};
    case Aggregate::Sum: return any ? Value{sum} : Value{};
    case Aggregate::Avg: return any ? Value{sum / count} : Value{};
    case Aggregate::Min:
    case Aggregate::Max: return best;
    case Aggregate::First: return first;
    case Aggregate::Last: return last;
  }
  return Value{};
}

}  // namespace quorlin::engine
