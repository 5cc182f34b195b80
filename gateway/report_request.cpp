#include "gateway/report_request.h"

#include <nlohmann/json.hpp>

#include "engine/formats/formats.h"

namespace quorlin::gateway {
namespace {

using nlohmann::json;

// The server splits a request's query fields into at most this many items.
constexpr std::size_t kMostQueries = 100;

struct Refusal {
  std::string text;
};

std::string text(const json& object, const char* key, const std::string& where = "") {
  const json& v = object.at(key);
  if (!v.is_string()) throw Refusal{"The field '" + where + key + "' must be a text."};
  return v.get<std::string>();
}

std::string nonEmptyText(const json& object, const char* key, const std::string& where = "") {
  std::string t = text(object, key, where);
  if (t.empty()) throw Refusal{"The field '" + where + key + "' must not be empty."};
  return t;
}

void onlyKnownFields(const json& object, std::initializer_list<const char*> known, const std::string& where) {
  for (const auto& [key, value] : object.items()) {
    bool ok = false;
    for (const char* k : known) ok = ok || key == k;
    if (!ok) throw Refusal{"Unknown field '" + where + key + "'."};
  }
}

std::string knownCodes() {
  std::string list;
  for (const formats::ReportFormat& f : formats::kFormats) list += (list.empty() ? "" : ", ") + std::string(f.code);
  return list;
}

ReportRequest parse(std::string_view body, const std::string& delimiter) {
  json doc;
  try {
    doc = json::parse(body);
  } catch (const json::parse_error& e) {
    // Bytes that are not UTF-8 are among what the parser refuses.
    throw Refusal{std::string("The body is not JSON in UTF-8: ") + e.what()};
  } catch (const json::out_of_range& e) {
    throw Refusal{std::string("The body holds a number out of range: ") + e.what()};
  }
  if (!doc.is_object()) throw Refusal{"The body must be a JSON object."};
  onlyKnownFields(doc, {"report", "database", "format", "queries", "where", "values", "waitSeconds", "wait"}, "");
  for (const char* required : {"report", "database"})
    if (!doc.contains(required)) throw Refusal{std::string("The field '") + required + "' is missing."};

  ReportRequest r;
  r.report = nonEmptyText(doc, "report");
  r.database = nonEmptyText(doc, "database");
  if (doc.contains("format")) {
    r.format = text(doc, "format");
    if (!formats::byCode(r.format))
      throw Refusal{"The format '" + r.format + "' is not one of " + knownCodes() + "."};
  }

  bool anyText = false;
  if (doc.contains("queries")) {
    const json& queries = doc["queries"];
    if (!queries.is_array()) throw Refusal{"The field 'queries' must be a list."};
    // With no delimiter the server cannot tell two queries apart.
    const std::size_t most = delimiter.empty() ? 1 : kMostQueries;
    if (queries.size() > most) throw Refusal{"At most " + std::to_string(most) + " queries may be named."};
    std::size_t withText = 0;
    for (std::size_t i = 0; i < queries.size(); ++i) {
      const std::string where = "queries[" + std::to_string(i) + "].";
      const json& q = queries[i];
      if (!q.is_object()) throw Refusal{"Each entry of 'queries' must be an object with a name and a text."};
      onlyKnownFields(q, {"name", "text"}, where);
      if (!q.contains("name")) throw Refusal{"The field '" + where + "name' is missing."};
      const std::string name = nonEmptyText(q, "name", where);
      if (!delimiter.empty() && name.find(delimiter) != std::string::npos)
        throw Refusal{"The query name '" + name + "' holds the server's query delimiter '" + delimiter + "'."};
      r.queryName += (i ? delimiter : "") + name;
      if (q.contains("text")) {
        const std::string t = text(q, "text", where);
        if (!delimiter.empty() && t.find(delimiter) != std::string::npos)
          throw Refusal{"The text of query '" + name + "' holds the server's query delimiter '" + delimiter + "'."};
        r.queryText += (withText++ ? delimiter : "") + t;
      }
    }
    if (withText != 0 && withText != queries.size())
      throw Refusal{"Either every entry of 'queries' has a text or none has."};
    anyText = withText != 0;
  }
  if (doc.contains("where")) {
    // The queue carries a filter in place of query texts, as "WHERE ...".
    if (anyText) throw Refusal{"A filter ('where') and query texts cannot go together."};
    const std::string where = text(doc, "where");
    if (!where.empty()) r.queryText = "WHERE " + where;
  }

  if (doc.contains("values")) {
    const json& values = doc["values"];
    if (!values.is_array()) throw Refusal{"The field 'values' must be a list of texts."};
    if (values.size() > r.values.size()) throw Refusal{"At most 10 values (P1 to P10) may be given."};
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (!values[i].is_string()) throw Refusal{"Each of 'values' must be a text."};
      r.values[i] = values[i].get<std::string>();
    }
  }
  if (doc.contains("waitSeconds")) {
    const json& w = doc["waitSeconds"];
    if (!w.is_number() || w.get<double>() <= 0)
      throw Refusal{"The field 'waitSeconds' must be a number of seconds above 0."};
    r.waitSeconds = w.get<double>();
  }
  if (doc.contains("wait")) {
    if (!doc["wait"].is_boolean()) throw Refusal{"The field 'wait' must be true or false."};
    r.wait = doc["wait"].get<bool>();
  }
  return r;
}

}  // namespace

std::variant<ReportRequest, std::string> parseReportRequest(std::string_view body, const std::string& queryDelimiter) {
  try {
    return parse(body, queryDelimiter);
  } catch (const Refusal& r) {
    return r.text;
  }
}

}  // namespace quorlin::gateway
