// platform/file_lock.h: an exclusive lock held on a lock file.
//
// The lock is flock(2) on the open file, so the kernel drops it when the
// holder ends in any way, a crash included; a stale lock file never blocks
// anyone. Two holders in one process conflict as two processes do.
#pragma once

#include <optional>
#include <string>

namespace quorlin::platform {

class FileLock {
 public:
  // Opens `path` (creating it, mode 0644) and waits for the lock. Throws
  // std::runtime_error naming the file when it cannot be opened or locked.
  static FileLock acquire(const std::string& path);
  // The same without waiting: std::nullopt when someone else holds it.
  // Throws like acquire for a file that cannot be opened.
  static std::optional<FileLock> tryAcquire(const std::string& path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Releases the lock; the file stays.
  ~FileLock();

 private:
  explicit FileLock(int fd) noexcept : fd_(fd) {}
  static std::optional<FileLock> lock(const std::string& path, bool wait);
  int fd_ = -1;
};

// The lock that spans setting a PDF printer's output path and the print
// that reads it: printers.lock in configFolder(), shared by every server of
// this user, whatever its program folder. Throws std::runtime_error (or
// StoreError when no configuration folder is known).
FileLock lockPrinters();

}  // namespace quorlin::platform
