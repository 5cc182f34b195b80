/*
 * Ties an exclusive flock to the lifetime of an open descriptor: whoever owns the FileLock holds
 * the lock, and closing the descriptor gives it up. Both public ways in go through lock(), which
 * differs for them only in whether it blocks.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "platform/ini_file.h"

namespace quorlin::platform {

std::optional<FileLock> FileLock::lock(const std::string& path, bool wait) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("Cannot open the lock file " + path + ": " + std::strerror(errno) + ".");
  // Owns the descriptor from here on, so the nullopt and throwing paths below close it too.
  FileLock held(fd);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return held;
  // Reached when another holder has the lock; other errors throw even without waiting.
  if (!wait && errno == EWOULDBLOCK) return std::nullopt;
  throw std::runtime_error("Cannot lock " + path + ": " + std::strerror(errno) + ".");
}

// A waiting lock() returns a lock or throws, never nullopt, so the dereference holds.
FileLock FileLock::acquire(const std::string& path) { return std::move(*lock(path, true)); }

std::optional<FileLock> FileLock::tryAcquire(const std::string& path) { return lock(path, false); }

// The source is left with -1, so its destructor does not close the descriptor now owned here.
FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

FileLock lockPrinters() {
  const std::filesystem::path folder = configFolder();
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);  // a failure shows in the open
  return FileLock::acquire((folder / "printers.lock").string());
}

}  // namespace quorlin::platform
