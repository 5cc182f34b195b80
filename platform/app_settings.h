// platform/app_settings.h: the per-user application settings store.
//
// Programs keep string settings by application, section and key, the way
// Win2PDF reads its output path ("Dane Prairie Systems" / "Win2PDF" /
// "PDFFileName"). The store is the file settings.ini in configFolder()
// (see ini_file.h), one [application\section] per section. Names compare
// without regard to ASCII letter case. All functions are thread-safe and
// safe against other processes writing at the same time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quorlin::platform {

// The store's file.
std::filesystem::path settingsFile();

// Stores `setting` under application / section / key, creating the
// application and section when missing and replacing an older value.
// Throws std::invalid_argument when a name is empty, StoreError when the
// store cannot be read or written (the store is then unchanged).
void SaveSetting(const std::string& appName, const std::string& section,
                 const std::string& key, const std::string& setting);

// The stored setting, or `defaultValue` when there is none. Throws
// StoreError when the store cannot be read.
std::string GetSetting(const std::string& appName, const std::string& section,
                       const std::string& key, const std::string& defaultValue = "");

// The stored setting, or nullopt when there is none; tells an empty value
// from a missing one. Throws StoreError when the store cannot be read.
std::optional<std::string> findSetting(const std::string& appName, const std::string& section,
                                       const std::string& key);

// Whether application / section exists (it may hold no keys yet).
bool settingsSectionExists(const std::string& appName, const std::string& section);

// Creates application / section when missing, as installing a program that
// keeps its settings there does. Throws like SaveSetting.
void createSettingsSection(const std::string& appName, const std::string& section);

}  // namespace quorlin::platform
