// quorlin: the administration tool. A thin dispatcher over its subcommands.
#include <algorithm>
#include <exception>
#include <iostream>

#include "tools/command.h"

namespace quorlin::tools {
// Holds the command table that Registration objects fill before main looks up the first argument
// and runs the match. The table is a function-local static because initialization order across
// source files is unspecified; the first registration constructs it.
std::vector<Command>& commands() {
  static std::vector<Command> table;
  return table;
}
}  // namespace quorlin::tools

namespace {
void printUsage(std::ostream& out) {
  // Sorts a copy, leaving the shared table in registration order.
  auto table = quorlin::tools::commands();
  std::sort(table.begin(), table.end(), [](auto& a, auto& b) { return a.name < b.name; });
  out << "usage:\n";
  for (const auto& c : table) out << c.usage << "\n";
}
}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Requested help goes to stdout with status 0; a missing command prints it to stderr with 2.
  if (args.empty() || args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
    printUsage(args.empty() ? std::cerr : std::cout);
    return args.empty() ? 2 : 0;
  }
  for (const auto& c : quorlin::tools::commands()) {
    if (c.name != args[0]) continue;
    try {
      return c.run(std::vector<std::string>(args.begin() + 1, args.end()));
    } catch (const std::exception& e) {
      std::cerr << "quorlin: " << e.what() << "\n";
      return 1;
    }
  }
  std::cerr << "quorlin: unknown command '" << args[0] << "'\n";
  printUsage(std::cerr);
  return 2;
}
