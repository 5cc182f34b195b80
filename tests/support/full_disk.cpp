/*
 * Fills a small tmpfs by growing one filler file until a write fails, then cuts that file back by
 * the number of bytes wanted free.
 */
#include "tests/support/full_disk.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

namespace quorlin::testing {
namespace {
constexpr const char* kFiller = ".filler";
}

FullDisk::FullDisk(std::size_t freeBytes) {
  mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=1m") == 0;
  if (mounted_) leaveFree(freeBytes);
}

FullDisk::~FullDisk() {
  // MNT_DETACH lets go of the mount even while a file on it is open. This body runs before dir_ is
  // destroyed, so the folder is unmounted before it is removed.
  if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
}

void FullDisk::leaveFree(std::size_t freeBytes) {
  const std::string filler = dir_.file(kFiller);
  ::unlink(filler.c_str());
  {
    std::ofstream out(filler, std::ios::binary);
    const std::vector<char> block(4096, 'f');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
  }
  // The stream stopped at the first short write; what it still held is lost.
  std::error_code ignored;
  const auto size = std::filesystem::file_size(filler, ignored);
  if (!ignored && freeBytes > 0)
    std::filesystem::resize_file(filler, size > freeBytes ? size - freeBytes : 0, ignored);
}

}  // namespace quorlin::testing
