// The gateway under hostile connections and at the edges of HTTP, over raw
// sockets on 127.0.0.1: idle, slow and waiting connections do not keep
// others from an answer, deadlines and the per-address cap end what they
// should, and framing or bodies a reader could take two ways are refused.
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gateway/gateway.h"
#include "gateway/tokens.h"
#include "tests/client/client_fixture.h"

using namespace quorlin;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kToken = "connections-token-for-the-tests";
// Only a guard against a hang: nothing here waits for it to pass.
constexpr auto kHangGuard = std::chrono::seconds(10);

// A connected socket to 127.0.0.1:port, closed with the object.
class Conn {
 public:
  explicit Conn(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
    }
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  Conn(Conn&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Whether anything (an answer, or the end) has come without waiting.
  bool readable() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  // What arrives until the peer closes or `guard` passes; `closed` tells which.
  std::string readToEnd(std::chrono::milliseconds guard, bool* closed = nullptr) {
    std::string got;
    const auto until = Clock::now() + guard;
    while (Clock::now() < until) {
      pollfd p{fd_, POLLIN, 100};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[65536];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        if (closed) *closed = true;
        return got;
      }
      got.append(buffer, static_cast<std::size_t>(n));
    }
    if (closed) *closed = false;
    return got;
  }
  // One whole answer: its headers and Content-Length bytes of body.
  std::string readAnswer(std::chrono::milliseconds guard) {
    std::string got;
    const auto until = Clock::now() + guard;
    while (Clock::now() < until) {
      const std::size_t end = got.find("\r\n\r\n");
      if (end != std::string::npos) {
        const std::size_t at = got.find("Content-Length: ");
        const std::size_t length = at == std::string::npos ? 0 : std::stoul(got.substr(at + 16));
        if (got.size() >= end + 4 + length) return got;
      }
      pollfd p{fd_, POLLIN, 100};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buffer[65536];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return got;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int fd_ = -1;
};

int statusOf(const std::string& answer) {
  return answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : -1;
}
std::string bodyOf(const std::string& answer) {
  const std::size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

std::string request(const std::string& method, const std::string& path, const std::string& body = "",
                    const std::string& extraHeaders = "") {
  std::string r = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kToken + "\r\n" +
                  extraHeaders;
  if (method == "POST" && extraHeaders.find("Content-Length") == std::string::npos &&
      extraHeaders.find("Transfer-Encoding") == std::string::npos)
    r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

// One request on a connection of its own: its answer.
std::string ask(int port, const std::string& bytes, std::chrono::seconds guard = kHangGuard) {
  Conn c(port);
  if (!c.ok() || !c.send(bytes)) return "";
  return c.readAnswer(guard);
}

// Reports on a program folder, the gateway in front with [http] `extra`.
class Connections : public ::testing::Test {
 protected:
  void start(const std::string& extra) {
    server = quorlin::testing::startReportsServer(folder);
    std::ofstream(folder.folder() + "/quorlin.conf")
        << "[http]\nlisten=127.0.0.1:0\nwait_seconds=600\n" << extra << "[databases]\ntest=" << folder.archivePath()
        << "\n[tokens]\nshop=sha256:" << gateway::tokenSha256(kToken) << " test\n";
    gw = std::make_unique<gateway::Gateway>(folder.folder());
    serving = std::thread([this] { gw->run(); });
  }
  void TearDown() override {
    if (gw) {
      gw->stop();
      serving.join();
    }
  }
  int port() const { return gw->port(); }
  std::string rows() { return *folder.scalar("SELECT count(*) FROM tblReportQueue"); }

  quorlin::testing::ProgramFolder folder;
  std::unique_ptr<quorlin::testing::ChildProcess> server;
  std::unique_ptr<gateway::Gateway> gw;
  std::thread serving;
};

const std::string kReport = R"({"report":"rptTest","database":"test","format":"HTM"})";

}  // namespace

// 1000 idle sockets, 200 sending a header line a second and 100 POSTs
// waiting for reports no server makes (it is stopped): the metrics, a
// status and a download still answer, and the waiting POSTs are answered
// once a server runs again.
TEST_F(Connections, IdleSlowAndWaitingConnectionsLeaveTheGatewayServing) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  constexpr int kIdle = 1000, kSlow = 200, kWaiting = 100;
  // Both ends of each connection are in this process.
  const rlim_t need = 2 * (kIdle + kSlow + kWaiting) + 400;
  if (files.rlim_cur < need) {
    if (files.rlim_max < need) GTEST_SKIP() << "the descriptor limit is below " << need;
    files.rlim_cur = need;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  // Deadlines far off, no cap: the hostile connections stay while probed.
  start("threads=4\nheader_seconds=600\nbody_seconds=600\nidle_seconds=600\nmax_connections_per_address=0\n");
  const std::string done = ask(port(), request("POST", "/v1/reports", kReport));
  ASSERT_EQ(statusOf(done), 200) << done;
  const json made = json::parse(bodyOf(done));
  ASSERT_EQ(made["status"], "done") << made.dump();
  server->stop();

  std::vector<Conn> idle, slow, waiting;
  for (int i = 0; i < kIdle; ++i) idle.emplace_back(port());
  for (int i = 0; i < kSlow; ++i) {
    slow.emplace_back(port());
    slow.back().send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  }
  std::atomic<bool> stopSlow = false;
  std::thread trickle([&] {
    while (!stopSlow) {
      for (Conn& c : slow) c.send("X-Slow: 1\r\n");
      for (int i = 0; i < 10 && !stopSlow; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const int before = std::stoi(rows());
  const std::string wait = R"({"report":"rptTest","database":"test","format":"HTM","waitSeconds":600})";
  for (int i = 0; i < kWaiting; ++i) {
    waiting.emplace_back(port());
    waiting.back().send(request("POST", "/v1/reports", wait));
  }
  // Every waiting POST is queued (and so parked) before the probes.
  const auto queued = Clock::now() + std::chrono::seconds(60);
  while (std::stoi(rows()) < before + kWaiting && Clock::now() < queued)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(std::stoi(rows()), before + kWaiting);
  for (Conn* c : {&idle.front(), &idle.back(), &slow.front(), &slow.back()}) EXPECT_TRUE(c->ok());

  const std::string statusPath = made["statusUrl"], downloadPath = made["download"];
  // How fast they answer is bench_gateway_connections' to measure.
  for (const std::string& path : {std::string("/metrics"), statusPath, downloadPath}) {
    const std::string answer = ask(port(), request("GET", path));
    EXPECT_EQ(statusOf(answer), 200) << path << ": " << answer;
  }
  for (const Conn& c : waiting) EXPECT_FALSE(c.readable()) << "a waiting POST was answered before its report";
  stopSlow = true;
  trickle.join();

  // The server again, on the folder as it stands (its setup would make the queue anew).
  server = std::make_unique<quorlin::testing::ChildProcess>(
      std::vector<std::string>{folder.folder() + "/Reports"},
      std::map<std::string, std::string>{{"QT_QPA_PLATFORM", "offscreen"},
                                         {"QUORLIN_CONFIG_HOME", folder.folder() + "/config"}});
  int answered = 0;
  for (Conn& c : waiting) {
    const std::string answer = c.readAnswer(std::chrono::seconds(120));
    const bool ok = statusOf(answer) == 200 && json::parse(bodyOf(answer), nullptr, false).value("status", "") == "done";
    if (!ok) ADD_FAILURE() << "a waiting POST got: " << answer;
    answered += ok;
  }
  EXPECT_EQ(answered, kWaiting);
}

// Each deadline ends a connection that keeps to it too slowly; a POST
// waiting for its report is not one of them.
TEST_F(Connections, DeadlinesEndSlowAndSilentConnections) {
  start("header_seconds=1\nbody_seconds=1\nidle_seconds=1\n");
  struct Case {
    const char* what;
    std::string first;  // sent at once
    std::string drip;   // then every 200 ms, as long as the connection lasts
  };
  const std::vector<Case> cases = {
      {"headers a line at a time", "GET /metrics HTTP/1.1\r\n", "X-Slow: 1\r\n"},
      {"a body a byte at a time", request("POST", "/v1/reports", "", "Content-Length: 100000\r\n"), "{"},
      {"a kept-alive connection left silent", request("GET", "/metrics"), ""},
  };
  for (const Case& c : cases) {
    Conn conn(port());
    ASSERT_TRUE(conn.send(c.first)) << c.what;
    bool closed = false;
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (!closed && Clock::now() < until) {
      conn.readToEnd(std::chrono::milliseconds(200), &closed);
      if (!c.drip.empty() && !closed) conn.send(c.drip);
    }
    EXPECT_TRUE(closed) << c.what << " is still open";
  }

  // A POST waiting for its report is no silent connection: with no server
  // to make it, it is answered, withdrawn, at its waitSeconds.
  server->stop();
  const std::string withdrawn = ask(port(), request("POST", "/v1/reports", R"({"report":"rptTest","database":"test","waitSeconds":3})"),
                                     std::chrono::seconds(60));
  EXPECT_EQ(statusOf(withdrawn), 200) << withdrawn;
  EXPECT_EQ(json::parse(bodyOf(withdrawn), nullptr, false).value("status", ""), "failed") << withdrawn;
  EXPECT_NE(withdrawn.find("gave up after waiting 3 seconds"), std::string::npos) << withdrawn;

}

TEST_F(Connections, TheCapPerAddressTurnsAwayTheConnectionPastIt) {
  start("header_seconds=600\nidle_seconds=600\nmax_connections_per_address=4\n");
  // Each of the four is answered once, so the gateway holds it, kept alive.
  std::vector<Conn> held;
  for (int i = 0; i < 4; ++i) {
    held.emplace_back(port());
    ASSERT_TRUE(held.back().send(request("GET", "/metrics")));
    ASSERT_EQ(statusOf(held.back().readAnswer(std::chrono::seconds(10))), 200) << i;
  }
  EXPECT_EQ(statusOf(ask(port(), request("GET", "/metrics"))), -1) << "a fifth connection was served";
  held.pop_back();
  const auto until = Clock::now() + std::chrono::seconds(30);
  std::string answer;
  while (statusOf(answer) != 200 && Clock::now() < until) answer = ask(port(), request("GET", "/metrics"));
  EXPECT_EQ(statusOf(answer), 200) << "once one of the four ended: " << answer;
}

TEST_F(Connections, HttpEdgesAreRefusedOrAnsweredInOrder) {
  start("max_body_kb=256\n");
  struct Case {
    const char* what;
    std::string bytes;
    int status;
    const char* says;
  };
  const std::string form = "report=x&" + std::string(20 * 1024, 'a');
  const std::vector<Case> cases = {
      {"a body that is not UTF-8", request("POST", "/v1/reports", "{\"report\":\"r\xff\xfe\",\"database\":\"test\"}"), 400, "UTF-8"},
      {"a number out of range", request("POST", "/v1/reports", R"({"report":"r","database":"test","waitSeconds":1e400})"), 400, "out of range"},
      {"a form-encoded body of 20 KB", request("POST", "/v1/reports", form, "Content-Type: application/x-www-form-urlencoded\r\n"), 400, "not JSON"},
      {"a body over the limit", request("POST", "/v1/reports", std::string(300 * 1024, ' ')), 413, "256 KB"},
      {"a chunked body over the limit", request("POST", "/v1/reports", "40000\r\n" + std::string(0x40000, ' ') + "\r\n1\r\n \r\n0\r\n\r\n", "Transfer-Encoding: chunked\r\n"), 413, "256 KB"},
      {"two Content-Length headers that differ", request("POST", "/v1/reports", kReport, "Content-Length: " + std::to_string(kReport.size()) + "\r\nContent-Length: 5\r\n"), 400, "more than one Content-Length"},
      {"two equal Content-Length headers", request("POST", "/v1/reports", kReport, "Content-Length: " + std::to_string(kReport.size()) + "\r\nContent-Length: " + std::to_string(kReport.size()) + "\r\n"), 400, "more than one Content-Length"},
      {"Content-Length beside chunked", request("POST", "/v1/reports", "0\r\n\r\n", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"), 400, "both"},
      {"a path with a method it does not take", request("DELETE", "/metrics"), 405, "method"},
  };
  for (const Case& c : cases) {
    const std::string answer = ask(port(), c.bytes);
    EXPECT_EQ(statusOf(answer), c.status) << c.what << ": " << answer;
    const json error = json::parse(bodyOf(answer), nullptr, false);
    ASSERT_TRUE(error.is_object() && error.contains("error")) << c.what << ": " << answer;
    EXPECT_NE(error["error"].get<std::string>().find(c.says), std::string::npos) << c.what << ": " << answer;
  }
  EXPECT_EQ(rows(), "0") << "no refusal queued anything";

  // Three requests in one write: three answers, in their order.
  Conn c(port());
  ASSERT_TRUE(c.send(request("GET", "/v1/openapi.json") + request("GET", "/nothing") +
                     request("GET", "/metrics", "", "Connection: close\r\n")));
  const std::string all = c.readToEnd(kHangGuard);
  std::vector<int> statuses;
  for (std::size_t at = all.find("HTTP/1.1 "); at != std::string::npos; at = all.find("HTTP/1.1 ", at + 1))
    statuses.push_back(std::atoi(all.c_str() + at + 9));
  EXPECT_EQ(statuses, (std::vector<int>{200, 404, 200})) << all.substr(0, 2000);
}

// A second quorlin serve on a port the first listens on stops at once,
// saying so, and the first keeps every request.
TEST(ServeOnATakenPort, StopsWithAMessage) {
  quorlin::testing::ProgramFolder folder;
  const int port = quorlin::testing::freeLoopbackPort();
  std::ofstream(folder.folder() + "/quorlin.conf") << "[http]\nlisten=127.0.0.1:" << port << "\n[tokens]\nshop=sha256:"
                                                   << gateway::tokenSha256(kToken) << " test\n";
  quorlin::testing::ChildProcess first({QUORLIN_TOOL, "serve", "--folder", folder.folder()});
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (quorlin::testing::httpGet(port, "/metrics", 1).empty() && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const quorlin::testing::RunResult second = quorlin::testing::runProgram({QUORLIN_TOOL, "serve", "--folder", folder.folder()});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("Cannot listen on 127.0.0.1:" + std::to_string(port) + " ([http] listen): the port " +
                            std::to_string(port) + " is already in use"),
            std::string::npos)
      << second.err;
  for (int i = 0; i < 20; ++i) EXPECT_EQ(statusOf(ask(port, request("GET", "/v1/queue"))), 200) << i;
}
