// Report round trips through the HTTP gateway (POST /v1/reports waiting for
// the report, then GET of its download link) beside the same through
// libtamsek directly (MakeReport, then the file read from the report
// folder), with 1, 10 and 100 concurrent callers, against one queue server.
//   bench_gateway [--reports PATH_TO_Reports] [--callers 1,10,100] [--requests 10] [--runs 3]
// Without --reports the server is the polling loop over the tests' stand-in
// engine (tamsek_test_server); with it, the console program producing rptTest
// as RTF. The gateway runs in this process, on its own threads, in front of
// the same queue. Prints requests/s and latency p50/p99 for each, medians of
// --runs runs.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/ctamsek.h"
#include "gateway/gateway.h"
#include "gateway/tokens.h"

namespace {

// Sets up a throwaway queue folder, starts a report server as a child process and a gateway on a
// thread of this one, then times two closures that fetch the same report: one through the client
// library, one over HTTP. Both closures go through the same timing template, which runs them on
// many threads at once and boils the latencies down to a few figures. Start-up order matters:
// configuration first, then the fork, then the gateway, then one untimed trip. Shutdown runs the
// other way.
const std::string kToken = "bench-token";

struct Figures {
  double perSecond = 0, p50 = 0, p99 = 0;
  int failed = 0;
};

// Nearest rank on a sorted copy. With 10 values, p = 0.99 gives 0.99 * 9 + 0.5 = 9.41, so index 9,
// the largest; p = 0.5 gives index 5, the upper of the two middle values.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5))];
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

// `callers` threads each making `requests` round trips with `trip`.
template <class Trip>
Figures measure(int callers, int requests, Trip trip) {
  // Guards latency alone; failed is atomic and is counted outside the lock.
  std::mutex m;
  std::vector<double> latency;
  std::atomic<int> failed = 0;
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < callers; ++c)
    threads.emplace_back([&] {
      for (int r = 0; r < requests; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        const bool ok = trip();
        // Taken before the lock, so waiting for other threads to store their figures adds nothing
        // to a trip's latency.
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // A failed trip still adds its latency below, so it counts towards requests/s and the
        // percentiles as well.
        if (!ok) ++failed;
        std::lock_guard lock(m);
        latency.push_back(s);
      }
    });
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {static_cast<double>(latency.size()) / elapsed, percentile(latency, 0.5), percentile(latency, 0.99), failed};
}

// A file that cannot be opened gives an empty string, which the direct trip counts as a failure.
std::string readFile(const std::string& path) {
  std::stringstream s;
  s << std::ifstream(path, std::ios::binary).rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  std::string reports;
  std::vector<int> callerCounts = {1, 10, 100};
  int requests = 10, runs = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--reports") reports = std::filesystem::absolute(argv[i + 1]).string();
    else if (a == "--requests") requests = std::atoi(argv[i + 1]);
    else if (a == "--runs") runs = std::atoi(argv[i + 1]);
    else if (a == "--callers") {
      callerCounts.clear();
      std::stringstream list(argv[i + 1]);
      for (std::string n; std::getline(list, n, ',');) callerCounts.push_back(std::atoi(n.c_str()));
    }
  }
  std::string folder = (std::filesystem::temp_directory_path() / "quorlin-bench-gateway-XXXXXX").string();
  if (!mkdtemp(folder.data())) return 1;
  const std::string reportDir = folder + "/reports";
  setenv("QUORLIN_CONFIG_HOME", (folder + "/config").c_str(), 1);
  const std::string setup = std::string(BENCH_QUORLIN_TOOL) + " setup '" + folder + "' --force --report-dir '" +
                            reportDir + "' >/dev/null";
  if (std::system(setup.c_str()) != 0) return 1;
  const std::string queue = folder + "/Reportqueue.mdb";
  const std::string database = folder + "/Reportqueuearchive.mdb";
  std::ofstream(folder + "/quorlin.conf") << "[http]\nlisten=127.0.0.1:0\n[databases]\ntest=" << database
                                          << "\n[tokens]\nbench=sha256:" << quorlin::gateway::tokenSha256(kToken)
                                          << " test\n";
  const pid_t server = fork();
  if (server == 0) {
    if (reports.empty()) {
      execl(BENCH_TEST_SERVER, "tamsek_test_server", folder.c_str(), reportDir.c_str(), nullptr);
    } else {
      setenv("QT_QPA_PLATFORM", "offscreen", 1);
      const std::string copy = folder + "/Reports";
      std::filesystem::copy_file(reports, copy);
      execl(copy.c_str(), "Reports", nullptr);
    }
    _exit(127);
  }
  auto gateway = std::make_unique<quorlin::gateway::Gateway>(folder);
  std::thread serving([&] { gateway->run(); });
  const int port = gateway->port();

  auto direct = [&] {
    quorlin::client::CTamsek tamsek;
    const std::string file = tamsek.MakeReport(queue, database, "rptTest", "qryTest", "Select * from tblTest", "RTF");
    return file.rfind("Report Error: ", 0) != 0 && !readFile(reportDir + "/" + file).empty();
  };
  const std::string body = R"({"report":"rptTest","database":"test","format":"RTF",)"
                           R"("queries":[{"name":"qryTest","text":"Select * from tblTest"}]})";
  auto http = [&] {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(300);
    auto res = c.Post("/v1/reports", {{"Authorization", "Bearer " + kToken}}, body, "application/json");
    if (!res || res->status != 200) return false;
    const auto answer = nlohmann::json::parse(res->body, nullptr, false);
    if (!answer.is_object() || answer.value("status", "") != "done") return false;
    auto file = c.Get(answer["download"].get<std::string>());
    return file && file->status == 200 && !file->body.empty();
  };
  direct();  // the server is up and the database open before anything is timed

  std::printf("server: %s; %d request(s) per caller, medians of %d run(s)\n",
              reports.empty() ? "polling loop with the stand-in engine" : reports.c_str(), requests, runs);
  for (int callers : callerCounts) {
    for (const char* way : {"libtamsek", "gateway"}) {
      std::vector<double> rps, p50, p99;
      int failed = 0;
      for (int r = 0; r < runs; ++r) {
        const Figures f = std::string(way) == "gateway" ? measure(callers, requests, http)
                                                         : measure(callers, requests, direct);
        rps.push_back(f.perSecond);
        p50.push_back(f.p50);
        p99.push_back(f.p99);
        failed += f.failed;
      }
      std::printf("%3d caller(s), %-9s: %6.1f requests/s, p50 %7.1f ms, p99 %7.1f ms, %d failure(s)\n", callers, way,
                  median(rps), median(p50) * 1000, median(p99) * 1000, failed);
      std::fflush(stdout);
    }
  }
  gateway->stop();
  serving.join();
  gateway.reset();
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  std::filesystem::remove_all(folder);
  return 0;
}
