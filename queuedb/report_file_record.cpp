/*
 * Reduces a path or an open descriptor to the size, time and inode that identify a regular file,
 * and supplies the SQL of the table for such notes.
 */
#include "queuedb/report_file_record.h"

#include <sys/stat.h>

namespace quorlin::queuedb {
namespace {

std::optional<FileIdentity> identity(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  // Seconds are widened to 64 bits before the multiplication; 5 s and 7 ns give 5000000007.
  return FileIdentity{static_cast<std::int64_t>(st.st_size),
                      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                      static_cast<std::int64_t>(st.st_ino)};
}

}  // namespace

std::optional<FileIdentity> identifyFile(const std::string& path) {
  struct stat st {};
  // lstat describes a link itself, which then fails the regular-file test in identity().
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return identity(st);
}

std::optional<FileIdentity> identifyFile(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return identity(st);
}

std::string reportFilesTableSql() {
  return "CREATE TABLE IF NOT EXISTS " + std::string(kReportFilesTable) +
         " (ReportFile TEXT PRIMARY KEY, Sequence INTEGER NOT NULL, FileSize INTEGER NOT NULL,"
         " FileMtimeNs INTEGER NOT NULL, FileInode INTEGER NOT NULL)";
}

}  // namespace quorlin::queuedb
