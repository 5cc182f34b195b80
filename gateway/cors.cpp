/*
 * Matches a request's Origin against the allowed list, ignoring case, and builds the CORS headers
 * for a preflight or an actual answer.
 */
#include "gateway/cors.h"

#include <algorithm>
#include <cctype>

namespace quorlin::gateway {
namespace {

std::string lowered(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

bool originAllowed(const std::vector<std::string>& allowed, const std::string& origin) {
  // Browsers send "null" for origins they will not name, such as sandboxed frames, so it
  // identifies no site and is refused even when listed.
  if (origin.empty() || origin == "null") return false;
  const std::string o = lowered(origin);
  return std::any_of(allowed.begin(), allowed.end(), [&](const std::string& a) { return lowered(a) == o; });
}

std::vector<std::pair<std::string, std::string>> corsHeaders(const std::vector<std::string>& allowed,
                                                             const std::string& origin, bool preflight) {
  // Without these headers the browser keeps the answer from the page's script.
  if (!originAllowed(allowed, origin)) return {};
  // The one matching origin is echoed, so Vary tells caches not to reuse the answer for another.
  std::vector<std::pair<std::string, std::string>> h = {{"Access-Control-Allow-Origin", origin}, {"Vary", "Origin"}};
  if (preflight) {
    h.emplace_back("Access-Control-Allow-Methods", "GET, HEAD, POST, DELETE");
    h.emplace_back("Access-Control-Allow-Headers", "Authorization, Content-Type, Range, If-None-Match");
    h.emplace_back("Access-Control-Max-Age", "600");
  } else {
    // What a page's script may read beyond the plain headers.
    h.emplace_back("Access-Control-Expose-Headers",
                   "Location, Retry-After, ETag, Content-Disposition, Content-Range, Accept-Ranges");
  }
  return h;
}

}  // namespace quorlin::gateway
