// tools/command.h: how the quorlin tool finds its subcommands.
//
// Each subcommand lives in its own source file and registers itself with a
// static Registration; main() looks the first argument up in the table.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace quorlin::tools {

struct Command {
  std::string name;     // first word on the command line, e.g. "setup" or "report"
  std::string usage;    // one or more lines shown by `quorlin help`
  // Receives the arguments after the name; returns the exit status.
  // May throw std::exception: main prints "quorlin: " + what() and exits 1.
  std::function<int(const std::vector<std::string>& args)> run;
};

std::vector<Command>& commands();

struct Registration {
  explicit Registration(Command c) { commands().push_back(std::move(c)); }
};

}  // namespace quorlin::tools
