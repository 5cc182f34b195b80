// server/queue/run_queue_internal.h: the naming rules of the polling loop,
// apart from its public header so that only the loop and its tests see them.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>
#include <string>
#include <string_view>

#include "engine/formats/formats.h"

namespace quorlin::queue {

// The format a request's ReportFormat asks for: its row when the code is
// known exactly, the PDF row for every other text.
const formats::ReportFormat& normaliseFormat(const std::string& reportFormat);

// "Report" + (sequence mod maxReports) + "." + extension. Throws
// std::domain_error("Division by zero") when maxReports is 0.
std::string outputFileName(std::int32_t sequence, std::int16_t maxReports, std::string_view extension);

// True for a name the naming rule can give: "Report", a whole number, ".",
// the extension of a known format.
bool isReportFileName(std::string_view name);

// Removes from `folder` every temporary file of a report file (see
// exporting::pendingTargetOf) that a killed run left behind, except those
// of the report files `inUse` names (the live claims of every server on the
// queue, asked after the folder is listed). Ignores every failure: a file
// that cannot be removed stays, and nothing is removed when `inUse` throws.
void removeStaleTemporaries(const std::string& folder, const std::function<std::vector<std::string>()>& inUse);

// The WHERE split of a request's QueryText.
struct WhereSplit {
  std::string queryText;
  std::string whereClause;
};
WhereSplit splitWhere(const std::string& queryText);

}  // namespace quorlin::queue
