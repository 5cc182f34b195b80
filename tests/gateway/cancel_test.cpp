// DELETE /v1/reports/{id} over the real polling loop and the tests' stand-in
// engine, whose reports wait at a gate the test holds closed: a request
// still waiting and one under way are cancelled, the server leaves the one
// it was making (it claims the next while the gate is still closed), neither
// gets a file, and the next request is served.
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gateway/gateway.h"
#include "gateway/tokens.h"
#include "tests/client/client_fixture.h"
#include "tests/gateway/answer_log.h"

using namespace quorlin;
using nlohmann::json;
using quorlin::testing::Backend;

namespace {

const std::string kToken = "cancel-token-for-the-tests";
const std::string kOtherToken = "other-cancel-token-for-the-tests";

class CancelOnBoth : public ::testing::TestWithParam<Backend> {};

// Waits until `done` holds; a minute at most, a guard against a hang only.
template <class Done>
bool eventually(Done&& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

TEST_P(CancelOnBoth, AWaitingAndARunningRequestAreCancelledAndTheNextIsServed) {
  quorlin::testing::ProgramFolder folder(GetParam());
  // A lease of a second: the server renews it, and so learns of a cancel,
  // every third of a second while it works.
  std::ofstream(folder.folder() + "/quorlin.conf")
      << "[queue]\nlease_seconds=1\n"
      << (GetParam() == Backend::Postgres ? "url=" + folder.queuePath() + "\n" : "")
      << "[http]\nlisten=127.0.0.1:0\nwait_seconds=600\n[databases]\ntest=" << folder.archivePath()
      << "\n[tokens]\nshop=sha256:" << gateway::tokenSha256(kToken) << " test\nother=sha256:"
      << gateway::tokenSha256(kOtherToken) << " test\n";
  const std::string gate = folder.folder() + "/gate";
  auto server = quorlin::testing::startTestServer(folder, {0, gate});
  gateway::Gateway gw(folder.folder());
  std::thread serving([&] { gw.run(); });
  struct Stop {
    gateway::Gateway& gw;
    std::thread& serving;
    ~Stop() {
      gw.stop();
      serving.join();
    }
  } stop{gw, serving};
  httplib::Client http("127.0.0.1", gw.port());
  http.set_read_timeout(120);
  quorlin::testing::recordAnswers(http);
  const httplib::Headers bearer = {{"Authorization", "Bearer " + kToken}};
  auto queue = [&](const std::string& marker) {
    auto res = http.Post("/v1/reports", bearer,
                         json({{"report", "rptSales"}, {"database", "test"}, {"format", "RTF"}, {"wait", false},
                               {"values", {marker}}})
                             .dump(),
                         "application/json");
    EXPECT_TRUE(res && res->status == 202) << (res ? res->body : "no answer");
    return res ? json::parse(res->body) : json();
  };
  // The server makes its claims table when it first opens the queue.
  auto claimed = [&](const json& r) {
    try {
      return folder.scalar("SELECT count(*) FROM quorlin_request_claims WHERE Sequence=" +
                           std::to_string(r["id"].get<int>())) == "1";
    } catch (const std::exception&) {
      return false;
    }
  };
  auto cancel = [&](const json& r, const std::string& token = kToken) {
    return http.Delete(r["statusUrl"].get<std::string>().c_str(), {{"Authorization", "Bearer " + token}});
  };

  const json running = queue("running");
  ASSERT_TRUE(eventually([&] { return claimed(running); })) << "the server works on it, at the gate";
  const json waiting = queue("waiting");

  for (const json* r : {&waiting, &running}) {
    EXPECT_EQ(cancel(*r, kOtherToken)->status, 404) << "another site's request";
    auto res = cancel(*r);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const json answer = json::parse(res->body);
    EXPECT_EQ(answer["status"], "failed") << res->body;
    EXPECT_EQ(answer["error"], "Report Error: The request " + std::to_string((*r)["id"].get<int>()) +
                                   " was cancelled by its caller.");
    EXPECT_EQ(json::parse(http.Get((*r)["statusUrl"].get<std::string>().c_str(), bearer)->body)["status"], "failed");
  }
  // The server leaves the report it was making: the next request is claimed
  // while the gate is still closed, which the cancelled one would never pass.
  const json next = queue("next");
  ASSERT_TRUE(eventually([&] { return claimed(next); })) << "the server stopped the cancelled report";
  std::ofstream(gate) << "open";
  ASSERT_TRUE(eventually([&] {
    return json::parse(http.Get(next["statusUrl"].get<std::string>().c_str(), bearer)->body)["status"] == "done";
  }));
  auto done = cancel(next);
  EXPECT_EQ(done->status, 200);
  EXPECT_EQ(json::parse(done->body)["status"], "done") << "a request complete already keeps its outcome";
  EXPECT_EQ(http.Delete("/v1/reports/9999", bearer)->status, 404);

  for (const json* r : {&waiting, &running}) {
    const std::string id = std::to_string((*r)["id"].get<int>());
    EXPECT_EQ(folder.scalar("SELECT ErrorMessage FROM tblReportQueue WHERE Sequence=" + id),
              "The request " + id + " was cancelled by its caller.")
        << "kept, whatever the server did after";
    EXPECT_EQ(folder.scalar("SELECT count(*) FROM tblReportQueue WHERE ReportFile IS NULL AND Sequence=" + id), "1");
    EXPECT_EQ(http.Get((*r)["download"].get<std::string>().c_str())->status, 404);
  }
  std::vector<std::string> files;
  for (const auto& f : std::filesystem::directory_iterator(folder.reportDir())) files.push_back(f.path().filename());
  EXPECT_EQ(files, std::vector<std::string>{json::parse(done->body)["file"].get<std::string>()})
      << "only the served request has a file";
  EXPECT_EQ(server->stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(BothQueues, CancelOnBoth, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         [](const auto& info) { return quorlin::testing::backendName(info.param); });
