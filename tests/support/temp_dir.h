// tests/support/temp_dir.h: a temporary folder removed with everything in it.
#pragma once

#include <filesystem>
#include <string>

namespace quorlin::testing {

class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Makes a program folder's two databases in `folder` the way `quorlin setup` does.
void makeQueueDatabases(const std::string& folder);

}  // namespace quorlin::testing
