/*
 * Reads, checks and writes six settings kept as bare values in one text file in the program
 * folder. The values carry no names, so their order is the format: formatSettingsFile,
 * LoadSettings and kFields must agree on it. LoadSettings and checkSettingsFile parse through the
 * same ValueReader and number rules, so the check stops where a load would stop; the first fills
 * the caller's ServerSettings, the second only collects sentences. SaveSettings turns form texts
 * and list positions into settings and hands the whole text to SettingsFileWriter. Load and save
 * show a failure through the MessageSink.
 */
#include "server/settings/settings.h"

#include "decimal/decimal.h"
#include "server/settings/settings_file.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorlin::settings {
namespace {

std::string settingsPath(const std::string& folder) { return folder + "/" + kSettingsFileName; }

// Reads comma- or line-separated values leniently, so that a hand-edited
// file still loads: leading blanks skipped, a quoted value runs to the next
// quote.
class ValueReader {
 public:
  explicit ValueReader(std::string data) : data_(std::move(data)) {}

  // Returns one value and steps past the single separator after it; throws once nothing but blanks
  // is left. The text "a,b"x,5 with its quotes gives a,b and then 5, while 5,,7 gives 5, an empty
  // value and 7.
  std::string next() {
    while (pos_ < data_.size() && (data_[pos_] == ' ' || data_[pos_] == '\t')) ++pos_;
    // Set before the end-of-file throw, so line() is valid for the caller that catches it.
    line_ = 1 + static_cast<int>(std::count(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(pos_), '\n'));
    if (pos_ >= data_.size()) throw std::runtime_error("Input past end of file");
    std::string value;
    if (data_[pos_] == '"') {
      std::size_t end = data_.find('"', pos_ + 1);
      // Without a closing quote the value takes all the remaining text, line breaks included.
      if (end == std::string::npos) end = data_.size();
      value = data_.substr(pos_ + 1, end - pos_ - 1);
      // With no closing quote, end is already the size of the data; the min keeps pos_ from
      // passing it.
      pos_ = std::min(end + 1, data_.size());
      // Whatever stands between the closing quote and the separator is dropped.
      while (pos_ < data_.size() && !isSeparator(data_[pos_])) ++pos_;
    } else {
      std::size_t start = pos_;
      while (pos_ < data_.size() && !isSeparator(data_[pos_])) ++pos_;
      // Trailing blanks stay in an unquoted value; parseNumber tolerates them, a text setting
      // keeps them.
      value = data_.substr(start, pos_ - start);
    }
    skipSeparator();
    return value;
  }

  // The line (from 1) where the last value began, or where the file ended
  // when next() found no value left.
  int line() const { return line_; }

 private:
  static bool isSeparator(char c) { return c == ',' || c == '\r' || c == '\n'; }

  void skipSeparator() {
    if (pos_ >= data_.size()) return;
    if (data_[pos_] == ',') {
      ++pos_;
    } else if (data_[pos_] == '\r') {
      ++pos_;
      // CR LF counts as one separator. Taken as two, every line of a file written by
      // formatSettingsFile would be followed by an empty value and shift the settings after it.
      if (pos_ < data_.size() && data_[pos_] == '\n') ++pos_;
    } else if (data_[pos_] == '\n') {
      ++pos_;
    }
  }

  std::string data_;
  // The next unread byte, never beyond data_.size(); between calls it stands at the start of a
  // value or at the end.
  std::size_t pos_ = 0;
  int line_ = 1;
};

// A plain decimal number (sign, digits, point, exponent, surrounding blanks),
// or nothing for any other text; the same under every locale.
std::optional<double> parseNumber(const std::string& text) { return decimal::parse(text); }

// Round half to even, then check the 16-bit range.
std::int16_t toInt16(double v) {
  // 2.5 becomes 2 and 3.5 becomes 4.
  double r = std::nearbyint(v);  // the default rounding mode is to nearest, ties to even
  // Compared as double, before the cast, because casting a value out of range is undefined. The
  // rounded value counts: 32767.4 passes as 32767, 32767.5 becomes 32768 and throws.
  if (r < std::numeric_limits<std::int16_t>::min() || r > std::numeric_limits<std::int16_t>::max())
    throw std::runtime_error("Overflow");
  return static_cast<std::int16_t>(r);
}

// Text that is no number reads as 0, but a number out of range throws and so ends the load.
std::int16_t readInteger(ValueReader& in) {
  auto v = parseNumber(in.next());
  return v ? toInt16(*v) : 0;
}

std::string firstCharacter(const std::string& text) {
  // One character, not one byte: a UTF-8 sequence stays whole.
  std::size_t n = 1;
  // The lead byte gives the length: C2 A7 is one character of two bytes. An empty text gives an
  // empty result, and the min below covers a sequence cut short.
  unsigned char c = static_cast<unsigned char>(text[0]);
  if (c >= 0xF0) n = 4;
  else if (c >= 0xE0) n = 3;
  else if (c >= 0xC0) n = 2;
  return text.substr(0, std::min(n, text.size()));
}

}  // namespace

std::string formatSettingsFile(const ServerSettings& s) {
  std::string out;
  auto line = [&out](const std::string& v) { out += v + "\r\n"; };
  // The quotes let a comma in a folder name, or a comma as the delimiter, be read back as text and
  // not as a separator.
  auto quoted = [](const std::string& v) { return "\"" + v + "\""; };
  line(std::to_string(s.MaxReports));
  line(quoted(s.ReportDirectory));
  line(std::to_string(s.PdfDriver));
  line(quoted(s.QueryDelimiter));
  line(std::to_string(s.StartupMode));
  line(std::to_string(s.HideAccess));
  return out;
}

void LoadSettings(const std::string& programFolder, ServerSettings& s, MessageSink& messages) {
  const std::string path = settingsPath(programFolder);
  if (access(path.c_str(), F_OK) != 0) {
    // A missing file resets every setting without a message; a file that exists but cannot be
    // opened leaves s as it was and is reported.
    s = ServerSettings{};
    return;
  }
  try {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error(std::string("Cannot open '") + path + "': " + std::strerror(errno));
    std::ostringstream buf;
    buf << file.rdbuf();
    ValueReader in(buf.str());
    // Each value is stored as soon as it is read, so a short file keeps the rest.
    s.MaxReports = readInteger(in);
    s.ReportDirectory = in.next();
    s.PdfDriver = readInteger(in);
    s.QueryDelimiter = in.next();
    s.StartupMode = readInteger(in);
    s.HideAccess = readInteger(in);
  } catch (const std::exception& e) {
    messages.showMessage(std::string("Error opening REPORT.DAT file: ") + e.what());
  }
}

// Returns one sentence per finding, none when there is nothing to tell, and changes no setting.
// limitNamesFiles decides whether a report limit of 0 is worth telling.
std::vector<std::string> checkSettingsFile(const std::string& programFolder, bool limitNamesFiles) {
  const std::string path = settingsPath(programFolder);
  std::vector<std::string> told;
  const ServerSettings defaults;
  auto checkFolder = [&told](const std::string& at, const std::string& folder) {
    const std::string named = at + "the report folder '" + folder + "'";
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
      told.push_back(named + (errno == ENOENT ? std::string(" does not exist")
                                              : " cannot be reached (" + std::string(std::strerror(errno)) + ")") +
                     ": no report can be written.");
    } else if (!S_ISDIR(st.st_mode)) {
      told.push_back(named + " is not a folder: no report can be written.");
    } else if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
      // Kept at once, since getpwuid may overwrite errno before the sentence is built. The test
      // above asks for write and search permission, both needed to create a file in a folder, and
      // for the effective user.
      const int error = errno;
      const passwd* user = ::getpwuid(::geteuid());
      told.push_back(named + " is not writable by this program's user" +
                     (user ? " (" + std::string(user->pw_name) + ")" : std::string()) + ": " +
                     std::strerror(error) + "; no report can be written.");
    }
    // Told in addition to any finding above, even when the folder is usable: "reports" under the
    // working directory /srv means /srv/reports.
    if (!folder.empty() && folder.front() != '/') {
      char cwd[4096];
      told.push_back(named + " is relative: it is taken from the working directory" +
                     (::getcwd(cwd, sizeof cwd) ? " (" + std::string(cwd) + ")" : std::string()) +
                     ", not from the program folder.");
    }
  };
  if (access(path.c_str(), F_OK) != 0) {
    told.push_back(path + " does not exist: the six defaults are in force, and reports go to " +
                   defaults.ReportDirectory + ".");
    // The default folder is checked too, since reports go there while the file is missing.
    checkFolder(path + ": ", defaults.ReportDirectory);
    return told;
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    told.push_back(path + " cannot be read: " + std::strerror(errno) + ".");
    return told;
  }
  std::ostringstream buf;
  buf << file.rdbuf();
  ValueReader in(buf.str());
  // The six values in file order, as LoadSettings reads them.
  struct Field {
    const char* name;
    bool integer;
  };
  constexpr Field kFields[] = {{"the report limit", true},     {"the report folder", false},
                               {"the PDF printer driver", true}, {"the query delimiter", false},
                               {"the start-up mode", true},     {"whether the report engine is hidden", true}};
  for (std::size_t i = 0; i < std::size(kFields); ++i) {
    const Field& field = kFields[i];
    std::string value;
    try {
      value = in.next();
    } catch (const std::exception&) {
      told.push_back(path + " line " + std::to_string(in.line()) + ": the file ends before " + field.name +
                     " (value " + std::to_string(i + 1) + " of 6): it and the values after it are not read.");
      return told;
    }
    // Built after next(), which is what sets line().
    const std::string at = path + " line " + std::to_string(in.line()) + ": ";
    if (field.integer) {
      const std::optional<double> number = parseNumber(value);
      std::int16_t n = 0;
      try {
        if (number) n = toInt16(*number);
      } catch (const std::exception&) {
        told.push_back(at + field.name + " '" + value +
                       "' is outside -32768 to 32767: the settings stop loading here, and it and the values "
                       "after it are not read.");
        return told;
      }
      // n stays 0 here, as in readInteger, so a report limit that is no number can also get the
      // sentence about a limit of 0.
      if (!number) told.push_back(at + field.name + " '" + value + "' is not a number; it reads as 0.");
      if (i == 0 && n == 0 && limitNamesFiles)
        told.push_back(at + "a report limit of 0 names no report file: the first request will end the run with "
                            "'ERROR: Division by zero'.");
    } else if (i == 1) {
      checkFolder(at, value);
    } else if (i == 3 && (value.empty() || firstCharacter(value) != value)) {
      // The comparison is by character, so a delimiter of several UTF-8 bytes passes while "||" is
      // told.
      told.push_back(at + field.name + " '" + value + "' is not one character.");
    }
  }
  return told;
}

void SaveSettings(const std::string& programFolder, ServerSettings& s, MessageSink& messages,
                  const std::string& maxReportsText, const std::string& reportDirectoryText,
                  int pdfComboIndex, const std::string& queryDelimiterText,
                  int startupComboIndex, int hideAccessComboIndex) {
  try {
    // Made first: a folder that cannot take the file changes no setting.
    SettingsFileWriter file(settingsPath(programFolder));
    // No number gives 200 and anything below 100 gives 100, so 99.6 is raised, not rounded; 250.5
    // is stored as 250. A limit of 40000 throws before any setting has changed or the file is
    // committed.
    auto limit = parseNumber(maxReportsText);
    if (!limit) s.MaxReports = 200;
    else if (*limit < 100) s.MaxReports = 100;
    else s.MaxReports = toInt16(*limit);
    s.ReportDirectory = reportDirectoryText;
    // The position in the list is the stored value, so reordering the list's entries would change
    // what existing files mean; 0 selects Adobe PDFWriter.
    s.PdfDriver = static_cast<std::int16_t>(pdfComboIndex);
    s.QueryDelimiter = queryDelimiterText.empty() ? "|" : firstCharacter(queryDelimiterText);
    s.StartupMode = static_cast<std::int16_t>(startupComboIndex);
    s.HideAccess = static_cast<std::int16_t>(hideAccessComboIndex);
    file.commit(formatSettingsFile(s));
  } catch (const std::exception& e) {
    messages.showMessage(std::string("Error saving REPORTS.DAT file: ") + e.what());
  }
}

}  // namespace quorlin::settings
