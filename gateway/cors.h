// gateway/cors.h: which other sites' pages may call the gateway from a
// browser ([http] cors_origins), and the headers that tell the browser so.
//
// Only origins listed exactly (scheme://host[:port]) are answered with CORS
// headers; any other origin gets none, so its page cannot read an answer.
// The bearer token is still what lets a caller in: CORS only lets a listed
// site's page carry it. Pure: no sockets, no files; any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace quorlin::gateway {

// The headers for an answer to a request from `origin` ("" when it sent
// no Origin header), given the listed origins: empty when the origin is not
// listed. `preflight` adds what an OPTIONS preflight is answered with (the
// methods, the request headers a page may send, how long to keep it).
std::vector<std::pair<std::string, std::string>> corsHeaders(const std::vector<std::string>& allowed,
                                                             const std::string& origin, bool preflight);

// Whether `origin` is one of `allowed`, compared as browsers send it
// (scheme and host in any case, the path never present).
bool originAllowed(const std::vector<std::string>& allowed, const std::string& origin);

}  // namespace quorlin::gateway
