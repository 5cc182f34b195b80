// server/queue/report_files.h: how the server names its report files and
// when it removes old ones ([output] of quorlin.conf).
//
// By default a request's file is Report{N mod MaxReports}.EXT and names come
// round again; [output] names=unique gives Report{N}-{random}.EXT instead,
// never reused and not to be guessed, for sites whose visitors must not see
// each other's reports. [output] keep_hours removes report files older than
// that from the report folder. Only names this module gives are touched.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"

namespace quorlin::queue {

// The file name for request `sequence`: the recycled name of
// outputFileName, or with OutputNames::Unique "Report" + sequence + "-" +
// 32 random hex digits + "." + extension. Throws as outputFileName does
// (recycled names only) and std::system_error when no random bytes come.
std::string nameReportFile(std::int32_t sequence, std::int16_t maxReports, std::string_view extension,
                           config::OutputNames names);

// Removes old report files from a report folder, at most once a minute.
// Threads: one object per run of the loop.
class OldReportRemoval {
 public:
  // keepHours 0 removes nothing.
  explicit OldReportRemoval(int keepHours) : keepHours_(keepHours) {}

  // Removes from `folder` every regular file with a report file's name (see
  // isReportFileName) last written more than keepHours before `now`, unless
  // a removal ran less than a minute before. Ignores every failure: a file
  // that cannot be removed stays for the next time. Returns how many it
  // removed.
  int run(const std::string& folder,
          std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

 private:
  int keepHours_;
  std::optional<std::chrono::system_clock::time_point> last_;
};

}  // namespace quorlin::queue
