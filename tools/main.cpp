// quorlin: the administration tool. A thin dispatcher over its subcommands.
#include <algorithm>
#include <exception>
#include <filesystem>
#include <iostream>

#include "tools/command.h"
#include "version/version.h"

namespace quorlin::tools {
std::vector<Command>& commands() {
  static std::vector<Command> table;
  return table;
}

std::string takeProgramFolder(std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--folder") continue;
    if (i + 1 >= args.size()) throw UsageError("--folder needs a folder");
    std::string folder = args[i + 1];
    args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i + 2));
    return folder;
  }
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}
}  // namespace quorlin::tools

namespace {
void printUsage(std::ostream& out) {
  auto table = quorlin::tools::commands();
  std::sort(table.begin(), table.end(), [](auto& a, auto& b) { return a.name < b.name; });
  out << "usage:\n";
  for (const auto& c : table) out << c.usage << "\n";
  out << "  quorlin --version\n";
}


bool asksForHelp(const std::string& arg) { return arg == "help" || arg == "--help" || arg == "-h"; }

}  // namespace

// Exit status: what the command returns; 1 when it fails (the reason on
// stderr); 2 for a command line it cannot take, after the usage; 0 after
// --help or --version.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || asksForHelp(args[0])) {
    printUsage(args.empty() ? std::cerr : std::cout);
    return args.empty() ? 2 : 0;
  }
  if (args[0] == "--version") {
    std::cout << "quorlin " << quorlin::kVersion << "\n";
    return 0;
  }
  for (const auto& c : quorlin::tools::commands()) {
    if (c.name != args[0]) continue;
    // Asked anywhere after the command, as the others' options are.
    if (std::find_if(args.begin() + 1, args.end(), [](const std::string& a) { return a == "--help" || a == "-h"; }) !=
        args.end()) {
      std::cout << "usage:\n" << c.usage << "\n";
      return 0;
    }
    try {
      return c.run(std::vector<std::string>(args.begin() + 1, args.end()));
    } catch (const quorlin::tools::UsageError& e) {
      std::cerr << "quorlin: " << e.what() << "\nusage:\n" << c.usage << "\n";
      return 2;
    } catch (const std::exception& e) {
      std::cerr << "quorlin: " << e.what() << "\n";
      return 1;
    }
  }
  std::cerr << "quorlin: unknown command '" << args[0] << "'\n";
  printUsage(std::cerr);
  return 2;
}
