// gateway/openapi.h: the gateway's OpenAPI document (openapi.json beside
// this file), built into the program and served as GET /v1/openapi.json.
#pragma once

#include <string>
#include <string_view>

namespace quorlin::gateway {

// openapi.json as it stands in the source.
extern const std::string_view kOpenApiDocument;

// The document as served: openapi.json with what the formats table
// (engine/formats/formats.h) states filled in, so that it is stated once:
// the format codes a request may name, and the media types a download is
// sent as. Made at first use; safe from any thread.
const std::string& openApiDocument();

}  // namespace quorlin::gateway
