/*
 * Recognises PostgreSQL URIs by their prefix and masks passwords in them by plain text search,
 * without parsing or validating the URI.
 */
#include "pguri/pguri.h"

namespace quorlin::pguri {

bool isUri(std::string_view text) {
  return text.starts_with("postgresql://") || text.starts_with("postgres://");
}

std::string redactedUri(std::string_view uri) {
  std::string text(uri);
  const auto scheme = text.find("://");
  if (scheme == std::string::npos) return text;
  const auto authorityStart = scheme + 3;
  const auto authorityEnd = text.find_first_of("/?", authorityStart);
  const auto at = text.rfind('@', authorityEnd == std::string::npos ? text.size() : authorityEnd);
  if (at != std::string::npos && at >= authorityStart) {
    const auto colon = text.find(':', authorityStart);
    // A colon after the "@" introduces a port and is left alone.
    if (colon != std::string::npos && colon < at) text.replace(colon + 1, at - colon - 1, "***");
  }
  // A password may also stand in the query part: ...?password=secret&...
  for (std::size_t pos = text.find("password="); pos != std::string::npos;
       pos = text.find("password=", pos + 1)) {
    if (pos > 0 && text[pos - 1] != '?' && text[pos - 1] != '&') continue;
    const auto valueStart = pos + 9;
    const auto valueEnd = text.find('&', valueStart);
    text.replace(valueStart, (valueEnd == std::string::npos ? text.size() : valueEnd) - valueStart,
                 "***");
  }
  return text;
}

}  // namespace quorlin::pguri
