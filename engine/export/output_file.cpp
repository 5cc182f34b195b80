#include "engine/export/output_file.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorlin::exporting {
namespace {
// mkstemp's six random characters, after the target's name and a dot.
constexpr std::string_view kTemporarySuffix = ".XXXXXX";

// A system_error, so a caller can tell a full disk by its code; its text
// is "what 'path': " and the system's words for the error.
std::system_error fileError(const std::string& what, const std::string& path, int err) {
  return std::system_error(std::error_code(err, std::generic_category()), what + " '" + path + "'");
}

// Gives the complete file at `from` the name `to`, removing a file of that
// name first. A rename over an existing name makes ext4 write the new file's
// data out before it returns (milliseconds on a busy disk); a rename to a
// name that is free does not. Either way no reader ever sees a partial file
// under `to`: in between, the name is briefly absent, never incomplete; a
// reader that has the old file open keeps reading it. Returns false with
// errno set on failure.
bool moveToFreshName(const std::string& from, const std::string& to) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EINVAL || errno == ENOSYS) break;  // a file system without the flag
    if (errno != EEXIST) return false;
    // Another file holds the name (an earlier report of a recycled name):
    // it goes, and the name is taken again unless somebody took it first.
    if (::unlink(to.c_str()) != 0 && errno != ENOENT) return false;
  }
  return std::rename(from.c_str(), to.c_str()) == 0;
}
}  // namespace

PendingFile::PendingFile(std::string target) : target_(std::move(target)) {
  if (target_.empty()) throw std::runtime_error("No output file name was given.");
  std::string pattern = target_ + std::string(kTemporarySuffix);
  // mkstemp overwrites the six X's in place, so `pattern` holds the real name afterwards.
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) throw fileError("Cannot write the file", target_, errno);
  ::close(fd);
  temp_ = pattern;
}

std::optional<std::string> pendingTargetOf(std::string_view fileName) {
  if (fileName.size() <= kTemporarySuffix.size()) return std::nullopt;
  // "r.csv.a1B2c3" has 12 characters, so the dot is looked for at 12 - 7 = 5 and the target is
  // "r.csv".
  const std::size_t dot = fileName.size() - kTemporarySuffix.size();
  if (fileName[dot] != '.') return std::nullopt;
  for (char c : fileName.substr(dot + 1))
    if (!std::isalnum(static_cast<unsigned char>(c))) return std::nullopt;
  return std::string(fileName.substr(0, dot));
}

PendingFile::~PendingFile() {
  if (!committed_) ::unlink(temp_.c_str());
}

void PendingFile::commit() {
  // The writers that wrote through a library of their own (the .xlsx zip,
  // the .xls container, pictures) are measured here.
  struct stat st {};
  if (::stat(temp_.c_str(), &st) == 0) meter_.reached(static_cast<std::uint64_t>(st.st_size));
  // mkstemp gives 0600; a report is read by the web server's user too.
  mode_t mask = ::umask(0);
  ::umask(mask);
  if (::chmod(temp_.c_str(), 0666 & ~mask) != 0 || !moveToFreshName(temp_, target_))
    throw fileError("Cannot write the file", target_, errno);
  committed_ = true;
}

TextOutput::TextOutput(std::string target) : file_(std::move(target)) {
  fp_ = std::fopen(file_.tempPath().c_str(), "wb");
  if (!fp_) throw fileError("Cannot write the file", file_.target(), errno);
  buffer_.reserve(1 << 16);
}

TextOutput::~TextOutput() {
  if (fp_) std::fclose(fp_);
}

void TextOutput::write(std::string_view text) {
  file_.meter().add(text.size());
  buffer_.append(text);
  if (buffer_.size() >= (1 << 16)) flush();
}

void TextOutput::flush() {
  if (!buffer_.empty() && std::fwrite(buffer_.data(), 1, buffer_.size(), fp_) != buffer_.size()) {
    throw fileError("Cannot write the file", file_.target(), errno);
  }
  buffer_.clear();
}

void TextOutput::commit() {
  flush();
  std::FILE* fp = fp_;
  fp_ = nullptr;
  if (std::fflush(fp) != 0) {
    int err = errno;
    std::fclose(fp);
    throw fileError("Cannot write the file", file_.target(), err);
  }
  if (std::fclose(fp) != 0) throw fileError("Cannot write the file", file_.target(), errno);
  file_.commit();
}

}  // namespace quorlin::exporting
