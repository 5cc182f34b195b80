#include "server/settings/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace quorlin::settings {
namespace {

[[noreturn]] void fail(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

SettingsFileWriter::SettingsFileWriter(std::string path) : path_(std::move(path)), temp_(path_ + ".XXXXXX") {
  // mkostemp makes the file 0600 with O_EXCL: nothing another user put
  // under a guessed name beside the file is ever followed or opened.
  std::vector<char> name(temp_.begin(), temp_.end());
  name.push_back('\0');
  fd_ = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd_ < 0) fail(errno, "Cannot create a new file beside '" + path_ + "'");
  temp_.assign(name.data());
}

SettingsFileWriter::~SettingsFileWriter() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) ::unlink(temp_.c_str());
}

void SettingsFileWriter::commit(std::string_view bytes) {
  if (committed_ || fd_ < 0) fail(EINVAL, "'" + path_ + "' was already written");
  mode_t mode = kSettingsFileMode;
  struct stat old {};
  if (::stat(path_.c_str(), &old) == 0) {
    mode &= old.st_mode;
    // The old owner and group stay where the writer may keep them (root
    // may; a member of the old group may keep the group).
    if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) && ::fchown(fd_, old.st_uid, old.st_gid) != 0 &&
        ::fchown(fd_, static_cast<uid_t>(-1), old.st_gid) != 0) {
      // Otherwise the new file is the writer's, as any file they make.
    }
  } else if (errno != ENOENT) {
    fail(errno, "Cannot read the mode of '" + path_ + "'");
  }
  // fchmod is not narrowed by the umask: the mode is exactly the one chosen.
  if (::fchmod(fd_, mode) != 0) fail(errno, "Cannot set the mode of '" + temp_ + "'");
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno, "Cannot write '" + temp_ + "'");
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd_) != 0) fail(errno, "Cannot write '" + temp_ + "'");
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) fail(errno, "Cannot write '" + temp_ + "'");
  if (::rename(temp_.c_str(), path_.c_str()) != 0) fail(errno, "Cannot replace '" + path_ + "'");
  committed_ = true;
  // The rename itself survives a power loss once the folder is synced.
  const int folder = ::open(folderOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
}

void writeSettingsFile(const std::string& path, std::string_view bytes) {
  SettingsFileWriter writer(path);
  writer.commit(bytes);
}

}  // namespace quorlin::settings
