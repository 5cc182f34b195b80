// posix/unique_fd.h: the one owner of a POSIX file descriptor.
//
// Every module that opens a file by descriptor (settings files, report
// objects, /proc readings) holds it in a UniqueFd, so no path leaks it.
#pragma once

#include <unistd.h>

namespace quorlin::posix {

// Owns `fd` (or nothing, when it is negative) and closes it at the end of
// its life. Move-only; not thread-safe (one owner at a time).
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  // Closes now and returns close()'s result, so that a failing close (a
  // late write error) can be seen; the descriptor is given up either way.
  int close() noexcept {
    const int rc = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return rc;
  }

 private:
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

}  // namespace quorlin::posix
