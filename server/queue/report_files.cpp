/*
 * Names the file a request's report is written to and clears expired reports out of the folder.
 * The clearing recognises files only through isReportFileName, so a new naming form must be
 * accepted there too or its files are never removed.
 */
#include "server/queue/report_files.h"

#include <filesystem>
#include <system_error>

#include "platform/random.h"
#include "server/queue/run_queue_internal.h"

namespace quorlin::queue {

std::string nameReportFile(std::int32_t sequence, std::int16_t maxReports, std::string_view extension,
                           config::OutputNames names) {
  if (names == config::OutputNames::Recycle) return outputFileName(sequence, maxReports, extension);
  // 128 random bits: the name alone must not lead anyone to the file.
  return "Report" + std::to_string(sequence) + "-" + platform::randomHex(16) + "." + std::string(extension);
}

int OldReportRemoval::run(const std::string& folder, std::chrono::system_clock::time_point now) {
  if (keepHours_ <= 0) return 0;
  if (last_ && now - *last_ < std::chrono::minutes(1)) return 0;
  // Set before the scan, so a pass that fails also waits out the minute.
  last_ = now;
  namespace fs = std::filesystem;
  const auto oldest = now - std::chrono::hours(keepHours_);
  int removed = 0;
  std::error_code ec;
  // A folder that cannot be opened sets ec and ends the loop; errors on single files go to fileEc,
  // so the scan carries on past them.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fileEc;
    if (!isReportFileName(it->path().filename().string()) || !it->is_regular_file(fileEc)) continue;
    const auto written = fs::last_write_time(it->path(), fileEc);
    if (fileEc || std::chrono::file_clock::to_sys(written) >= oldest) continue;
    if (fs::remove(it->path(), fileEc)) ++removed;
  }
  return removed;
}

}  // namespace quorlin::queue
