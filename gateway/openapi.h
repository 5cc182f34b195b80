// gateway/openapi.h: the gateway's OpenAPI document (openapi.json beside
// this file), built into the program and served as GET /v1/openapi.json.
#pragma once

#include <string_view>

namespace quorlin::gateway {

extern const std::string_view kOpenApiDocument;

}  // namespace quorlin::gateway
