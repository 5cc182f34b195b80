// tests/support/full_disk.h: a small tmpfs that is (nearly) full, for the
// tests of writes that run out of space. Mounting needs root; where it
// fails the fixture says so and the tests skip.
#pragma once

#include <cstddef>
#include <string>

#include "tests/support/temp_dir.h"

namespace quorlin::testing {

class FullDisk {
 public:
  // Mounts a 1 MB tmpfs in a temporary folder and fills it but for `freeBytes`
  // (rounded to whole 4 KB pages by the file system).
  explicit FullDisk(std::size_t freeBytes = 0);
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;
  ~FullDisk();  // unmounts

  bool mounted() const { return mounted_; }
  std::string file(const std::string& name) const { return dir_.file(name); }
  const std::string& path() const { return dir_.path(); }
  // Changes the free space left, e.g. to write a fixture before filling.
  void leaveFree(std::size_t freeBytes);

 private:
  TempDir dir_;
  bool mounted_ = false;
};

}  // namespace quorlin::testing
