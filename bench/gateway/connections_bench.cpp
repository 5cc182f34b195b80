// How fast the gateway answers GET /metrics, a status and a download while
// hostile connections are open on 127.0.0.1: --idle sockets that send
// nothing, --slow ones sending a header line a second, and --waiting POSTs
// waiting for reports no server makes (the stand-in server made the one
// report downloaded, then stopped).
//   bench_gateway_connections [--idle 1000] [--slow 200] [--waiting 100] [--probes 20] [--threads 16]
// Prints each probe's p50 and worst latency. The gateway runs in this
// process with its deadlines far off and no cap per address, so that every
// hostile connection stays open while it is probed.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway/gateway.h"
#include "gateway/tokens.h"

namespace {

using Clock = std::chrono::steady_clock;
const std::string kToken = "bench-token";

int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

void sendAll(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::string request(const std::string& method, const std::string& path, const std::string& body = "") {
  std::string r = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kToken + "\r\n";
  if (method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

// One request on a new connection: the whole answer, or "" after 30 s.
std::string ask(int port, const std::string& bytes) {
  const int fd = connectTo(port);
  if (fd < 0) return "";
  sendAll(fd, bytes);
  std::string got;
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < until) {
    const std::size_t end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      const std::size_t at = got.find("Content-Length: ");
      const std::size_t length = at == std::string::npos ? 0 : std::stoul(got.substr(at + 16));
      if (got.size() >= end + 4 + length) break;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

std::string bodyOf(const std::string& answer) {
  const std::size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

}  // namespace

int main(int argc, char** argv) {
  int idle = 1000, slow = 200, waiting = 100, probes = 20, threads = 16;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const int v = std::atoi(argv[i + 1]);
    if (a == "--idle") idle = v;
    else if (a == "--slow") slow = v;
    else if (a == "--waiting") waiting = v;
    else if (a == "--probes") probes = v;
    else if (a == "--threads") threads = v;
  }
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  std::string folder = (std::filesystem::temp_directory_path() / "quorlin-bench-connections-XXXXXX").string();
  if (!mkdtemp(folder.data())) return 1;
  const std::string reportDir = folder + "/reports";
  setenv("QUORLIN_CONFIG_HOME", (folder + "/config").c_str(), 1);
  const std::string setup = std::string(BENCH_QUORLIN_TOOL) + " setup '" + folder + "' --force --report-dir '" +
                            reportDir + "' >/dev/null";
  if (std::system(setup.c_str()) != 0) return 1;
  std::ofstream(folder + "/quorlin.conf")
      << "[http]\nlisten=127.0.0.1:0\nwait_seconds=600\nthreads=" << threads
      << "\nheader_seconds=600\nbody_seconds=600\nidle_seconds=600\nmax_connections=8192\n"
      << "max_connections_per_address=0\n[databases]\ntest=" << folder << "/Reportqueuearchive.mdb\n"
      << "[tokens]\nbench=sha256:" << quorlin::gateway::tokenSha256(kToken) << " test\n";
  const pid_t server = fork();
  if (server == 0) {
    execl(BENCH_TEST_SERVER, "tamsek_test_server", folder.c_str(), reportDir.c_str(), nullptr);
    _exit(127);
  }
  auto gateway = std::make_unique<quorlin::gateway::Gateway>(folder);
  std::thread serving([&] { gateway->run(); });
  const int port = gateway->port();

  const std::string report = R"({"report":"rptTest","database":"test","format":"RTF",)"
                             R"("queries":[{"name":"qryTest","text":"Select * from tblTest"}],"waitSeconds":600})";
  const auto made = nlohmann::json::parse(bodyOf(ask(port, request("POST", "/v1/reports", report))), nullptr, false);
  ::kill(server, SIGTERM);
  ::waitpid(server, nullptr, 0);
  if (!made.is_object() || made.value("status", "") != "done") {
    std::fprintf(stderr, "the first report was not made\n");
    return 1;
  }

  std::vector<int> open;
  for (int i = 0; i < idle; ++i) open.push_back(connectTo(port));
  std::vector<int> slowFds;
  for (int i = 0; i < slow; ++i) {
    slowFds.push_back(connectTo(port));
    sendAll(slowFds.back(), "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  }
  std::atomic<bool> stop = false;
  std::thread trickle([&] {
    while (!stop) {
      for (int fd : slowFds) sendAll(fd, "X-Slow: 1\r\n");
      for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  for (int i = 0; i < waiting; ++i) {
    open.push_back(connectTo(port));
    sendAll(open.back(), request("POST", "/v1/reports", report));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the POSTs are queued and parked

  std::printf("%d idle, %d slow-header, %d waiting connections, %d threads; %d probes each\n", idle, slow, waiting,
              threads, probes);
  const std::vector<std::pair<std::string, std::string>> paths = {
      {"GET /metrics", "/metrics"}, {"GET status", made["statusUrl"]}, {"GET download", made["download"]}};
  for (const auto& [name, path] : paths) {
    std::vector<double> ms;
    int failed = 0;
    for (int i = 0; i < probes; ++i) {
      const auto t0 = Clock::now();
      const std::string answer = ask(port, request("GET", path));
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      failed += answer.rfind("HTTP/1.1 200", 0) != 0;
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%-13s p50 %7.2f ms, worst %7.2f ms, %d failed\n", name.c_str(), ms[ms.size() / 2], ms.back(),
                failed);
  }
  stop = true;
  trickle.join();
  for (int fd : open) ::close(fd);
  for (int fd : slowFds) ::close(fd);
  gateway->stop();
  serving.join();
  std::filesystem::remove_all(folder);
  return 0;
}
