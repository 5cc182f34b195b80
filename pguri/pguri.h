// pguri/pguri.h: PostgreSQL connection URIs as texts: telling one from a
// file path, and showing one without its password.
//
// Pure text functions, with no libpq and no Qt, so that the client library
// can show a queue's requester databases without linking the PostgreSQL
// layer; pgsql/ offers the same functions under its own namespace.
#pragma once

#include <string>
#include <string_view>

namespace quorlin::pguri {

// True for a text that names a PostgreSQL database rather than a file:
// "postgresql://..." or "postgres://...".
bool isUri(std::string_view text);

// The URI with any password (in the user part or a "password=" parameter)
// replaced by "***", for logs, messages and status pages; a text without
// "://" comes back as it stands.
std::string redactedUri(std::string_view uri);

// `message` (a text about the connection to `uri`) with `uri` itself shown
// redacted and every password of `uri`, as written or percent-decoded, as
// "***": for messages that quote parts of the URI, as libpq's do.
std::string withoutPasswords(std::string_view message, std::string_view uri);

}  // namespace quorlin::pguri
