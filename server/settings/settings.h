// server/settings/settings.h: the server's six settings and their file REPORTS.DAT.
//
// LoadSettings and SaveSettings are the only code that reads or writes the
// file; every failure is shown through a MessageSink and never passed on.
#pragma once

#include <cstdint>
#include <string>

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
