// quorlin check: the problems a start of the folder's programs would tell,
// without starting them.
#include <iostream>

#include "config/config.h"
#include "server/settings/settings.h"
#include "tools/command.h"

namespace quorlin::tools {
namespace {

// Gathers the problems of both files before printing, so one run tells them all, and only then
// picks the exit code.
const Registration checkCommand({
    "check",
    "  quorlin check [--folder DIR]\n"
    "      tell every problem of DIR/quorlin.conf and DIR/REPORTS.DAT, one line each,\n"
    "      as Reports and quorlin serve would at start; exit 1 if there is any, 78\n"
    "      if one of them stops their start",
    [](const std::vector<std::string>& given) {
      std::vector<std::string> args = given;
      const std::string folder = takeProgramFolder(args);
      if (!args.empty()) throw UsageError("check: unexpected argument '" + args[0] + "'");
      const config::Config c = config::loadConfig(folder);
      // A copy, since the settings file's problems are appended after the configuration's.
      std::vector<std::string> told = c.problems;
      for (std::string& line : settings::checkSettingsFile(folder, c.output.names == config::OutputNames::Recycle))
        told.push_back(std::move(line));
      for (const std::string& line : told) std::cerr << "quorlin: " << line << "\n";
      // Tested before the plain problem count: a configuration that stops the start must exit with
      // the settings code, not with 1.
      if (c.mustNotStart) {
        std::cerr << "quorlin: Reports and quorlin serve would say: " << config::startRefusal(folder) << "\n";
        return config::kExitSettings;
      }
      // Problems have already gone to stderr; stdout gets a line only when both files gave none,
      // so a script can rely on the exit code alone.
      if (!told.empty()) return 1;
      std::cout << "no problems in " << folder << "/" << config::kConfigFileName << " and " << folder << "/"
                << settings::kSettingsFileName << "\n";
      return 0;
    }});

}  // namespace
}  // namespace quorlin::tools
