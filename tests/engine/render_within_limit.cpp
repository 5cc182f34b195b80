// render_within_limit: renders one stored report, or turns a snapshot into a
// PDF, in a process whose address space is limited, for the bounded-memory
// test (memory_bound_check.cpp).
//   render_within_limit LIMIT_MB DB REPORT OUT
//   render_within_limit LIMIT_MB --snapshot SNAPSHOT OUT.pdf
// LIMIT_MB 0 sets no limit. The limit is set first, before Qt or fontconfig
// reserve anything. On success prints "vmpeak_kb N" (the address space the
// process reached) and "pages N", and exits 0; a failure (an allocation refused) exits 1.
#include <sys/resource.h>

#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <string>

#include "engine/app/application.h"
#include "engine/formats/formats.h"
#include "engine/render/render.h"
#include "engine/render/snapshot.h"

namespace {

long vmPeakKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmPeak:", 0) == 0) return std::atol(line.c_str() + 7);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: render_within_limit LIMIT_MB DB REPORT OUT\n";
    return 2;
  }
  const long limitMb = std::atol(argv[1]);
  if (limitMb > 0) {
    const rlimit limit{static_cast<rlim_t>(limitMb) << 20, static_cast<rlim_t>(limitMb) << 20};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) {
      std::cerr << "setrlimit failed\n";
      return 2;
    }
  }
  try {
    using namespace quorlin;
    const std::string out = argv[4];
    if (std::string(argv[2]) == "--snapshot") {
      // As `quorlin snapshot` converts: the file's pages straight to the writer.
      auto sink = render::pdfSink(out);
      render::readSnapshot(argv[3], *sink);
      std::cout << "vmpeak_kb " << vmPeakKb() << "\n";
      return 0;
    }
    const formats::ReportFormat* format = formats::byFileExtension(out.substr(out.rfind('.') + 1));
    if (!format) throw std::runtime_error("no format for " + out);
    engine::RequesterDatabase db(argv[2]);
    engine::OpenedReport report(db, argv[3], "");
    engine::writeReport(report, std::string(format->outputTo), out);
    std::cout << "vmpeak_kb " << vmPeakKb() << "\npages " << report.pageCount() << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "render_within_limit: " << e.what() << "\n";
    return 1;
  }
}
