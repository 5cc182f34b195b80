// The queue's latency and throughput with the console server, each figure
// the median of three runs, two builds side by side in one run:
//   bench_queue --reports PATH_TO_Reports [--client PATH_TO_libtamsek.so.1]
//               [--before-reports PATH --before-client PATH]
//               [--round-trips 40] [--callers 50] [--servers 1,4,8] [--pdfs 120]
//               [--polling on|off] [--backends sqlite,postgresql] [--busy-backoff on|off]
//               [--caller-wake-ups off]
// (--callers 0 and --pdfs 0 leave those parts out). The callers reach the
// queue through the C library given (by default the one built beside this
// program), each in a process of its own that loads only that library, so
// an older build's server and client (--before-*) run beside this build's,
// taking turns case by case so both see the same load.
// 1. Round trip of a one-page RTF (rptTest, filtered) with one caller back to back,
//    p50 and p99, polling ([queue] wake_ups=off, QUORLIN_WAKE_UPS=off for
//    the caller) against wake-ups.
// 2. The same with 50 callers at once, p50 and p99, with each number of
//    servers of --servers. Optionally 50 callers with SQLite's own busy
//    back-off for the queue's writers (QUORLIN_SQLITE_BUSY=backoff) against
//    the 0.2 ms retry, and (--caller-wake-ups off) with callers that poll
//    while the servers wake. The round trips also on a PostgreSQL queue of a
//    cluster the benchmark starts (initdb, as the tests do).
// 3. Throughput of one-page PDFs queued at once, with 1, 2 and 4 servers on
//    one queue. Each server has a program folder and a user of its own
//    (QUORLIN_CONFIG_HOME), since one user's PDF prints go one at a time;
//    the others name the first folder's queue in [queue] url.
#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/tamsek.h"
#include "queuedb/pg_queue.h"
#include "sqlite/sqlite.h"
#include "tests/support/pg_cluster.h"

namespace {

using Clock = std::chrono::steady_clock;

// Every request filters rptTest rather than rewriting qryTest: requests that
// rewrite the saved queries of one requester database are produced one at
// a time, whatever the number of servers (that database's queries lock).
constexpr const char* kFilter = "WHERE ID > 0";

// One build's server program and client library.
struct Build {
  std::string name, reports, client;
};

// MakeReport through the C library of one build, loaded into this process
// alone (a caller's own process).
class Caller {
 public:
  explicit Caller(const std::string& library) {
    lib_ = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib_) {
      std::fprintf(stderr, "%s\n", dlerror());
      _exit(1);
    }
    create_ = reinterpret_cast<decltype(create_)>(dlsym(lib_, "tamsek_create"));
    destroy_ = reinterpret_cast<decltype(destroy_)>(dlsym(lib_, "tamsek_destroy"));
    make_ = reinterpret_cast<decltype(make_)>(dlsym(lib_, "tamsek_make_report"));
    free_ = reinterpret_cast<decltype(free_)>(dlsym(lib_, "tamsek_free"));
    handle_ = create_();
  }
  Caller(const Caller&) = delete;
  Caller& operator=(const Caller&) = delete;
  ~Caller() {
    destroy_(handle_);
    dlclose(lib_);
  }
  std::string makeReport(const std::string& queue, const std::string& database, const char* format) {
    const tamsek_value args[] = {{TAMSEK_TEXT, queue.c_str()}, {TAMSEK_TEXT, database.c_str()},
                                 {TAMSEK_TEXT, "rptTest"},     {TAMSEK_TEXT, "qryTest"},
                                 {TAMSEK_TEXT, kFilter},       {TAMSEK_TEXT, format}};
    char* result = nullptr;
    if (make_(handle_, args, 6, &result) != TAMSEK_OK || !result) return "Report Error: the call failed";
    std::string text = result;
    free_(result);
    return text;
  }

 private:
  void* lib_ = nullptr;
  tamsek* (*create_)() = nullptr;
  void (*destroy_)(tamsek*) = nullptr;
  int (*make_)(tamsek*, const tamsek_value*, int, char**) = nullptr;
  void (*free_)(char*) = nullptr;
  tamsek* handle_ = nullptr;
};

// Runs `f` in a child process and waits for it.
template <class F>
void inChild(F&& f) {
  const pid_t pid = fork();
  if (pid == 0) {
    f();
    _exit(0);
  }
  waitpid(pid, nullptr, 0);
}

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
  bool callerWakeUps = true;   // false: the callers poll while the servers wake
};

// Latencies in ms of `callers` processes making `each` RTF requests one
// after another against `servers` servers.
std::vector<double> roundTrips(const Build& build, const RoundTrips& t) {
  const std::string& reportsProgram = build.reports;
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
  // A few requests first, so the servers' start-up is not measured.
  inChild([&] {
    Caller warm(build.client);
    for (int s = 0; s < 2 * t.servers; ++s) warm.makeReport(queue, database, "RTF");
  });
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  for (int c = 0; c < t.callers; ++c) {
    if (fork() == 0) {
      close(fds[0]);
      if (!t.wakeUps || !t.callerWakeUps) setenv("QUORLIN_WAKE_UPS", "off", 1);
      Caller tamsek(build.client);
      for (int r = 0; r < t.each; ++r) {
        const auto t0 = Clock::now();
        const std::string result = tamsek.makeReport(queue, database, "RTF");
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
double pdfDrain(const Build& build, int servers, int count) {
  const std::string& reportsProgram = build.reports;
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
  inChild([&] {
    Caller warm(build.client);
    for (int s = 0; s < servers * 2; ++s) warm.makeReport(queue, database, "PDF");
  });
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

std::vector<int> numbers(const std::string& list) {
  std::vector<int> out;
  std::stringstream in(list);
  for (std::string n; std::getline(in, n, ',');) out.push_back(std::atoi(n.c_str()));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Build after{"this build", "", BENCH_TAMSEK_LIBRARY}, before{"before", "", ""};
  int roundTripCount = 40, callers = 50, pdfs = 120;
  std::vector<int> servers = {1, 4};
  bool polling = true, sqlite = true, postgres = true, busyBackoff = true, callerWakeUps = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--reports") after.reports = std::filesystem::absolute(v).string();
    else if (a == "--client") after.client = std::filesystem::absolute(v).string();
    else if (a == "--before-reports") before.reports = std::filesystem::absolute(v).string();
    else if (a == "--before-client") before.client = std::filesystem::absolute(v).string();
    else if (a == "--round-trips") roundTripCount = std::atoi(v.c_str());
    else if (a == "--callers") callers = std::atoi(v.c_str());
    else if (a == "--servers") servers = numbers(v);
    else if (a == "--pdfs") pdfs = std::atoi(v.c_str());
    else if (a == "--polling") polling = v != "off";
    else if (a == "--busy-backoff") busyBackoff = v != "off";
    else if (a == "--caller-wake-ups") callerWakeUps = v != "off";
    else if (a == "--backends") {
      sqlite = v.find("sqlite") != std::string::npos;
      postgres = v.find("postgresql") != std::string::npos;
    }
  }
  if (after.reports.empty() || (before.reports.empty() != before.client.empty())) {
    std::fprintf(stderr,
                 "usage: bench_queue --reports PATH_TO_Reports [--client LIB] [--before-reports PATH --before-client"
                 " LIB] [--round-trips N] [--callers N] [--servers 1,4] [--pdfs N] [--polling on|off]"
                 " [--backends sqlite,postgresql] [--busy-backoff on|off] [--caller-wake-ups off]\n");
    return 2;
  }
  std::vector<Build> builds;
  if (!before.reports.empty()) builds.push_back(before);
  builds.push_back(after);
  for (const Build& b : builds) std::printf("%s: server %s, client %s\n", b.name.c_str(), b.reports.c_str(), b.client.c_str());
  std::printf("every figure the median of three runs\n");
  quorlin::testing::PgCluster cluster;
  auto report = [&](const char* what, RoundTrips t, bool pg) {
    std::vector<std::vector<double>> p50(builds.size()), p99(builds.size());
    for (int run = 0; run < 3; ++run) {
      for (std::size_t b = 0; b < builds.size(); ++b) {
        if (pg) {
          t.pgUri = cluster.createDatabase();
          quorlin::queuedb::createPgQueue(t.pgUri, false);
        }
        const auto latency = roundTrips(builds[b], t);
        p50[b].push_back(percentile(latency, 0.50));
        p99[b].push_back(percentile(latency, 0.99));
      }
    }
    for (std::size_t b = 0; b < builds.size(); ++b)
      std::printf("one-page RTF, %-10s %2d caller(s), %d server(s), %-34s %-10s: p50 %7.1f ms, p99 %7.1f ms\n",
                  pg ? "PostgreSQL" : "SQLite", t.callers, t.servers, what, builds[b].name.c_str(), median3(p50[b]),
                  median3(p99[b]));
    std::fflush(stdout);
  };
  for (bool pg : {false, true}) {
    if (pg ? !postgres : !sqlite) continue;
    if (polling) report("polling", {1, roundTripCount, 1, false, false, ""}, pg);
    report("wake-ups", {1, roundTripCount, 1, true, false, ""}, pg);
    if (callers == 0) continue;
    if (polling) report("polling", {callers, 4, 1, false, false, ""}, pg);
    for (int n : servers) report("wake-ups", {callers, 4, n, true, false, ""}, pg);
    // Whether every commit waking every waiting caller costs the servers.
    if (!callerWakeUps)
      for (int n : servers) report("server wake-ups, callers poll", {callers, 4, n, true, false, "", false}, pg);
    if (!pg && busyBackoff) report("wake-ups, SQLite's busy back-off", {callers, 4, 1, true, true, ""}, pg);
  }
  for (const Build& b : builds) {
    double one = 0;
    for (int n : {1, 2, 4}) {
      if (pdfs == 0) break;
      std::vector<double> seconds;
      for (int run = 0; run < 3; ++run) seconds.push_back(pdfDrain(b, n, pdfs));
      const double rate = pdfs / median3(seconds);
      if (n == 1) one = rate;
      std::printf("one-page PDFs, %d server(s) on one queue, %-10s: %6.1f reports/s (%.2fx one server)\n", n,
                  b.name.c_str(), rate, rate / one);
      std::fflush(stdout);
    }
  }
  return 0;
}
