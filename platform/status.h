// platform/status.h: the status codes of the per-user stores.
//
// The registry calls return the registry contract's numeric codes, so a
// caller compares them with the names below; the settings store
// and the printers throw StoreError, which carries the same code.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace quorlin::platform {

using LONG = std::int32_t;

inline constexpr LONG ERROR_SUCCESS = 0;
inline constexpr LONG ERROR_FILE_NOT_FOUND = 2;
inline constexpr LONG ERROR_ACCESS_DENIED = 5;
inline constexpr LONG ERROR_INVALID_HANDLE = 6;
inline constexpr LONG ERROR_OUTOFMEMORY = 14;
inline constexpr LONG ERROR_WRITE_FAULT = 29;
inline constexpr LONG ERROR_READ_FAULT = 30;
inline constexpr LONG ERROR_INVALID_PARAMETER = 87;
inline constexpr LONG ERROR_DISK_FULL = 112;
inline constexpr LONG ERROR_BAD_PATHNAME = 161;
inline constexpr LONG ERROR_MORE_DATA = 234;
inline constexpr LONG ERROR_BADDB = 1009;
inline constexpr LONG ERROR_KEY_DELETED = 1018;

// The system's text for a status code, e.g. "Access is denied." for 5;
// "Unknown status N." for codes not listed above.
std::string describeStatus(LONG status);

// A failure of a store: code() is one of the codes above, what() says which
// file or name failed and why.
class StoreError : public std::runtime_error {
 public:
  StoreError(LONG code, const std::string& what) : std::runtime_error(what), code_(code) {}
  LONG code() const noexcept { return code_; }

 private:
  LONG code_;
};

}  // namespace quorlin::platform
