// gateway/tokens.h: the gateway's secrets: bearer tokens of its clients and
// the download tokens of single requests.
//
// Only a token's SHA-256 is ever stored ([tokens] of quorlin.conf for bearer
// tokens, Gateway.sqlite for download tokens): a copy of either file lets
// no one in. Threads: every function is safe from any thread.
#pragma once

#include "config/config.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorlin::gateway {

// Lower-case hex SHA-256 of `token`.
std::string tokenSha256(std::string_view token);

// A new unguessable token (256 bits, base64url: safe in a header, a URL path
// and a query). Throws std::system_error when no random bytes come.
std::string newToken();

// Gives the client `name` a new bearer token that may name `databases`
// (short names of [databases], or "*"), with `right` when one is given
// (config::Right; none keeps a line's default, author): adds
// "name=sha256:HEX db1,db2" (then " right") to [tokens] of
// folder/quorlin.conf, keeping every other line of the file as it is (the
// file is made when missing; it is replaced as settings::SettingsFileWriter
// does, mode 0640 at most). Returns the token, which is stored nowhere.
// Throws std::runtime_error, the file unchanged, when `name` already has a
// token or is not made of letters, digits, "_", "." and "-", when a
// database name is not, or when the file cannot be read or written.
// (It also gives the client a callback secret, as setCallbackSecret does.)
std::string addClientToken(const std::string& folder, const std::string& name,
                           const std::vector<std::string>& databases,
                           std::optional<config::Right> right = std::nullopt);

// Takes the client `name`'s line out of [tokens] of folder/quorlin.conf
// (its token lets no one in from the gateway's next start), every other
// line kept, written as addClientToken writes. Throws std::runtime_error,
// the file unchanged, when no line of [tokens] names the client or the
// file cannot be read or written.
void removeClientToken(const std::string& folder, const std::string& name);

// Gives the client `name` a new secret for signing its callbacks
// (callbacks.h), replacing any it had: "name=HEX" (256 bits) in
// [callback_secrets] of folder/quorlin.conf, written as addClientToken
// writes. Unlike a token it is stored itself, not its hash, since each
// signature needs it: the file is the gateway's, mode 0640 at most. Returns
// the secret. Throws std::runtime_error, the file unchanged, for a name not
// made of letters, digits, "_", "." and "-", or a file that cannot be read
// or written. A running gateway uses it once restarted.
std::string setCallbackSecret(const std::string& folder, const std::string& name);

}  // namespace quorlin::gateway
