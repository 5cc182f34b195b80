// Placeholder until the writers land: every call fails with a clear message.
#include "engine/export/export.h"

#include <stdexcept>

namespace quorlin::exporting {
namespace {
[[noreturn]] void notYet(const char* what) {
  throw std::runtime_error(std::string("The ") + what + " writer is not available in this build.");
}
}  // namespace
void writeRtf(const pages::Pages&, const std::string&) { notYet("Rich Text"); }
void writeHtml(const pages::Pages&, const std::string&) { notYet("HTML"); }
void writeReportWorkbook(const pages::Pages&, const std::string&) { notYet("Excel"); }
void writeRawWorkbook(sqlite3_stmt*, const std::string&, const std::string&, bool) {
  notYet("Excel");
}
}  // namespace quorlin::exporting
