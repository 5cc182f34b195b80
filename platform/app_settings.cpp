/*
 * Keeps string settings in one ini file, addressed by a section name joined from application and
 * section. Writers check their names first, then hand updateIniFile a callback that edits the
 * parsed document and reports whether it changed. Readers parse the whole file anew on each call,
 * take no lock and hold no state between calls.
 */
#include "platform/app_settings.h"

#include <stdexcept>
#include <string_view>

#include "platform/ini_file.h"

namespace quorlin::platform {
namespace {

constexpr std::string_view kHeader =
    "# Quorlin per-user application settings.\n"
    "# One [application\\section] per section, then key=value string settings.\n"
    "# Bytes below 0x20, \"%\" and, in names, \"=\" \"[\" \"]\" are written as %XX.\n";

// An application name with a backslash nests as it does in the registry,
// where the settings of an application are keys below one another.
std::string sectionName(const std::string& appName, const std::string& section) {
  // Application "A\B" with section "C" and application "A" with section "B\C" both give "A\B\C",
  // and so share one section.
  return appName + "\\" + section;
}

// Runs before the store is touched and reports the first empty name in the order application,
// section, key. `key` is null for calls that take none. Lookups skip this check.
void requireNames(const char* call, const std::string& appName, const std::string& section,
                  const std::string* key) {
  const char* missing = appName.empty() ? "application name"
                        : section.empty() ? "section name"
                        : (key && key->empty()) ? "key name"
                                                : nullptr;
  if (missing) throw std::invalid_argument(std::string(call) + ": the " + missing + " is empty");
}

}  // namespace

std::filesystem::path settingsFile() { return configFolder() / "settings.ini"; }

void SaveSetting(const std::string& appName, const std::string& section, const std::string& key,
                 const std::string& setting) {
  requireNames("SaveSetting", appName, section, &key);
  updateIniFile(settingsFile(), kHeader, [&](IniDocument& doc) {
    IniSection& s = doc.findOrAdd(sectionName(appName, section));
    const std::string* old = s.find(key);
    // Returning false for an equal value spares the rewrite of the file. The comparison is exact,
    // so a change of letter case in the value is stored.
    if (old && *old == setting) return false;
    s.set(key, setting);
    return true;
  });
}

std::optional<std::string> findSetting(const std::string& appName, const std::string& section,
                                       const std::string& key) {
  IniDocument doc = readIniFile(settingsFile());
  const IniSection* s = doc.find(sectionName(appName, section));
  const std::string* value = s ? s->find(key) : nullptr;
  if (!value) return std::nullopt;
  // Copied out, because `value` points into `doc`, which dies on return.
  return *value;
}

std::string GetSetting(const std::string& appName, const std::string& section,
                       const std::string& key, const std::string& defaultValue) {
  // The default stands in for a missing setting; a stored empty text is returned as empty.
  return findSetting(appName, section, key).value_or(defaultValue);
}

bool settingsSectionExists(const std::string& appName, const std::string& section) {
  // The parsed document is a temporary that lives to the end of this statement, so the pointer is
  // compared with null here and never kept.
  return readIniFile(settingsFile()).find(sectionName(appName, section)) != nullptr;
}

void createSettingsSection(const std::string& appName, const std::string& section) {
  requireNames("createSettingsSection", appName, section, nullptr);
  updateIniFile(settingsFile(), kHeader, [&](IniDocument& doc) {
    // An existing section is left as it is, with its keys, and the file is not rewritten.
    if (doc.find(sectionName(appName, section))) return false;
    doc.findOrAdd(sectionName(appName, section));
    return true;
  });
}

}  // namespace quorlin::platform
