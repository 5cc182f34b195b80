/*
 * Gets a report's rows ready to print: one walk visits the expressions with their section and a
 * phrase that names each, the name check uses that walk to refuse unknown names, and ordering
 * sorts and groups the rows. The check belongs before ordering, because ordering turns a failing
 * sort expression into Null and would hide a misspelled field. Ordering reads the rows while they
 * are still in source order, then switches them to print order.
 */
#include "engine/layout/prepare.h"

#include <vector>

#include "engine/limits/limits.h"

namespace quorlin::engine {

void forEachExpression(const ReportDefinition& def, const ExpressionVisitor& fn) {
  for (std::size_t g = 0; g < def.groups.size(); ++g) {
    // The null section keeps the name check from accepting text boxes here: rows are sorted before
    // a band is there to lend any.
    fn(*def.groups[g].expression, nullptr, "grouping level " + std::to_string(g + 1));
    if (def.groups[g].bookmark)
      fn(*def.groups[g].bookmark, &def.groups[g].header, "the bookmark of grouping level " + std::to_string(g + 1));
  }
  for (const Section* s : allSections(def))
    for (const auto& c : s->controls) {
      // Each expression by its place in the document, as the definition's
      // own checks name it, and by the control's name where it has one.
      const std::string named = c.name.empty() ? std::string() : " (the control '" + c.name + "')";
      if (c.expression) fn(*c.expression, s, c.place + ".controlSource" + named);
      if (c.hyperlinkExpression) fn(*c.hyperlinkExpression, s, c.place + ".hyperlink" + named);
      if (c.visibleWhen) fn(*c.visibleWhen, s, c.place + ".visible" + named);
      // A link's master fields are the row's fields, never the band's text boxes.
      for (std::size_t k = 0; k < c.linkMasters.size(); ++k)
        fn(*c.linkMasters[k], nullptr, c.place + ".linkMasterFields[" + std::to_string(k) + "]");
      for (std::size_t k = 0; k < c.conditions.size(); ++k)
        fn(*c.conditions[k].expression, s, c.place + ".conditions[" + std::to_string(k) + "].when" + named);
    }
}

void validateNames(const ReportDefinition& def, const ReportRows& rows) {
  forEachExpression(def, [&](const Expr& e, const Section* section, const std::string& where) {
    std::vector<std::string> names;
    collectFields(e, names);
    for (const auto& n : names) {
      // These are the places RowScope::field looks in, so a source of names added there has to be
      // added here too.
      if (rows.column(n) || requestValueIndex(n)) continue;
      bool control = false;
      if (section)
        for (const auto& c : section->controls) control = control || (c.type == ControlType::TextBox && sameName(c.name, n));
      if (!control)
        throw DefinitionError("Report '" + def.name + "': " + where + " refers to [" + n +
                              "], which is not a field of its record source '" + def.recordSource + "'.");
    }
    std::vector<std::pair<std::string, std::string>> members;
    collectMembers(e, members);
    for (const auto& [control, box] : members) {
      bool found = false;
      // The subreport control may sit in another section than the expression, unlike a text box,
      // so the search covers the whole report.
      for (const Section* s : allSections(def))
        for (const auto& c : s->controls) found = found || (c.type == ControlType::Subreport && sameName(c.name, control));
      if (!found)
        throw DefinitionError("Report '" + def.name + "': " + where + " refers to [" + control + "].[Report].[" + box +
                              "], but the report has no subreport control named '" + control + "'.");
    }
  });
}

Grouping orderRows(const ReportDefinition& def, ReportRows& rows, const RowStore& source) {
  const std::size_t n = rows.size(), levels = def.groups.size();
  if (levels == 0) return Grouping{n, {}};
  SortedRows sorted = sortRows(
      def.groups, n,
      [&](std::size_t r, std::vector<Value>& keys) {
        // Stands outside the try below, so a passed limit ends the sort instead of becoming a Null
        // key.
        limits::checkpoint();
        for (std::size_t g = 0; g < levels; ++g) {
          try {
            // Position r still means source row r, because setPrinted has not run yet, and the
            // second callback copies source[r] by the same number. Sorting one ReportRows twice
            // would pair the keys of one row with the cells of another.
            keys[g] = evaluate(*def.groups[g].expression, RowScope(rows, r, 0, n, nullptr));
          } catch (const ExpressionError&) {
            keys[g] = Value{};
          }
        }
      },
      [&](std::size_t r, std::vector<Value>& row) { row = source[r]; });
  rows.setPrinted(std::move(sorted.rows));
  return std::move(sorted.grouping);
}

}  // namespace quorlin::engine
