// server/settings/settings_file.h: how a settings file of the program folder
// (REPORTS.DAT, quorlin.conf) is written.
//
// The settings name the report folder, the queue and the gateway's clients
// ([tokens]); the group that shares the folder with the web server reads
// them and must never write them. Every program that rewrites one goes
// through SettingsFileWriter, so the file is always replaced whole with a
// mode that gives the group read access at most, whatever the umask.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace quorlin::settings {

// The mode of a settings file: the owner reads and writes, the group reads.
inline constexpr mode_t kSettingsFileMode = 0640;

// One rewrite of the file at `path`: the new bytes go into a temporary file
// beside it (made when the writer is made), which commit() renames over the
// old file, so a reader sees the old file or the new one, never half.
// The new file's mode is kSettingsFileMode narrowed by the old file's (a file
// kept 0600 stays 0600; one left 0660 or 0644 becomes 0640); it keeps the old
// file's owner and group where the writer may set them (as root), and a new
// file has the writer's user and the group a new file in the folder gets.
// Not for several threads at once; writers in several processes each use a
// temporary file of their own, and the last rename wins.
class SettingsFileWriter {
 public:
  // Throws std::system_error naming the temporary file when it cannot be
  // made (no such folder, no write permission); nothing is changed then.
  explicit SettingsFileWriter(std::string path);
  SettingsFileWriter(const SettingsFileWriter&) = delete;
  SettingsFileWriter& operator=(const SettingsFileWriter&) = delete;
  // Removes the temporary file unless commit() succeeded.
  ~SettingsFileWriter();

  // Writes `bytes`, syncs them to the disk and renames the file over `path`.
  // At most once. Throws std::system_error naming the file and the system's
  // reason; the old file is then unchanged.
  void commit(std::string_view bytes);

 private:
  std::string path_;
  std::string temp_;
  int fd_ = -1;
  bool committed_ = false;
};

// SettingsFileWriter(path).commit(bytes), for a caller with the bytes in hand.
void writeSettingsFile(const std::string& path, std::string_view bytes);

}  // namespace quorlin::settings
