// The queue's PostgreSQL cluster stopped under a waiting request, through
// quorlin serve and the Reports program: the gateway tells the caller the
// queue is unavailable, never that the report failed, and once the cluster
// is back the request is answered done with its file.
#include <httplib.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gateway/tokens.h"
#include "tests/client/client_fixture.h"
#include "tests/gateway/answer_log.h"
#include "tests/support/pg_cluster.h"

using namespace quorlin;
using nlohmann::json;
using quorlin::testing::PgCluster;

namespace {

const std::string kToken = "outage-token-for-the-tests";

// Asks `ask` again every 50 ms until `done` holds for its answer; five
// minutes at most, a guard against a hang only.
template <class Ask, class Done>
httplib::Result until(Ask&& ask, Done&& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  for (;;) {
    httplib::Result res = ask();
    if ((res && done(*res)) || std::chrono::steady_clock::now() >= deadline) return res;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

TEST(GatewayOutage, ARequestWaitsAcrossAQueueOutageAndIsAnsweredDoneWithItsFile) {
  quorlin::testing::ProgramFolder folder(quorlin::testing::Backend::Postgres);
  quorlin::testing::startReportsServer(folder)->stop();  // lays out the folder
  const int port = quorlin::testing::freeLoopbackPort();
  std::ofstream(folder.folder() + "/quorlin.conf")
      << "[http]\nlisten=127.0.0.1:" << port << "\nwait_seconds=600\n[databases]\ntest=" << folder.archivePath()
      << "\n[tokens]\nshop=sha256:" << gateway::tokenSha256(kToken) << " test\n[queue]\nurl=" << folder.queuePath()
      << "\n";
  const std::string log = folder.folder() + "/serve.log";
  quorlin::testing::ChildProcess serve({QUORLIN_TOOL, "serve", "--folder", folder.folder()}, {}, log);
  httplib::Client http("127.0.0.1", port);
  http.set_read_timeout(120);
  quorlin::testing::recordAnswers(http);
  const httplib::Headers bearer = {{"Authorization", "Bearer " + kToken}};
  ASSERT_TRUE(until([&] { return http.Get("/metrics"); }, [](const httplib::Response& r) { return r.status == 200; }));

  // Queued while no server runs, so it waits for certain.
  auto res = http.Post("/v1/reports", bearer,
                       json({{"report", "rptTest"}, {"database", "test"}, {"format", "RTF"}, {"wait", false}}).dump(),
                       "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 202) << res->body;
  const json queued = json::parse(res->body);
  const std::string status = queued["statusUrl"], download = queued["download"];

  PgCluster::shared().stop();
  // The gateway's look at the queue gives up after the client library's
  // reconnection window; the request stays waiting, and it says why.
  res = until([&] { return http.Get(status, bearer); },
              [](const httplib::Response& r) { return r.body.find("\"queue\":\"unavailable\"") != std::string::npos; });
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 202) << res->body;
  EXPECT_EQ(json::parse(res->body)["status"], "waiting") << res->body;
  // Its watcher found the queue down too; every answer meanwhile says so, none names the cluster's socket.
  std::string told;
  until([&] { return http.Get(status, bearer); }, [&](const httplib::Response&) {
    std::ifstream in(log);
    told.assign(std::istreambuf_iterator<char>(in), {});
    return told.find("the queue is unavailable") != std::string::npos;
  });
  EXPECT_NE(told.find("the queue is unavailable"), std::string::npos) << told;
  for (const auto& [path, code] : std::vector<std::pair<std::string, int>>{{status, 202}, {download, 409}, {"/v1/queue", 503}}) {
    res = http.Get(path, bearer);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, code) << path << ": " << res->body;
    EXPECT_EQ(res->body.find(PgCluster::shared().folder()), std::string::npos) << path << ": " << res->body;
    EXPECT_NE(res->body.find("unavailable"), std::string::npos) << path << ": " << res->body;
  }

  PgCluster::shared().start();
  auto server = std::make_unique<quorlin::testing::ChildProcess>(
      std::vector<std::string>{folder.folder() + "/Reports"},
      std::map<std::string, std::string>{{"QT_QPA_PLATFORM", "offscreen"},
                                         {"QUORLIN_CONFIG_HOME", folder.folder() + "/config"}});
  res = until([&] { return http.Get(status, bearer); }, [](const httplib::Response& r) { return r.status != 202; });
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const json done = json::parse(res->body);
  EXPECT_EQ(done["status"], "done") << res->body;
  EXPECT_FALSE(done.contains("queue")) << res->body;
  res = http.Get(download);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->body.substr(0, 6), "{\\rtf1");
  {
    std::ifstream in(log);
    told.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_NE(told.find("the queue is available again"), std::string::npos) << told;
  EXPECT_EQ(server->stop(), 0);
  EXPECT_EQ(serve.stop(), 0);
}
