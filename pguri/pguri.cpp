#include "pguri/pguri.h"

#include <cctype>
#include <utility>
#include <vector>

namespace quorlin::pguri {
namespace {

// Where the passwords stand in a URI, as (offset, length), in order: the one
// of the user part (user:password@host) and every "password=" parameter.
std::vector<std::pair<std::size_t, std::size_t>> passwordSpans(std::string_view text) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  const auto scheme = text.find("://");
  if (scheme == std::string_view::npos) return spans;
  const auto authorityStart = scheme + 3;
  const auto authorityEnd = text.find_first_of("/?", authorityStart);
  const auto at = text.rfind('@', authorityEnd == std::string_view::npos ? text.size() : authorityEnd);
  if (at != std::string_view::npos && at >= authorityStart) {
    const auto colon = text.find(':', authorityStart);
    if (colon != std::string_view::npos && colon < at) spans.emplace_back(colon + 1, at - colon - 1);
  }
  // A password may also stand in the query part: ...?password=secret&...
  for (std::size_t pos = text.find("password="); pos != std::string_view::npos;
       pos = text.find("password=", pos + 1)) {
    if (pos > 0 && text[pos - 1] != '?' && text[pos - 1] != '&') continue;
    // Inside the user part's password it is part of that password.
    if (!spans.empty() && pos < spans.back().first + spans.back().second) continue;
    const auto valueStart = pos + 9;
    const auto valueEnd = text.find('&', valueStart);
    spans.emplace_back(valueStart, (valueEnd == std::string_view::npos ? text.size() : valueEnd) - valueStart);
  }
  return spans;
}

// `text` with %XX sequences decoded, as libpq reads URI parts.
std::string percentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

void replaceAll(std::string& text, const std::string& secret, const std::string& by) {
  if (secret.empty() || secret == by) return;
  for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + by.size()))
    text.replace(at, secret.size(), by);
}

}  // namespace

bool isUri(std::string_view text) {
  return text.starts_with("postgresql://") || text.starts_with("postgres://");
}

std::string redactedUri(std::string_view uri) {
  std::string text(uri);
  const auto spans = passwordSpans(uri);
  // From the end, so that earlier offsets stay valid.
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) text.replace(it->first, it->second, "***");
  return text;
}

std::string withoutPasswords(std::string_view message, std::string_view uri) {
  std::string text(message);
  replaceAll(text, std::string(uri), redactedUri(uri));
  for (const auto& [offset, length] : passwordSpans(uri)) {
    const std::string_view raw = uri.substr(offset, length);
    replaceAll(text, std::string(raw), "***");
    replaceAll(text, percentDecoded(raw), "***");
  }
  return text;
}

}  // namespace quorlin::pguri
