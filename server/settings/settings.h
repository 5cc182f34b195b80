// server/settings/settings.h: the server's six settings and their file REPORTS.DAT.
//
// LoadSettings and SaveSettings are the only code that reads or writes the
// file; every failure is shown through a MessageSink and never passed on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorlin::settings {

// The six settings, in file order. Integers are 16-bit as in the file format.
struct ServerSettings {
  std::int16_t MaxReports = 200;
  std::string ReportDirectory = "/var/www/html/reports";
  std::int16_t PdfDriver = 1;         // 0 Adobe PDF Writer, anything else Win2PDF
  std::string QueryDelimiter = "|";
  std::int16_t StartupMode = 0;       // 0 Full Screen, 1 Minimized
  std::int16_t HideAccess = 0;        // 0 Yes (hidden), 1 No (shown)
};

// Where the settings code shows its messages. The console shows them in a
// QMessageBox titled "Quorlin" with an OK button; tests record them.
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  virtual void showMessage(const std::string& text) = 0;
};

inline constexpr const char* kSettingsFileName = "REPORTS.DAT";

// Fills `s` from programFolder/REPORTS.DAT, or with the defaults when there
// is no such file (no message, no file written). On a failure shows
// "Error opening REPORT.DAT file: " + description; fields read before the
// failure keep what was read, the others keep their former values.
void LoadSettings(const std::string& programFolder, ServerSettings& s, MessageSink& messages);

// Every problem of programFolder/REPORTS.DAT that a start should tell, one
// line each, beginning with the file's path and the line ("PATH line 1: the
// report limit 'abc' is not a number; it reads as 0."): a missing file (the
// defaults are in force), one that cannot be read, a value missing or out of
// range, an integer that is not a number, a report folder that cannot take
// reports or is relative, a query delimiter that is not one character; and,
// when `limitNamesFiles` (report files are named Report{N mod MaxReports}),
// a report limit of 0. Reads the file as LoadSettings does and changes
// nothing, not ServerSettings either: the load keeps its own behaviour.
// Empty when all is well. Never throws but std::bad_alloc.
std::vector<std::string> checkSettingsFile(const std::string& programFolder, bool limitNamesFiles);

// Turns the settings dialog's six entries into settings, stores them in `s`
// and rewrites programFolder/REPORTS.DAT through SettingsFileWriter (a new
// file renamed over the old, mode 0640 at most). On a failure shows "Error saving REPORTS.DAT file: " + description.
void SaveSettings(const std::string& programFolder, ServerSettings& s, MessageSink& messages,
                  const std::string& maxReportsText, const std::string& reportDirectoryText,
                  int pdfComboIndex, const std::string& queryDelimiterText,
                  int startupComboIndex, int hideAccessComboIndex);

// The file's exact bytes for `s`: six CR LF lines.
std::string formatSettingsFile(const ServerSettings& s);

}  // namespace quorlin::settings
