// tools/program_folder.h: which program folder a subcommand works on.
#pragma once

#include <string>
#include <vector>

namespace quorlin::tools {

// The program folder: --folder DIR, taken out of `args`, else the folder
// holding this program, where it is installed beside Reports. Throws
// std::runtime_error when --folder names no folder.
std::string takeProgramFolder(std::vector<std::string>& args);

}  // namespace quorlin::tools
