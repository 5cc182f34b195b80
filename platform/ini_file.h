// platform/ini_file.h: the file format and safe rewriting shared by the
// registry store and the application settings store.
//
// A store is one text file a person can read and edit: "[section]" lines,
// each followed by "name=value" lines; "#" and ";" start comment lines.
// Bytes below 0x20, 0x7F, "%" and spaces at either end are written as %XX
// (in names also "=", "[", "]" and a leading "#" or ";"), so every string
// survives a round trip and spaces around "=" may be added by hand. Names compare without regard to ASCII letter case, as the registry's
// do, and keep the case they were first written with.
//
// Every change runs under an exclusive lock on a companion ".lock" file and
// is written to a new file that is then renamed over the old one, so two
// processes writing at once lose nothing and a reader never sees half a file.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorlin::platform {

bool equalsIgnoreCase(std::string_view a, std::string_view b);

struct IniSection {
  std::string name;
  std::vector<std::pair<std::string, std::string>> values;  // in file order

  // Null when there is no such value.
  const std::string* find(std::string_view valueName) const;
  // Replaces the value of that name, or appends it.
  void set(std::string_view valueName, std::string value);
};

struct IniDocument {
  std::vector<IniSection> sections;  // in file order

  // Null when there is no such section.
  IniSection* find(std::string_view sectionName);
  const IniSection* find(std::string_view sectionName) const;
  // The section of that name, appended empty when missing.
  IniSection& findOrAdd(std::string_view sectionName);
};

// The folder holding the user's stores: $QUORLIN_CONFIG_HOME/quorlin,
// else $XDG_CONFIG_HOME/quorlin (when absolute), else ~/.config/quorlin.
// Read anew on every call. Throws StoreError when no home folder is known.
std::filesystem::path configFolder();

// Parses a store's text. Throws StoreError(ERROR_BADDB) naming `origin` and
// the line for a line that is neither a section, a value nor a comment.
IniDocument parseIni(std::string_view text, const std::string& origin);
// The file text: `header` (comment lines, each "# ..."), then the sections.
std::string formatIni(const IniDocument& doc, std::string_view header);

// The store's current contents; an empty document when the file does not
// exist. Takes no lock: writers replace the file whole. Throws StoreError.
IniDocument readIniFile(const std::filesystem::path& file);

// Read-modify-write of one store under its lock. `change` receives the
// current contents and returns whether it changed them; only then is the
// file rewritten (with `header`). Creates the folder when missing. Throws
// StoreError on any failure to lock, read or write (the old file is then
// left as it was); exceptions from `change` pass through, nothing written.
void updateIniFile(const std::filesystem::path& file, std::string_view header,
                   const std::function<bool(IniDocument&)>& change);

}  // namespace quorlin::platform
