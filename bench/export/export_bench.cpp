// export_bench: one writer run per process, so that /usr/bin/time measures
// its time and peak memory alone (see run.sh).
//   export_bench raw DB TABLE OUT.xls          the raw export of a table
//   export_bench report rtf|xls|htm ROWS OUT   the grouped sales report
// Prints the writer's own wall time in milliseconds.
#include <chrono>
#include <iostream>
#include <string>

#include "engine/data/requester_db.h"
#include "engine/export/export.h"
#include "tests/export/report_fixture.h"

int main(int argc, char** argv) {
  using namespace quorlin;
  const std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "raw" && argc == 5) {
      engine::RequesterDatabase db(argv[2], engine::DatabaseAccess::ReadOnly);
      const auto start = std::chrono::steady_clock::now();
      auto rows = db.selectAll(argv[3]);
      exporting::writeRawWorkbook(rows, argv[3], argv[4], true);
      std::cout << std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count()
                << "\n";
      return 0;
    }
    if (mode == "report" && argc == 5) {
      const std::string format = argv[2];
      const auto report = testing::salesReport(testing::sampleSales(std::stoi(argv[3])));
      const auto start = std::chrono::steady_clock::now();
      if (format == "rtf") exporting::writeRtf(report, argv[4]);
      else if (format == "xls") exporting::writeReportWorkbook(report, argv[4]);
      else if (format == "htm") exporting::writeHtml(report, argv[4]);
      else throw std::runtime_error("unknown format " + format);
      std::cout << std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count()
                << "\n";
      return 0;
    }
  } catch (const std::exception& e) {
    std::cerr << "export_bench: " << e.what() << "\n";
    return 1;
  }
  std::cerr << "usage: export_bench raw DB TABLE OUT.xls | export_bench report rtf|xls|htm ROWS OUT\n";
  return 2;
}
