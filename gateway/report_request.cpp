#include "gateway/report_request.h"

#include <nlohmann/json.hpp>

#include "engine/formats/formats.h"
#include "queuedb/queue_request.h"

namespace quorlin::gateway {
namespace {

using nlohmann::json;

// The server splits a request's query fields into at most this many items.
constexpr std::size_t kMostQueries = 100;

struct Refusal {
  std::string text;
};

// `where` is the prefix that locates the field in messages, such as "queries[2].". Call this only
// once the key is known to exist: at() throws the JSON library's own exception for a missing key,
// which parseReportRequest() does not catch.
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

// Why a filter's condition would not survive the parentheses the server
// puts around it ("" when it would): an unclosed quote or bracket, or a
// parenthesis without its partner, would otherwise be reported by the
// database against text the caller never wrote.
std::string unbalanced(std::string_view condition) {
  int depth = 0;
  for (std::size_t i = 0; i < condition.size(); ++i) {
    const char c = condition[i];
    if (c == '\'' || c == '"' || c == '[') {
      const char close = c == '[' ? ']' : c;
      std::size_t end = i + 1;
      for (; end < condition.size(); ++end) {
        if (condition[end] != close) continue;
        // A quote inside a text is written twice.
        if (close != ']' && end + 1 < condition.size() && condition[end + 1] == close) {
          ++end;
          continue;
        }
        break;
      }
      if (end >= condition.size())
        return std::string("opens ") + (c == '[' ? "a bracket ([)" : c == '"' ? "a double quote (\")" : "a quote (')") +
               " at character " + std::to_string(i + 1) + " that it does not close";
      i = end;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && --depth < 0) {
      return "has a ')' at character " + std::to_string(i + 1) + " that closes nothing";
    }
  }
  return depth > 0 ? "opens " + std::to_string(depth) + " '(' that it does not close" : "";
}

ReportRequest parse(std::string_view body, const std::string& delimiter) {
  json doc;
  try {
    doc = json::parse(body);
  } catch (const json::parse_error& e) {
    // Bytes that are not UTF-8 are among what the parser refuses. The
    // parser's own text names its exception classes; the place is enough.
    throw Refusal{e.byte > body.size()
                      ? "The body is not JSON in UTF-8: it ends before its JSON does, after byte " +
                            std::to_string(body.size()) + "."
                      : "The body is not JSON in UTF-8: it goes wrong at byte " + std::to_string(e.byte) + "."};
  } catch (const json::out_of_range&) {
    throw Refusal{"The body holds a number out of range: larger than any number JSON can carry."};
  }
  if (!doc.is_object()) throw Refusal{"The body must be a JSON object."};
  onlyKnownFields(doc, {"report", "database", "format", "queries", "where", "values", "waitSeconds", "wait", "callbackUrl"}, "");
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

  // The rows of one query are what such a format writes: without one, the
  // server would look for a query of no name.
  const formats::ReportFormat* format = formats::byCode(r.format);
  if (formats::isRawRows(format->writer) && (!doc.contains("queries") || !doc["queries"].is_array() || doc["queries"].empty()))
    throw Refusal{"The format '" + r.format + "' writes the rows of one saved query: name it in 'queries'."};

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
    // With or without the word WHERE, as everywhere else a filter is written.
    const std::string where = queuedb::filterCondition(text(doc, "where"));
    if (const std::string why = unbalanced(where); !why.empty()) throw Refusal{"The field 'where' " + why + "."};
    if (where.find_first_not_of(" \t\r\n") != std::string::npos) r.queryText = "WHERE " + where;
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
  if (doc.contains("callbackUrl")) {
    if (!doc["callbackUrl"].is_string()) throw Refusal{"The field 'callbackUrl' must be a text (an http or https URL)."};
    r.callbackUrl = doc["callbackUrl"].get<std::string>();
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
