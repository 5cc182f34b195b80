// platform/random.h: unguessable texts for names and secrets.
//
// Every random text Quorlin hands out (download tokens, bearer tokens, the
// random part of unique report file names) is made here from the kernel's
// random source, so none of them comes from a seeded generator.
//
// Threads: safe from any thread. Failures: throws std::system_error when the
// kernel gives no random bytes (it blocks only until the pool is first
// seeded, early at boot).
#pragma once

#include <cstddef>
#include <string>

namespace quorlin::platform {

// `bytes` random bytes (getrandom).
std::string randomBytes(std::size_t bytes);

// `bytes` random bytes as lower-case hex: 2 * bytes characters [0-9a-f].
std::string randomHex(std::size_t bytes);

// `bytes` random bytes in base64url without padding: characters
// [A-Za-z0-9_-], safe in a URL path, a query and a file name.
std::string randomUrlToken(std::size_t bytes);

}  // namespace quorlin::platform
