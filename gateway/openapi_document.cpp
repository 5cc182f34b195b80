/*
 * Fills the embedded OpenAPI JSON with the codes and media types of the formats table, once, and
 * keeps the serialized text for later calls.
 */
#include <set>

#include <nlohmann/json.hpp>

#include "engine/formats/formats.h"
#include "gateway/openapi.h"

namespace quorlin::gateway {

const std::string& openApiDocument() {
  static const std::string served = [] {
    nlohmann::ordered_json doc = nlohmann::ordered_json::parse(kOpenApiDocument);
    nlohmann::ordered_json codes = nlohmann::ordered_json::array();
    std::string listed;
    // A set, so formats that share a media type give one entry.
    std::set<std::string> types;
    for (const formats::ReportFormat& f : formats::kFormats) {
      codes.push_back(std::string(f.code));
      listed += (listed.empty() ? "" : ", ") + std::string(f.code);
      types.insert(std::string(f.mimeType));
    }
    auto& format = doc["components"]["schemas"]["Format"];
    format["enum"] = codes;
    format["description"] = "A format code of the queue, compared exactly: " + listed + ".";
    nlohmann::ordered_json content = nlohmann::ordered_json::object();
    for (const std::string& type : types) content[type] = {{"schema", {{"type", "string"}}}};
    // On a mutable document operator[] creates a missing key, so a path renamed in the JSON but
    // not here would gain a stray entry instead of an error.
    auto& file = doc["paths"]["/v1/files/{token}"]["get"]["responses"];
    file["200"]["content"] = content;
    file["206"]["content"] = content;
    return doc.dump(2);
  }();
  return served;
}

}  // namespace quorlin::gateway
