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

// Overwrites page `page` (from 1) of the closed SQLite file at `path` with
// garbage, as a failing disk or a stray write would. Throws
// std::runtime_error when the file cannot be written.
void damageDatabasePage(const std::string& path, int page);
// The root page of `table` in the SQLite file at `path` (tblReportQueue's
// is page 3 of a queue file made by makeQueueDatabases, page 2 holding the
// file's pointer map).
int tableRootPage(const std::string& path, const std::string& table);

}  // namespace quorlin::testing
