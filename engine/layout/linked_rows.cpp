#include "engine/layout/linked_rows.h"

#include <algorithm>

namespace quorlin::engine {

std::vector<Value> masterValues(const Control& c, const Scope& scope) {
  std::vector<Value> masters;
  masters.reserve(c.linkMasters.size());
  for (const ExprPtr& e : c.linkMasters) {
    try {
      masters.push_back(evaluate(*e, scope));
    } catch (const ExpressionError&) {
      masters.emplace_back();  // matches no row
    }
  }
  return masters;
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
