// quorlin setup: lays out a program folder with its databases and settings.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <stdexcept>

#include "pgsql/pgsql.h"
#include "platform/printers.h"
#include "queuedb/install.h"
#include "queuedb/pg_queue.h"
#include "queuedb/queue_request.h"
#include "server/settings/settings.h"
#include "tools/command.h"
#include "engine/app/test_report.h"

namespace quorlin::tools {
namespace {

// Builds a program folder step by step, or a queue in PostgreSQL, or both in one run. The setup
// command checks its arguments first, then makes the PostgreSQL queue if one is named, then the
// folder's databases, the test report, the printers and, last, the settings file. Each step prints
// its line after it has succeeded, and nothing is rolled back if a later one throws. ThrowingSink
// turns any message from saving the settings into an exception, so a refused value stops the
// command instead of passing for a written file.
class ThrowingSink : public settings::MessageSink {
 public:
  void showMessage(const std::string& text) override { throw std::runtime_error(text); }
};

void writeSettings(const std::string& folder, const std::string& reportDirectory) {
  // A folder that is already there is accepted, so setup can be run again. mkdir makes only the
  // last part of the path: for /a/b/c, /a/b must exist or this throws.
  if (::mkdir(reportDirectory.c_str(), 0775) != 0 && errno != EEXIST)
    throw std::runtime_error("Cannot create folder '" + reportDirectory + "': " + std::strerror(errno));
  settings::ServerSettings s;
  ThrowingSink sink;
  // Everything but the report directory comes from a default-constructed ServerSettings, handed
  // back as the values to save; MaxReports travels as text.
  settings::SaveSettings(folder, s, sink, std::to_string(s.MaxReports), reportDirectory,
                         s.PdfDriver, s.QueryDelimiter, s.StartupMode, s.HideAccess);
}

const Registration setupCommand({
    "setup",
    "  quorlin setup DIR [--force] [--report-dir PATH]\n"
    "      create DIR/Reportqueue.mdb and DIR/Reportqueuearchive.mdb (and, with\n"
    "      --report-dir, DIR/REPORTS.DAT naming that report folder, an absolute path)\n"
    "  quorlin setup --queue postgresql://... [--force]\n"
    "      create the queue's tables (the archive table too) in that PostgreSQL\n"
    "      database; servers name it in [queue] url, pages pass it as QueuePath",
    [](const std::vector<std::string>& args) {
      std::string folder, reportDirectory, queueUri;
      bool force = false;
      // The first argument without leading dashes is the folder and a second one is refused. An
      // option missing its value falls through to the same error.
      for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--force") force = true;
        else if (args[i] == "--report-dir" && i + 1 < args.size()) reportDirectory = args[++i];
        else if (args[i] == "--queue" && i + 1 < args.size()) queueUri = args[++i];
        else if (folder.empty() && !args[i].starts_with("--")) folder = args[i];
        else throw UsageError("setup: unexpected argument '" + args[i] + "'");
      }
      // The server and its PDF printers write into the folder from working
      // folders of their own: a relative one would name another folder for
      // each of them. Refused before anything is made.
      if (!reportDirectory.empty() && !std::filesystem::path(reportDirectory).is_absolute())
        throw std::runtime_error("setup: --report-dir needs an absolute path (one that begins with /), not '" +
                                 reportDirectory + "'");
      if (!queueUri.empty()) {
        // Checked before createPgQueue, so a file path given by mistake is answered with a hint at
        // the other form.
        if (!pgsql::isUri(queueUri))
          throw std::runtime_error("setup: --queue takes a postgresql:// URI; a queue file is made by quorlin setup DIR");
        std::cout << queuedb::createPgQueue(queueUri, force) << "\n";
        // With --queue alone the work ends here; with a DIR as well, the folder is laid out too.
        if (folder.empty()) return 0;
      }
      if (folder.empty()) throw UsageError("setup: which folder? (quorlin setup DIR)");
      for (const auto& line : queuedb::createQueueDatabases(folder, force)) std::cout << line << "\n";
      const std::string archive = folder + "/" + std::string(queuedb::kArchiveFileName);
      // The report is stored in the archive database, so this has to come after
      // createQueueDatabases has made it.
      engine::installTestReport(archive);
      std::cout << "stored the test report rptTest in " << archive << "\n";
      platform::installPrinters();
      std::cout << "installed the PDF printers '" << platform::kAdobePrinterName << "' and '"
                << platform::kWin2PdfPrinterName << "' for this user, '"
                << platform::kWin2PdfPrinterName << "' as the default\n";
      // Without --report-dir this command writes no settings file.
      if (!reportDirectory.empty()) {
        writeSettings(folder, reportDirectory);
        std::cout << "wrote " << folder << "/" << settings::kSettingsFileName << " (report directory "
                  << reportDirectory << ")\n";
      }
      return 0;
    }});

}  // namespace
}  // namespace quorlin::tools
