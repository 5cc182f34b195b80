/*
 * Keeps a per-user registry in one INI file and serves it through calls shaped like the Windows
 * registry functions. A handle is only a number that a process-wide table maps to a key path and
 * its access rights; values are not held here, so each query reads the file again. handlesMutex
 * guards that table, the handle counter and the write hook, and is free again before the file is
 * touched or the hook runs. RegistryKey wraps the same calls and closes its handle by itself.
 */
#include "platform/registry.h"

#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>

#include "platform/ini_file.h"

namespace quorlin::platform {
namespace {

constexpr std::string_view kHeader =
    "# Quorlin per-user registry: the keys below HKEY_CURRENT_USER.\n"
    "# One [key] per section, then name=value string values. Bytes below 0x20,\n"
    "# \"%\" and, in names, \"=\" \"[\" \"]\" are written as %XX.\n";

// What a handle stands for. Only the path is kept, so the key can vanish from the file while the
// handle stays open; reading or writing a value then gives ERROR_KEY_DELETED.
struct OpenKey {
  std::string path;  // "" for HKEY_CURRENT_USER itself
  REGSAM access;
};

std::mutex handlesMutex;
std::map<HKEY, OpenKey> handles;
HKEY nextHandle = 1;
RegistryWriteHook writeHook;

// Returns a copy, so the caller can go on without the lock even if another thread closes the
// handle meanwhile. The root key is never in the table.
std::optional<OpenKey> lookUp(HKEY h) {
  if (h == HKEY_CURRENT_USER) return OpenKey{"", KEY_ALL_ACCESS};
  std::lock_guard lock(handlesMutex);
  auto it = handles.find(h);
  if (it == handles.end()) return std::nullopt;
  return it->second;
}

HKEY addHandle(OpenKey key) {
  std::lock_guard lock(handlesMutex);
  // Skips the two reserved numbers and, should the counter wrap around, handles still open.
  while (nextHandle == 0 || nextHandle == HKEY_CURRENT_USER || handles.count(nextHandle)) {
    ++nextHandle;
  }
  HKEY h = nextHandle++;
  handles.emplace(h, std::move(key));
  return h;
}

// Maps every failure inside a call to the status it returns.
template <class F>
LONG guarded(F&& body) noexcept {
  try {
    return body();
  } catch (const StoreError& e) {
    return e.code();
  } catch (const std::bad_alloc&) {
    return ERROR_OUTOFMEMORY;
  } catch (...) {
    // Reached by failed reads as well, when they throw something other than a StoreError, so this
    // code does not prove that a write was tried.
    return ERROR_WRITE_FAULT;
  }
}

// base + "\" + sub with each name checked; a single trailing backslash is
// allowed, as the registry allows it. Null when a name is empty.
std::optional<std::string> joinKeyPath(const std::string& base, const char* sub) {
  // With base "Software", "Adobe\X\" gives "Software\Adobe\X", while a doubled backslash inside
  // the name gives null. A lone backslash is trimmed to nothing and yields base itself.
  std::string_view rest = sub ? sub : "";
  if (!rest.empty() && rest.back() == '\\') rest.remove_suffix(1);
  if (rest.empty()) return base;
  std::string out = base;
  for (;;) {
    std::size_t cut = rest.find('\\');
    std::string_view name = rest.substr(0, cut);
    if (name.empty()) return std::nullopt;
    if (!out.empty()) out += '\\';
    out += name;
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return out;
}

}  // namespace

std::filesystem::path registryFile() { return configFolder() / "registry.ini"; }

LONG RegOpenKeyExA(HKEY hKey, const char* lpSubKey, DWORD ulOptions, REGSAM samDesired,
                   HKEY* phkResult) {
  return guarded([&]() -> LONG {
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    *phkResult = 0;
    if (ulOptions != 0) return ERROR_INVALID_PARAMETER;
    std::optional<OpenKey> base = lookUp(hKey);
    if (!base) return ERROR_INVALID_HANDLE;
    std::optional<std::string> path = joinKeyPath(base->path, lpSubKey);
    if (!path) return ERROR_BAD_PATHNAME;
    std::string stored;  // the name with the case the store keeps
    // The root has no section of its own, so opening it does not read the file.
    if (!path->empty()) {
      IniDocument doc = readIniFile(registryFile());
      const IniSection* s = doc.find(*path);
      if (!s) return ERROR_FILE_NOT_FOUND;
      // Copied because s points into doc, which ends with this block. The handle carries the
      // stored spelling, which the write hook later reports.
      stored = s->name;
    }
    *phkResult = addHandle(OpenKey{stored, samDesired});
    return ERROR_SUCCESS;
  });
}

LONG RegCreateKeyA(HKEY hKey, const char* lpSubKey, HKEY* phkResult) {
  return guarded([&]() -> LONG {
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    *phkResult = 0;
    std::optional<OpenKey> base = lookUp(hKey);
    if (!base) return ERROR_INVALID_HANDLE;
    std::optional<std::string> path = joinKeyPath(base->path, lpSubKey);
    if (!path) return ERROR_BAD_PATHNAME;
    std::string stored;
    if (!path->empty()) {
      updateIniFile(registryFile(), kHeader, [&](IniDocument& doc) {
        bool changed = false;
        // Every key above it exists too, as in the registry.
        for (std::size_t cut = path->find('\\');; cut = path->find('\\', cut + 1)) {
          // For Software\Quorlin\Printers the prefixes are Software, Software\Quorlin, then the
          // whole path; on that last round cut is npos and substr takes everything.
          std::string prefix = path->substr(0, cut);
          if (!doc.find(prefix)) {
            doc.findOrAdd(prefix);
            changed = true;
          }
          if (cut == std::string::npos) break;
        }
        // Looked up again because an existing section may differ in letter case from the requested
        // path.
        stored = doc.find(*path)->name;
        return changed;
      });
    }
    *phkResult = addHandle(OpenKey{stored, KEY_ALL_ACCESS});
    return ERROR_SUCCESS;
  });
}

LONG RegSetValueExA(HKEY hKey, const char* lpValueName, DWORD Reserved, DWORD dwType,
                    const BYTE* lpData, DWORD cbData) {
  return guarded([&]() -> LONG {
    std::optional<OpenKey> key = lookUp(hKey);
    if (!key) return ERROR_INVALID_HANDLE;
    // The root is refused even with full access, since it has no section to hold values.
    if (!(key->access & KEY_SET_VALUE) || key->path.empty()) return ERROR_ACCESS_DENIED;
    if (Reserved != 0 || dwType != REG_SZ || (!lpData && cbData > 0)) {
      return ERROR_INVALID_PARAMETER;
    }
    const char* bytes = reinterpret_cast<const char*>(lpData);
    // The text "ab" with cbData 3 stores "ab", and with cbData 1 stores "a". With cbData 0 the
    // pointer may be null, so strnlen is not called.
    std::string text(bytes, cbData ? ::strnlen(bytes, cbData) : 0);
    std::string name = lpValueName ? lpValueName : "";
    LONG status = ERROR_SUCCESS;
    updateIniFile(registryFile(), kHeader, [&](IniDocument& doc) {
      IniSection* s = doc.find(key->path);
      if (!s) {
        // Passed out through the captured status, because the callback's own result only says
        // whether the document changed.
        status = ERROR_KEY_DELETED;
        return false;
      }
      s->set(name, text);
      return true;
    });
    if (status == ERROR_SUCCESS) {
      // Copied under the lock but called without it: the mutex is not recursive, so a hook that
      // used the registry would otherwise deadlock. The copy also stays valid if another thread
      // replaces the hook meanwhile.
      RegistryWriteHook hook;
      {
        std::lock_guard lock(handlesMutex);
        hook = writeHook;
      }
      if (hook) hook(key->path, name, text);
    }
    return status;
  });
}

LONG RegQueryValueExA(HKEY hKey, const char* lpValueName, DWORD* lpReserved, DWORD* lpType,
                      BYTE* lpData, DWORD* lpcbData) {
  return guarded([&]() -> LONG {
    std::optional<OpenKey> key = lookUp(hKey);
    if (!key) return ERROR_INVALID_HANDLE;
    if (!(key->access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
    if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
    if (key->path.empty()) return ERROR_FILE_NOT_FOUND;
    IniDocument doc = readIniFile(registryFile());
    const IniSection* s = doc.find(key->path);
    if (!s) return ERROR_KEY_DELETED;
    const std::string* text = s->find(lpValueName ? lpValueName : "");
    if (!text) return ERROR_FILE_NOT_FOUND;
    // Counts the closing NUL, so "abc" needs 4 bytes.
    DWORD needed = static_cast<DWORD>(text->size() + 1);
    if (lpType) *lpType = REG_SZ;
    // Nothing is copied into a buffer that is too small. With a null lpData this test is skipped
    // and the call just reports the length.
    if (lpData && *lpcbData < needed) {
      *lpcbData = needed;
      return ERROR_MORE_DATA;
    }
    if (lpData) std::memcpy(lpData, text->c_str(), needed);
    if (lpcbData) *lpcbData = needed;
    return ERROR_SUCCESS;
  });
}

LONG RegCloseKey(HKEY hKey) {
  if (hKey == HKEY_CURRENT_USER) return ERROR_SUCCESS;
  std::lock_guard lock(handlesMutex);
  // erase returns how many entries it removed, so closing the same handle twice gives
  // ERROR_INVALID_HANDLE the second time.
  return handles.erase(hKey) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

RegistryWriteHook setRegistryWriteHook(RegistryWriteHook hook) {
  std::lock_guard lock(handlesMutex);
  // After the swap the parameter holds the previous hook, which is returned so that the caller can
  // put it back.
  std::swap(hook, writeHook);
  return hook;
}

RegistryKey& RegistryKey::operator=(RegistryKey&& other) noexcept {
  // Without this test, moving a holder onto itself would close the key it should keep.
  if (this != &other) {
    close();
    handle_ = other.release();
  }
  return *this;
}

HKEY RegistryKey::release() noexcept {
  HKEY h = handle_;
  handle_ = 0;
  return h;
}

void RegistryKey::close() noexcept {
  // release empties the holder as it hands over the handle, so a second close, or the destructor
  // after it, does nothing.
  if (handle_ != 0) RegCloseKey(release());
}

LONG RegistryKey::open(const std::string& subKey, REGSAM access) {
  // The old key is closed first, even if the new open fails. RegOpenKeyExA zeroes handle_ on
  // failure, which leaves the holder empty.
  close();
  return RegOpenKeyExA(HKEY_CURRENT_USER, subKey.c_str(), 0, access, &handle_);
}

LONG RegistryKey::create(const std::string& subKey) {
  close();
  return RegCreateKeyA(HKEY_CURRENT_USER, subKey.c_str(), &handle_);
}

// The length passed includes the NUL. A NUL inside value ends the stored text there.
LONG RegistryKey::setString(const std::string& valueName, const std::string& value) {
  return RegSetValueExA(handle_, valueName.c_str(), 0, REG_SZ,
                        reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>(value.size() + 1));
}

LONG RegistryKey::queryString(const std::string& valueName, std::string& value) const {
  DWORD size = 0;
  // With no buffer this only asks for the length; the loop below then reads the data.
  LONG status = RegQueryValueExA(handle_, valueName.c_str(), nullptr, nullptr, nullptr, &size);
  // Another process may lengthen the value between the two calls.
  while (status == ERROR_SUCCESS || status == ERROR_MORE_DATA) {
    std::string buf(size, '\0');
    // On ERROR_MORE_DATA size already holds the new length, so the next round allocates enough.
    // Any other failure ends the loop and leaves value untouched.
    status = RegQueryValueExA(handle_, valueName.c_str(), nullptr, nullptr,
                              reinterpret_cast<BYTE*>(buf.data()), &size);
    if (status == ERROR_SUCCESS) {
      // Stops at the first NUL, dropping the terminator and the unused tail when the value became
      // shorter between the calls.
      value.assign(buf.c_str());
      return status;
    }
  }
  return status;
}

std::string describeStatus(LONG status) {
  switch (status) {
    case ERROR_SUCCESS: return "The operation completed successfully.";
    case ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
    case ERROR_ACCESS_DENIED: return "Access is denied.";
    case ERROR_INVALID_HANDLE: return "The handle is invalid.";
    case ERROR_OUTOFMEMORY: return "Not enough memory resources are available to complete this operation.";
    case ERROR_WRITE_FAULT: return "The system cannot write to the specified device.";
    case ERROR_READ_FAULT: return "The system cannot read from the specified device.";
    case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
    case ERROR_DISK_FULL: return "There is not enough space on the disk.";
    case ERROR_BAD_PATHNAME: return "The specified path is invalid.";
    case ERROR_MORE_DATA: return "More data is available.";
    case ERROR_BADDB: return "The configuration registry database is corrupt.";
    case ERROR_KEY_DELETED: return "Illegal operation attempted on a registry key that has been marked for deletion.";
    // Keeps the number in the text, so a code without its own wording can still be identified.
    default: return "Unknown status " + std::to_string(status) + ".";
  }
}

}  // namespace quorlin::platform
