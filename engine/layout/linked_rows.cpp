/*
 * Evaluates a control's link expressions against a band row, reads the rows that match them, and
 * orders sets of such values so that they can key a map. The values from masterValues go to
 * linkedRows as they are, paired with linkChildFields by position. linkedColumns checks a source
 * and its child fields up front, turning a failed read into a definition error that names the
 * control's place.
 */
#include "engine/layout/linked_rows.h"

#include <algorithm>
#include <cmath>
#include <variant>

namespace quorlin::engine {
namespace {

// Values of one kind by their content; of two kinds by the kinds' order.
struct SameKindLess {
  bool operator()(std::monostate, std::monostate) const { return false; }
  // A NaN (PostgreSQL has them) after every number: a map needs a strict order.
  bool operator()(double x, double y) const {
    // 5 against NaN is true, NaN against 5 false, and two NaNs are false both ways, so they count
    // as one key.
    return std::isnan(x) || std::isnan(y) ? !std::isnan(x) && std::isnan(y) : x < y;
  }
  bool operator()(const pages::DateValue& x, const pages::DateValue& y) const { return x.serial < y.serial; }
  // Compares the bytes pointed at, not the pointers, so equal contents held apart make the same
  // key.
  bool operator()(const pages::Bytes& x, const pages::Bytes& y) const { return *x.data < *y.data; }
  template <typename T>
  bool operator()(const T& x, const T& y) const { return x < y; }
  template <typename T, typename U>
  bool operator()(const T&, const U&) const { return false; }  // never reached: kinds differ
};
bool valueLess(const Value& x, const Value& y) {
  // The number 1 and the text "1" are therefore different keys, and the visit below only meets two
  // values of one kind.
  if (x.index() != y.index()) return x.index() < y.index();
  return std::visit(SameKindLess{}, x, y);
}

}  // namespace

std::vector<Value> masterValues(const Control& c, const Scope& scope) {
  std::vector<Value> masters;
  masters.reserve(c.linkMasters.size());
  for (const ExprPtr& e : c.linkMasters) {
    try {
      masters.push_back(evaluate(*e, scope));
    } catch (const ExpressionError&) {
      // A Null holds the failed master's place, so later values stay level with their child
      // fields.
      masters.emplace_back();  // matches no row
    }
  }
  return masters;
}

bool MasterValuesLess::operator()(const std::vector<Value>& a, const std::vector<Value>& b) const {
  // The first differing value decides: {1, Null} comes before {1, 2}, as Null is the first kind.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), valueLess);
}

RowSet linkedRows(RequesterDatabase& db, const std::string& source, const Control& c,
                  const std::vector<Value>& masters, std::size_t maxRows, const MeasuredColumns& measured) {
  return c.linkChildFields.empty() ? db.selectRows(source, "", maxRows, measured)
                                   : db.selectLinkedRows(source, c.linkChildFields, masters, maxRows, measured);
}

RowSet linkedColumns(RequesterDatabase& db, const std::string& report, const Control& c, const std::string& source,
                     const std::string& key, const std::string& of) {
  RowSet columns;
  try {
    columns = db.selectLinkedRows(source, c.linkChildFields, {});
  } catch (const DatabaseError& e) {
    throw DefinitionError("Report '" + report + "': " + c.place + "." + key + " cannot be read: " + e.what());
  }
  // Checked here by name: SQLite would read an unknown "Area" as a text.
  for (std::size_t k = 0; k < c.linkChildFields.size(); ++k)
    if (std::none_of(columns.columns.begin(), columns.columns.end(),
                     [&](const std::string& n) { return sameName(n, c.linkChildFields[k]); }))
      throw DefinitionError("Report '" + report + "': " + c.place + ".linkChildFields[" + std::to_string(k) +
                            "] names '" + c.linkChildFields[k] + "', which is not a column of " + of + ".");
  return columns;
}

}  // namespace quorlin::engine
