// platform/registry.h: the per-user registry store (HKEY_CURRENT_USER).
//
// Programs that tell a PDF printer driver where to write use the registry's
// contract: a key is opened, never created, by RegOpenKeyExA; values are
// REG_SZ strings whose data is the text and one NUL; every call returns a
// status (ERROR_SUCCESS or one of the codes in status.h); every opened key is closed. Keys
// are created only by RegCreateKeyA, as an installer does. Key and value
// names compare without regard to ASCII letter case.
//
// The store is the file registry.ini in configFolder() (see ini_file.h), one
// [section] per key, e.g. [Software\Adobe\Acrobat PDFWriter]. Texts are
// stored byte for byte (UTF-8, with no code page conversion). All functions are thread-safe and never throw.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/status.h"

namespace quorlin::platform {

using DWORD = std::uint32_t;
using BYTE = unsigned char;
using REGSAM = std::uint32_t;
// An open key. 0 is never a valid handle.
using HKEY = std::uintptr_t;

inline constexpr HKEY HKEY_CURRENT_USER = 0x80000001;

inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

inline constexpr DWORD REG_SZ = 1;

// The store's file.
std::filesystem::path registryFile();

// Opens hKey\lpSubKey (hKey is HKEY_CURRENT_USER or an open key; a null or
// empty lpSubKey opens hKey itself again) with the rights in samDesired.
// Sets *phkResult to the new handle, or to 0 on failure. Returns
// ERROR_FILE_NOT_FOUND when the key does not exist (nothing is created),
// ERROR_INVALID_HANDLE for an hKey that is not open, ERROR_INVALID_PARAMETER
// for ulOptions other than 0 or a null phkResult, ERROR_BAD_PATHNAME for an
// empty name between backslashes, or the code of a store that cannot be read.
LONG RegOpenKeyExA(HKEY hKey, const char* lpSubKey, DWORD ulOptions, REGSAM samDesired,
                   HKEY* phkResult);

// Opens hKey\lpSubKey with KEY_ALL_ACCESS, creating it and every missing key
// above it. Same codes as RegOpenKeyExA, plus those of a failed write.
LONG RegCreateKeyA(HKEY hKey, const char* lpSubKey, HKEY* phkResult);

// Writes one value into an open key. dwType must be REG_SZ and Reserved 0;
// the stored text is lpData up to its first NUL or cbData bytes, whichever
// comes first (callers pass text + NUL and count the NUL). A null or empty
// name is the key's default value. ERROR_INVALID_HANDLE for 0 or a closed
// handle; ERROR_ACCESS_DENIED without KEY_SET_VALUE, or on
// HKEY_CURRENT_USER itself; ERROR_KEY_DELETED when the key has gone from the
// store since it was opened; a write failure's code otherwise.
LONG RegSetValueExA(HKEY hKey, const char* lpValueName, DWORD Reserved, DWORD dwType,
                    const BYTE* lpData, DWORD cbData);

// Reads one value of an open key (needs KEY_QUERY_VALUE). lpReserved must
// be null. On success *lpType (when not null) is REG_SZ and *lpcbData the
// data length with its NUL; lpData (when not null) receives text + NUL, or
// ERROR_MORE_DATA with the needed length in *lpcbData when it is too small.
// ERROR_FILE_NOT_FOUND when the value does not exist.
LONG RegQueryValueExA(HKEY hKey, const char* lpValueName, DWORD* lpReserved, DWORD* lpType,
                      BYTE* lpData, DWORD* lpcbData);

// Closes an open key. Closing HKEY_CURRENT_USER succeeds and does nothing;
// 0 or an unknown handle gives ERROR_INVALID_HANDLE.
LONG RegCloseKey(HKEY hKey);

// Our own code's way to hold a key: closed when it goes out of scope.
class RegistryKey {
 public:
  RegistryKey() noexcept = default;
  // Takes ownership of `handle` (0 gives an empty holder).
  explicit RegistryKey(HKEY handle) noexcept : handle_(handle) {}
  RegistryKey(RegistryKey&& other) noexcept : handle_(other.release()) {}
  RegistryKey& operator=(RegistryKey&& other) noexcept;
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  ~RegistryKey() { close(); }

  HKEY get() const noexcept { return handle_; }
  explicit operator bool() const noexcept { return handle_ != 0; }
  HKEY release() noexcept;
  void close() noexcept;

  // HKEY_CURRENT_USER\subKey, replacing what this holder held; the status
  // as RegOpenKeyExA / RegCreateKeyA return it.
  LONG open(const std::string& subKey, REGSAM access);
  LONG create(const std::string& subKey);
  LONG setString(const std::string& valueName, const std::string& value);
  // On success `value` holds the text (without its NUL).
  LONG queryString(const std::string& valueName, std::string& value) const;

 private:
  HKEY handle_ = 0;
};

// Called after each successful RegSetValueExA with the key's full name (as
// stored), the value name and the text. For tests and tracing; it must not
// throw. Pass an empty function to remove it. Returns the hook it replaces.
using RegistryWriteHook =
    std::function<void(const std::string& key, const std::string& valueName,
                       const std::string& value)>;
RegistryWriteHook setRegistryWriteHook(RegistryWriteHook hook);

}  // namespace quorlin::platform
