/*
 * Checks a text as a link and writes it as an ASCII address: linkTarget trims it, lower-cases the
 * scheme before the first colon, tests the rest by that scheme's rule, then copies it byte by
 * byte, encoding what keepsAsIs rejects.
 */
#include "engine/report/hyperlink.h"

#include <cctype>
#include <cstring>

namespace quorlin::engine {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// RFC 3986's unreserved and reserved characters, and '%' as already encoded.
bool keepsAsIs(unsigned char c) {
  const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  // strchr also matches the terminating zero of its list, so without the c != 0 test a NUL byte
  // would pass unencoded.
  return alnum || (c != 0 && std::strchr("-._~:/?#[]@!$&'()*+,;=%", c) != nullptr);
}

}  // namespace

std::optional<std::string> linkTarget(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string scheme;
  for (char c : text.substr(0, colon)) scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  const std::string_view rest = text.substr(colon + 1);
  if (scheme == "http" || scheme == "https") {
    // "//" and a host: "http:page.html" or "http:///x" lead nowhere.
    if (rest.size() < 3 || rest.substr(0, 2) != "//" || rest[2] == '/' || rest[2] == '?' || rest[2] == '#')
      return std::nullopt;
  } else if (scheme == "mailto") {
    if (rest.empty()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  std::string out = scheme + ":";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : rest) {
    const auto c = static_cast<unsigned char>(ch);
    if (keepsAsIs(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace quorlin::engine
