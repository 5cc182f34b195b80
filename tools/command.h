// tools/command.h: how the quorlin tool finds its subcommands.
//
// Each subcommand lives in its own source file and registers itself with a
// static Registration; main() looks the first argument up in the table.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorlin::tools {

struct Command {
  std::string name;     // first word on the command line, e.g. "setup" or "report"
  std::string usage;    // one or more lines shown by `quorlin help` and `quorlin NAME --help`
  // Receives the arguments after the name; returns the exit status.
  // May throw std::exception: main prints "quorlin: " + what() and exits 1;
  // UsageError: the same line, then the command's usage, and exits 2.
  std::function<int(const std::vector<std::string>& args)> run;
};

// A command line the command cannot take: an unknown argument, a missing
// one. what() says which.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::vector<Command>& commands();

// Takes `--folder DIR` out of `args` and returns DIR; without it, the
// folder holding this program, where it is installed beside Reports.
// Throws UsageError when --folder has no value.
std::string takeProgramFolder(std::vector<std::string>& args);

struct Registration {
  explicit Registration(Command c) { commands().push_back(std::move(c)); }
};

}  // namespace quorlin::tools
