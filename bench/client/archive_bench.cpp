// ArchiveQueue over a large queue, and how long it holds others off.
//   bench_archive [--rows 1000000]
// Fills a fresh queue with completed rows, archives them while a second
// connection keeps taking the queue's write lock (as the server completing a
// row does), and prints the archiving's time and rows/s, and the longest and
// median waits of that writer for the lock.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "client/ctamsek.h"
#include "queuedb/install.h"
#include "queuedb/queue_request.h"
#include "sqlite/sqlite.h"

int main(int argc, char** argv) {
  long rows = 1000000;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::string(argv[i]) == "--rows") rows = std::atol(argv[i + 1]);
  char pattern[] = "/tmp/quorlin-archive-bench-XXXXXX";
  const std::string folder = ::mkdtemp(pattern);
  quorlin::queuedb::createQueueDatabases(folder, true);
  const std::string queuePath = folder + "/" + std::string(quorlin::queuedb::kQueueFileName);
  {
    quorlin::sqlite::Database db(queuePath);
    quorlin::sqlite::WriteTransaction tx(db);
    auto insert = db.prepare(
        "INSERT INTO tblReportQueue (Sequence, DatabasePath, ReportName, QueryName, QueryText, ReportFormat, "
        "ReportFile, Complete, TimeStamp) VALUES (?1, '/srv/data/sales.sqlite', 'rptSales', 'qrySales', "
        "'WHERE Region=''East''', 'PDF', 'Report' || (?1 % 200) || '.PDF', 1, '2026-12-18 10:00:00')");
    for (long n = 1; n <= rows; ++n) {
      insert.reset();
      insert.bind(1, static_cast<std::int64_t>(n));
      insert.step();
    }
    tx.commit();
  }

  std::atomic<bool> done{false};
  std::vector<double> waits;
  std::thread writer([&] {
    quorlin::sqlite::Database db(queuePath, quorlin::sqlite::OpenMode::ReadWrite, 60000);
    while (!done) {
      const auto t0 = std::chrono::steady_clock::now();
      {
        quorlin::sqlite::WriteTransaction tx(db);
        tx.commit();
      }
      waits.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const auto t0 = std::chrono::steady_clock::now();
  const int outcome = quorlin::client::CTamsek().ArchiveQueue(queuePath);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  done = true;
  writer.join();
  std::sort(waits.begin(), waits.end());
  std::printf("rows %ld  outcome %d  archiving %.2f s  (%.0f rows/s)\n", rows, outcome, seconds, rows / seconds);
  if (!waits.empty())
    std::printf("writer: %zu lock takes, median wait %.4f s, longest %.4f s\n", waits.size(),
                waits[waits.size() / 2], waits.back());
  std::filesystem::remove_all(folder);
  return outcome == 1 ? 0 : 1;
}
