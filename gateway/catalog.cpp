/*
 * Builds the JSON catalog of a database's reports by parsing each stored definition and gathering
 * what it and its subreports read. reportCatalog() opens the database once, then for each name
 * fills a fresh Reads through Catalog::collect(), which calls itself for each subreport. The
 * gathered indexes and descriptions are joined only at the end, so a value may be used in one
 * definition and described in another.
 */
#include "gateway/catalog.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <set>

#include "engine/data/requester_db.h"
#include "engine/pictures/pictures.h"
#include "engine/report/definition.h"
#include "engine/report/characters.h"

namespace quorlin::gateway {
namespace {

using nlohmann::json;

// What one report reads, its subreports' included.
struct Reads {
  std::vector<std::string> queries;
  // Zero-based indexes, kept sorted as numbers, so P2 is listed before P10.
  std::set<std::size_t> values;
  std::vector<engine::Parameter> parameters;
};

class Catalog {
 public:
  explicit Catalog(const std::string& path)
      : db_(path, engine::DatabaseAccess::ReadOnly), pictures_(pictures::databaseFolder(path)) {}

  std::vector<std::string> names() { return db_.reportNames(); }

  // The definition of `name` as the engine reads it; throws DefinitionError.
  std::optional<engine::ReportDefinition> definition(const std::string& name) {
    const auto text = db_.reportDefinition(name);
    if (!text) return std::nullopt;
    return engine::parseDefinition(*text, pictures_);
  }

  // Adds what `def` reads to `reads`; `seen` keeps a subreport that prints
  // itself from being walked for ever.
  void collect(const engine::ReportDefinition& def, Reads& reads, std::set<std::string>& seen) {
    addQuery(def.recordSource, reads);
    for (std::size_t i : engine::requestValuesUsed(def)) reads.values.insert(i);
    for (const engine::Parameter& p : def.parameters) {
      // A described value is listed even if nothing in the definition uses it.
      reads.values.insert(p.index);
      // The first description of an index wins. A definition's own parameters are added before its
      // subreports are walked, so the outer report's caption and kind go before a subreport's.
      if (std::none_of(reads.parameters.begin(), reads.parameters.end(),
                       [&](const engine::Parameter& q) { return q.index == p.index; }))
        reads.parameters.push_back(p);
    }
    for (const engine::Section* section : engine::allSections(def))
      for (const engine::Control& c : section->controls) {
        if (c.type == engine::ControlType::Chart) addQuery(c.rowSource, reads);
        if (c.type != engine::ControlType::Subreport || c.report.empty()) continue;
        // The name is marked before the descent, which ends cycles and also walks a subreport
        // printed by several controls just once.
        if (!seen.insert(engine::chars::folded(c.report)).second) continue;
        if (const auto sub = definition(c.report)) collect(*sub, reads, seen);
      }
  }

 private:
  // A record or row source that is a saved query (not a table, not a SELECT).
  void addQuery(const std::string& source, Reads& reads) {
    if (source.empty()) return;
    const auto view = db_.findView(source);
    // Compares the name findView() returned, not the source text, and keeps the queries in the
    // order first met.
    if (view && std::find(reads.queries.begin(), reads.queries.end(), *view) == reads.queries.end())
      reads.queries.push_back(*view);
  }

  engine::RequesterDatabase db_;
  std::string pictures_;
};

}  // namespace

json reportCatalog(const std::string& databasePath, std::vector<std::string>& unreadable) {
  Catalog catalog(databasePath);
  json reports = json::array();
  for (const std::string& name : catalog.names()) {
    std::optional<engine::ReportDefinition> def;
    try {
      def = catalog.definition(name);
    } catch (const engine::DefinitionError& e) {
      // The reason is noted and the loop goes on, so the other reports are still listed.
      unreadable.push_back(name + ": " + e.what());
      continue;
    }
    if (!def) continue;
    Reads reads;
    // Starts with the report's own name, so a subreport that leads back to it is not walked again.
    std::set<std::string> seen = {engine::chars::folded(def->name)};
    catalog.collect(*def, reads, seen);
    json values = json::array();
    for (std::size_t i : reads.values) {
      const auto described = std::find_if(reads.parameters.begin(), reads.parameters.end(),
                                          [&](const engine::Parameter& p) { return p.index == i; });
      // Index 0 is "P1" and index 9 is "P10".
      const std::string valueName = "P" + std::to_string(i + 1);
      // A value without a description gets its own name as caption and the kind Text; "described"
      // tells this fallback from a real description.
      values.push_back({{"name", valueName},
                        {"caption", described != reads.parameters.end() ? described->caption : valueName},
                        {"kind", engine::parameterKindName(described != reads.parameters.end()
                                                               ? described->kind
                                                               : engine::ParameterKind::Text)},
                        {"described", described != reads.parameters.end()}});
    }
    reports.push_back({{"name", name}, {"title", def->caption}, {"queries", reads.queries}, {"values", values}});
  }
  return {{"reports", reports}};
}

}  // namespace quorlin::gateway
