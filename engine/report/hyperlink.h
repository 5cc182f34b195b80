// engine/report/hyperlink.h: which texts a report may print as links.
//
// A text box's or label's "hyperlink" gives the address its text links to.
// Only web and mail addresses become links: any other scheme (javascript:,
// file:, data:) could run or open something on the reader's machine, so its
// text prints plain. The definition reader refuses a fixed address of another
// scheme at import; layout warns of a computed one as it prints.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorlin::engine {

// `text` (surrounding blanks ignored) as the address writers put into their
// links, or nothing when it is not an http, https (with a host) or mailto
// address. The address comes back in ASCII: bytes outside RFC 3986's
// characters (spaces, quotes, backslashes, braces, non-ASCII UTF-8) are
// percent-encoded, so it needs no further quoting in any format's link
// syntax beyond that format's usual escaping. Pure: safe on any thread.
std::optional<std::string> linkTarget(std::string_view text);

}  // namespace quorlin::engine
