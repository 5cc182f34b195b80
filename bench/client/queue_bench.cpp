// The queue's latency and throughput with the console server, side by side
// in one run, each figure the median of three runs:
//   bench_queue --reports PATH_TO_Reports [--round-trips 40] [--callers 50] [--pdfs 120]
// (--callers 0 and --pdfs 0 leave those parts out)
// 1. Round trip of a one-page RTF (rptTest, filtered) with one caller back to back,
//    p50 and p99, polling ([queue] wake_ups=off, QUORLIN_WAKE_UPS=off for
//    the caller) against wake-ups.
// 2. The same with 50 callers at once, p50 and p99.
//    Then 50 callers with SQLite's own busy back-off for the queue's writers
//    (QUORLIN_SQLITE_BUSY=backoff) against the 0.2 ms retry, and with four
//    servers. The round trips also on a PostgreSQL queue of a cluster the
//    benchmark starts (initdb, as the tests do).
// 3. Throughput of one-page PDFs queued at once, with 1, 2 and 4 servers on
//    one queue. Each server has a program folder and a user of its own
//    (QUORLIN_CONFIG_HOME), since one user's PDF prints go one at a time;
//    the others name the first folder's queue in [queue] url.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "client/ctamsek.h"
#include "queuedb/pg_queue.h"
#include "sqlite/sqlite.h"
#include "tests/support/pg_cluster.h"

namespace {

using Clock = std::chrono::steady_clock;

// Every request filters rptTest rather than rewriting qryTest: requests that
// rewrite the saved queries of one requester database are produced one at
// a time, whatever the number of servers (that database's queries lock).
constexpr const char* kFilter = "WHERE ID > 0";

struct Folder {
  std::string path, reports;
};

std::string tempFolder() {
  std::string folder = (std::filesystem::temp_directory_path() / "quorlin-bench-XXXXXX").string();
  if (!mkdtemp(folder.data())) std::exit(1);
  return folder;
}

// A program folder laid out by `quorlin setup` with its own user; `queue`
// (when given) is the queue its server works on instead of its own.
Folder makeFolder(const std::string& root, int index, const std::string& reportsProgram, const std::string& reportDir,
                  const std::string& queue, bool wakeUps) {
  Folder f{root + "/server" + std::to_string(index), reportDir};
  const std::string setup = "QUORLIN_CONFIG_HOME='" + f.path + "/config' " + BENCH_QUORLIN_TOOL + " setup '" +
                            f.path + "' --force --report-dir '" + reportDir + "' >/dev/null";
  if (std::system(setup.c_str()) != 0) std::exit(1);
  std::filesystem::copy_file(reportsProgram, f.path + "/Reports");
  std::ofstream conf(f.path + "/quorlin.conf");
  conf << "[queue]\nwake_ups=" << (wakeUps ? "on" : "off") << "\n";
  if (!queue.empty()) conf << "url=" << queue << "\n";
  return f;
}

pid_t startServer(const Folder& f) {
  pid_t pid = fork();
  if (pid == 0) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("QUORLIN_CONFIG_HOME", (f.path + "/config").c_str(), 1);
    const std::string program = f.path + "/Reports";
    execl(program.c_str(), "Reports", nullptr);
    _exit(127);
  }
  return pid;
}

void stopServer(pid_t pid) {
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

double median3(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct RoundTrips {
  int callers = 1, each = 40, servers = 1;
  bool wakeUps = true;
  bool sqliteBackoff = false;  // SQLite's own busy back-off instead of the 0.2 ms retry
  std::string pgUri;           // a PostgreSQL queue instead of the folder's file
};

// Latencies in ms of `callers` processes making `each` RTF requests one
// after another against `servers` servers.
std::vector<double> roundTrips(const std::string& reportsProgram, const RoundTrips& t) {
  const std::string root = tempFolder();
  if (t.sqliteBackoff) setenv("QUORLIN_SQLITE_BUSY", "backoff", 1);
  std::vector<Folder> folders;
  for (int s = 0; s < t.servers; ++s)
    folders.push_back(makeFolder(root, s, reportsProgram, root + "/reports",
                                 !t.pgUri.empty() ? t.pgUri : s == 0 ? "" : root + "/server0/Reportqueue.mdb",
                                 t.wakeUps));
  std::vector<pid_t> pids;
  for (const Folder& f : folders) pids.push_back(startServer(f));
  const std::string queue = t.pgUri.empty() ? folders[0].path + "/Reportqueue.mdb" : t.pgUri;
  const std::string database = folders[0].path + "/Reportqueuearchive.mdb";
  {
    // A few requests first, so the servers' start-up is not measured.
    quorlin::client::CTamsek warm;
    for (int s = 0; s < 2 * t.servers; ++s)
      warm.MakeReport(queue, database, "rptTest", "qryTest", kFilter, "RTF");
  }
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  for (int c = 0; c < t.callers; ++c) {
    if (fork() == 0) {
      close(fds[0]);
      if (!t.wakeUps) setenv("QUORLIN_WAKE_UPS", "off", 1);
      quorlin::client::CTamsek tamsek;
      for (int r = 0; r < t.each; ++r) {
        const auto t0 = Clock::now();
        const std::string result =
            tamsek.MakeReport(queue, database, "rptTest", "qryTest", kFilter, "RTF");
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (result.rfind("Report Error: ", 0) == 0) {
          std::fprintf(stderr, "%s\n", result.c_str());
          ms = -1;
        }
        if (write(fds[1], &ms, sizeof ms) != sizeof ms) _exit(1);
      }
      _exit(0);
    }
  }
  close(fds[1]);
  std::vector<double> latency;
  for (double ms; read(fds[0], &ms, sizeof ms) == sizeof ms;)
    if (ms >= 0) latency.push_back(ms);
  close(fds[0]);
  for (int c = 0; c < t.callers; ++c) wait(nullptr);
  for (pid_t pid : pids) stopServer(pid);
  unsetenv("QUORLIN_SQLITE_BUSY");
  std::filesystem::remove_all(root);
  return latency;
}

// Seconds for `servers` servers to drain `count` one-page PDF requests
// queued at once.
double pdfDrain(const std::string& reportsProgram, int servers, int count) {
  const std::string root = tempFolder();
  const std::string reportDir = root + "/reports";
  std::vector<Folder> folders;
  for (int s = 0; s < servers; ++s)
    folders.push_back(makeFolder(root, s, reportsProgram, reportDir,
                                 s == 0 ? "" : root + "/server0/Reportqueue.mdb", true));
  const std::string queue = folders[0].path + "/Reportqueue.mdb";
  const std::string database = folders[0].path + "/Reportqueuearchive.mdb";
  std::vector<pid_t> pids;
  for (const Folder& f : folders) pids.push_back(startServer(f));
  // Every server's start-up is done once each has produced a request.
  {
    quorlin::client::CTamsek warm;
    for (int s = 0; s < servers * 2; ++s)
      warm.MakeReport(queue, database, "rptTest", "qryTest", kFilter, "PDF");
  }
  quorlin::sqlite::Database db(queue);
  const auto t0 = Clock::now();
  {
    quorlin::sqlite::WriteTransaction tx(db);
    auto next = db.prepare("SELECT NextCounter FROM tblReportQueue_ID");
    next.step();
    const std::int64_t first = next.int64(0);
    next.reset();
    auto insert = db.prepare(
        "INSERT INTO tblReportQueue (Sequence, DatabasePath, ReportName, QueryName, QueryText, ReportFormat)"
        " VALUES (?1, ?2, 'rptTest', 'qryTest', ?3, 'PDF')");
    for (int i = 0; i < count; ++i) {
      insert.reset();
      insert.bind(1, first + i).bind(2, database).bind(3, kFilter);
      insert.step();
    }
    auto advance = db.prepare("UPDATE tblReportQueue_ID SET NextCounter = ?1");
    advance.bind(1, first + count);
    advance.step();
    tx.commit();
  }
  auto waiting = db.prepare("SELECT count(*) FROM tblReportQueue WHERE Complete=0");
  for (;;) {
    waiting.reset();
    waiting.step();
    if (waiting.int64(0) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  auto failed = db.prepare("SELECT count(*) FROM tblReportQueue WHERE ReportFile IS NULL");
  failed.step();
  if (failed.int64(0) != 0) std::fprintf(stderr, "%lld PDF request(s) failed\n", static_cast<long long>(failed.int64(0)));
  for (pid_t pid : pids) stopServer(pid);
  std::filesystem::remove_all(root);
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  std::string reports;
  int roundTripCount = 40, callers = 50, pdfs = 120;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--reports") reports = std::filesystem::absolute(argv[i + 1]).string();
    else if (a == "--round-trips") roundTripCount = std::atoi(argv[i + 1]);
    else if (a == "--callers") callers = std::atoi(argv[i + 1]);
    else if (a == "--pdfs") pdfs = std::atoi(argv[i + 1]);
  }
  if (reports.empty()) {
    std::fprintf(stderr, "usage: bench_queue --reports PATH_TO_Reports [--round-trips N] [--callers N] [--pdfs N]\n");
    return 2;
  }
  std::printf("server: %s; every figure the median of three runs\n", reports.c_str());
  quorlin::testing::PgCluster cluster;
  auto report = [&](const char* what, RoundTrips t, bool postgres) {
    std::vector<double> p50, p99;
    for (int run = 0; run < 3; ++run) {
      if (postgres) {
        t.pgUri = cluster.createDatabase();
        quorlin::queuedb::createPgQueue(t.pgUri, false);
      }
      const auto latency = roundTrips(reports, t);
      p50.push_back(percentile(latency, 0.50));
      p99.push_back(percentile(latency, 0.99));
    }
    std::printf("one-page RTF, %-10s %2d caller(s), %d server(s), %-34s: p50 %7.1f ms, p99 %7.1f ms\n",
                postgres ? "PostgreSQL" : "SQLite", t.callers, t.servers, what, median3(p50), median3(p99));
    std::fflush(stdout);
  };
  for (bool postgres : {false, true}) {
    report("polling", {1, roundTripCount, 1, false, false, ""}, postgres);
    report("wake-ups", {1, roundTripCount, 1, true, false, ""}, postgres);
    if (callers == 0) continue;
    report("polling", {callers, 4, 1, false, false, ""}, postgres);
    report("wake-ups", {callers, 4, 1, true, false, ""}, postgres);
    if (!postgres) report("wake-ups, SQLite's busy back-off", {callers, 4, 1, true, true, ""}, postgres);
    report("wake-ups", {callers, 4, 4, true, false, ""}, postgres);
  }
  double one = 0;
  for (int servers : {1, 2, 4}) {
    if (pdfs == 0) break;
    std::vector<double> seconds;
    for (int run = 0; run < 3; ++run) seconds.push_back(pdfDrain(reports, servers, pdfs));
    const double rate = pdfs / median3(seconds);
    if (servers == 1) one = rate;
    std::printf("one-page PDFs, %d server(s) on one queue: %6.1f reports/s (%.2fx one server)\n", servers, rate,
                rate / one);
    std::fflush(stdout);
  }
  return 0;
}
