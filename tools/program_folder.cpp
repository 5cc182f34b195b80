/*
 * Picks the program folder from the arguments, falling back to the running executable's directory.
 */
#include "tools/program_folder.h"

#include <cstddef>
#include <filesystem>
#include <stdexcept>

namespace quorlin::tools {

std::string takeProgramFolder(std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--folder") continue;
    if (i + 1 >= args.size()) throw std::runtime_error("--folder needs a folder");
    std::string folder = args[i + 1];
    // Removes flag and value together; a second --folder would stay in args.
    args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i + 2));
    return folder;
  }
  // Doesn't depend on the working directory.
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

}  // namespace quorlin::tools
