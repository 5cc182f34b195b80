// MakeReport round trips on one queue file: N caller processes at once, each
// making its requests one after another, against a queue server.
//   bench_make_report [--reports PATH_TO_Reports] [--callers 1,10,50] [--requests 20]
//                     [--think-ms 0]
// Without --reports the server is the polling loop over the tests' stand-in
// engine (tamsek_test_server); with it, the console program in a program
// folder of its own, producing rptTest of the archive database as RTF.
// --think-ms T makes each caller pause a random 0..T ms between requests, so
// requests arrive at random moments of the server's 400 ms cycle rather than
// right after a pass. Prints requests/s, latency p50/p95/p99 and the CPU a
// caller uses per second of its calls, then the CPU of a caller that waits
// five seconds for a server that is not running (the wait alone).
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "client/ctamsek.h"
#include "queuedb/install.h"

namespace {

struct Sample {
  double seconds;     // wall time of one MakeReport
  double cpuSeconds;  // user + system time the caller spent in it
  int failed;
};

double cpuNow() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

pid_t startServer(const std::string& reports, const std::string& folder, const std::string& reportDir) {
  pid_t pid = fork();
  if (pid == 0) {
    if (reports.empty()) {
      execl(BENCH_TEST_SERVER, "tamsek_test_server", folder.c_str(), reportDir.c_str(), nullptr);
    } else {
      setenv("QT_QPA_PLATFORM", "offscreen", 1);
      const std::string copy = folder + "/Reports";
      execl(copy.c_str(), "Reports", nullptr);
    }
    _exit(127);
  }
  return pid;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  std::string reports;
  std::vector<int> callerCounts = {1, 10, 50};
  int requests = 20, thinkMs = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--reports") reports = std::filesystem::absolute(argv[i + 1]).string();
    else if (a == "--requests") requests = std::atoi(argv[i + 1]);
    else if (a == "--think-ms") thinkMs = std::atoi(argv[i + 1]);
    else if (a == "--callers") {
      callerCounts.clear();
      std::stringstream list(argv[i + 1]);
      for (std::string n; std::getline(list, n, ',');) callerCounts.push_back(std::atoi(n.c_str()));
    }
  }
  std::printf("server: %s\n", reports.empty() ? "polling loop with the stand-in engine" : reports.c_str());
  for (int callers : callerCounts) {
    std::string folder = (std::filesystem::temp_directory_path() / "quorlin-bench-XXXXXX").string();
    if (!mkdtemp(folder.data())) return 1;
    const std::string reportDir = folder + "/reports";
    std::filesystem::create_directory(reportDir);
    quorlin::queuedb::createQueueDatabases(folder, true);
    if (!reports.empty()) {
      std::filesystem::copy_file(reports, folder + "/Reports");
      // The setup tool adds what the console program needs: the test report
      // and REPORTS.DAT naming the report folder.
      setenv("QUORLIN_CONFIG_HOME", (folder + "/config").c_str(), 1);
      const std::string setup = std::string(BENCH_QUORLIN_TOOL) + " setup '" + folder +
                                "' --force --report-dir '" + reportDir + "' >/dev/null";
      if (std::system(setup.c_str()) != 0) return 1;
    }
    const pid_t server = startServer(reports, folder, reportDir);
    const std::string queue = folder + "/Reportqueue.mdb";
    const std::string database = folder + "/Reportqueuearchive.mdb";

    int fds[2];
    if (pipe(fds) != 0) return 1;
    const auto start = std::chrono::steady_clock::now();
    for (int c = 0; c < callers; ++c) {
      if (fork() == 0) {
        close(fds[0]);
        quorlin::client::CTamsek tamsek;
        srand(static_cast<unsigned>(getpid()));
        for (int r = 0; r < requests; ++r) {
          if (thinkMs > 0) usleep(static_cast<useconds_t>(rand() % thinkMs) * 1000);
          const double cpu0 = cpuNow();
          const auto t0 = std::chrono::steady_clock::now();
          const std::string result = tamsek.MakeReport(queue, database, "rptTest", "qryTest",
                                                       "Select * from tblTest", "RTF");
          Sample s{std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
                   cpuNow() - cpu0, result.rfind("Report Error: ", 0) == 0};
          if (s.failed) std::fprintf(stderr, "%s\n", result.c_str());
          if (write(fds[1], &s, sizeof s) != sizeof s) _exit(1);
        }
        _exit(0);
      }
    }
    close(fds[1]);
    std::vector<double> latency;
    double cpu = 0, waited = 0;
    int failed = 0;
    Sample s{};
    while (read(fds[0], &s, sizeof s) == sizeof s) {
      latency.push_back(s.seconds);
      cpu += s.cpuSeconds;
      waited += s.seconds;
      failed += s.failed;
    }
    close(fds[0]);
    for (int c = 0; c < callers; ++c) wait(nullptr);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    std::filesystem::remove_all(folder);

    std::printf(
        "%2d caller(s) x %d: %6.1f requests/s, latency p50 %4.0f ms, p95 %4.0f ms, p99 %4.0f ms, "
        "caller CPU %.2f ms a call = %.2f%% of a core while in the call, %d failure(s)\n",
        callers, requests, static_cast<double>(latency.size()) / elapsed, percentile(latency, 0.50) * 1000,
        percentile(latency, 0.95) * 1000, percentile(latency, 0.99) * 1000,
        1000 * cpu / static_cast<double>(latency.size()), 100 * cpu / waited, failed);
  }

  // The wait alone: a caller whose request nobody completes.
  std::string folder = (std::filesystem::temp_directory_path() / "quorlin-bench-XXXXXX").string();
  if (!mkdtemp(folder.data())) return 1;
  quorlin::queuedb::createQueueDatabases(folder, true);
  const pid_t waiter = fork();
  if (waiter == 0) {
    quorlin::client::CTamsek tamsek;
    tamsek.MakeReport(folder + "/Reportqueue.mdb", "d", "rptTest", "", "", "RTF");
    _exit(0);
  }
  sleep(5);
  kill(waiter, SIGKILL);
  int status = 0;
  rusage usage{};
  wait4(waiter, &status, 0, &usage);
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  std::printf("a caller waiting 5 s with no server: %.1f ms CPU, %.3f%% of a core\n", cpu * 1000, cpu / 5 * 100);
  std::filesystem::remove_all(folder);
  return 0;
}
