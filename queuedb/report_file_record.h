// queuedb/report_file_record.h: which request the file now under a report
// name was made for, as the server records it with the request's completion.
//
// Report names come round again (Report{N mod MaxReports}.EXT), so a name
// alone does not say whose file it is. In the transaction that completes a
// request with a file, the server notes the identity of the file it wrote
// under that name, replacing the note of the request that had the name
// before; a reader (the gateway) hands a file only to the request the note
// names, and only while the file is still the one noted. The notes live in
// a table of the server's own beside tblReportQueue (created when first
// needed), so tblReportQueue keeps its fields and existing queue files work
// unchanged. One note per name: the table never holds more notes than the
// report folder has names.
//
// Threads: every function is safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorlin::queuedb {

inline constexpr std::string_view kReportFilesTable = "quorlin_report_files";

// What tells one version of a file from every other: its size, its last
// modification in nanoseconds and its inode. The device is left out: a
// gateway on another host that mounts the same report folder sees the same
// inode and times but a device number of its own.
struct FileIdentity {
  std::int64_t size = 0, mtimeNs = 0, inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the regular file at `path`, not following a symbolic
// link; nullopt when there is none (missing, a link, a folder).
std::optional<FileIdentity> identifyFile(const std::string& path);
// The same for an open descriptor: what a reader checks before it sends
// the bytes of that descriptor.
std::optional<FileIdentity> identifyFile(int fd);

// The note for one report name: the request it was written for and what
// the file was then.
struct RecordedFile {
  std::int64_t sequence = 0;
  FileIdentity identity;
};

// SQL that creates the notes' table of a SQLite queue when it is missing:
// ReportFile the bare name, Sequence the request it was written for.
std::string reportFilesTableSql();

}  // namespace quorlin::queuedb
