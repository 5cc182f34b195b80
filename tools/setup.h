// tools/setup.h: laying out a program folder's databases.
#pragma once

#include <string>
#include <vector>

namespace quorlin::tools {

struct SetupOptions {
  std::string folder;
  bool force = false;             // replace existing databases
  std::string reportDirectory;    // when set, REPORTS.DAT is written with it
};

// Creates folder/Reportqueue.mdb and folder/Reportqueuearchive.mdb with their
// tables, the counter row and the test objects. Refuses (std::runtime_error)
// to overwrite an existing database unless options.force. Returns one line
// per thing made, for the tool to print.
std::vector<std::string> setupProgramFolder(const SetupOptions& options);

}  // namespace quorlin::tools
