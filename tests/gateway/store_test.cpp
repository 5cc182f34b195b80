// Two program folders on one host with one PostgreSQL queue and no shared
// report folder ([output] store=queue): the server of folder A keeps each
// report file in the queue's database, a gateway of folder B (whose report
// folder stays empty) serves it byte for byte, the client library fetches
// it, and archiving and [output] keep_hours remove it.
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/tamsek.h"
#include "gateway/tokens.h"
#include "tests/client/client_fixture.h"
#include "tests/gateway/answer_log.h"

using namespace quorlin;
using nlohmann::json;
using quorlin::testing::Backend;
using quorlin::testing::ProgramFolder;

namespace {

const std::string kToken = "store-token-for-the-tests";

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Asks again every 50 ms until `done` holds; five minutes at most, a guard
// against a hang only.
template <class Ask, class Done>
auto until(Ask&& ask, Done&& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  for (;;) {
    auto res = ask();
    if (done(res) || std::chrono::steady_clock::now() >= deadline) return res;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

TEST(GatewayStore, AReportMadeInOneFolderIsServedAndFetchedFromAnotherAndLeavesWithItsRequest) {
  ProgramFolder a(Backend::Postgres), b(Backend::Sqlite);
  quorlin::testing::startReportsServer(a)->stop();  // lays out the folders
  quorlin::testing::startReportsServer(b)->stop();
  const std::string queue = a.queuePath();
  std::ofstream(a.folder() + "/quorlin.conf") << "[queue]\nurl=" << queue << "\n[output]\nstore=queue\n";
  const int port = quorlin::testing::freeLoopbackPort();
  std::ofstream(b.folder() + "/quorlin.conf")
      << "[http]\nlisten=127.0.0.1:" << port << "\n[databases]\ntest=" << a.archivePath() << "\n[tokens]\nshop=sha256:"
      << gateway::tokenSha256(kToken) << " test\n[queue]\nurl=" << queue << "\n";
  quorlin::testing::ChildProcess serve({QUORLIN_TOOL, "serve", "--folder", b.folder()});
  httplib::Client http("127.0.0.1", port);
  http.set_read_timeout(120);
  quorlin::testing::recordAnswers(http);
  const httplib::Headers bearer = {{"Authorization", "Bearer " + kToken}};
  ASSERT_TRUE(until([&] { return http.Get("/metrics"); }, [](const httplib::Result& r) { return r && r->status == 200; }));

  auto res = http.Post("/v1/reports", bearer,
                       json({{"report", "rptTest"}, {"database", "test"}, {"format", "PDF"}, {"wait", false}}).dump(),
                       "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 202) << res->body;
  const json queued = json::parse(res->body);
  const std::string status = queued["statusUrl"], download = queued["download"];
  const long long sequence = queued["id"];

  auto server = quorlin::testing::startReportsServer(a);
  res = until([&] { return http.Get(status, bearer); }, [](const httplib::Result& r) { return r && r->status != 202; });
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const std::string file = json::parse(res->body)["file"];
  const std::string made = slurp(a.reportDir() + "/" + file);
  ASSERT_EQ(made.substr(0, 5), "%PDF-");
  ASSERT_FALSE(std::filesystem::exists(b.reportDir() + "/" + file));

  res = http.Get(download);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/pdf");
  EXPECT_TRUE(res->body == made) << "served " << res->body.size() << " bytes of " << made.size();
  res = http.Get(download, {{"Range", "bytes=1-4"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 206);
  EXPECT_EQ(res->body, "PDF-");

  // The tool and the C call, each into a file of its own.
  const std::string fetched = b.folder() + "/fetched.pdf", fetchedC = b.folder() + "/fetched-c.pdf";
  const auto tool = quorlin::testing::runProgram({TAMSEK_TOOL, "fetch-report", queue, std::to_string(sequence), fetched});
  EXPECT_EQ(tool.status, 0) << tool.err;
  EXPECT_EQ(tool.out, std::to_string(made.size()) + "\n");
  EXPECT_TRUE(slurp(fetched) == made);
  std::unique_ptr<tamsek, void (*)(tamsek*)> t(tamsek_create(), tamsek_destroy);
  long long size = 0;
  EXPECT_EQ(tamsek_fetch_report(t.get(), queue.c_str(), sequence, fetchedC.c_str(), &size), TAMSEK_OK)
      << tamsek_last_error(t.get());
  EXPECT_EQ(size, static_cast<long long>(made.size()));
  EXPECT_TRUE(slurp(fetchedC) == made);
  EXPECT_EQ(tamsek_fetch_report(t.get(), queue.c_str(), sequence + 1000, fetchedC.c_str(), &size), TAMSEK_E_FAILED);
  EXPECT_NE(std::string(tamsek_last_error(t.get())).find("keeps no report file for request"), std::string::npos)
      << tamsek_last_error(t.get());
  EXPECT_TRUE(slurp(fetchedC) == made) << "a failed fetch leaves the file there as it was";
  const std::string source = QUORLIN_SOURCE_DIR;
  const std::map<std::string, std::string> bindings = {{"TAMSEK_LIBRARY", TAMSEK_LIBRARY_FILE},
                                                       {"PYTHONPATH", source + "/client/python"},
                                                       {"TAMSEK_PHP", source + "/client/php/CTamsek.php"},
                                                       {"PYTHONDONTWRITEBYTECODE", "1"}};
  for (const std::string call : {"/tests/client/call.py", "/tests/client/call.php"}) {
    const std::string dest = b.folder() + "/fetched-by-" + call.substr(call.rfind('.') + 1) + ".pdf";
    const auto r = quorlin::testing::runProgram(
        {call.ends_with(".py") ? "/usr/bin/python3" : "php", source + call, "fetch-report", queue,
         std::to_string(sequence), dest},
        bindings);
    EXPECT_EQ(r.status, 0) << call << ": " << r.out << r.err;
    EXPECT_EQ(r.out, std::to_string(made.size())) << call;
    EXPECT_TRUE(slurp(dest) == made) << call;
  }

  EXPECT_EQ(server->stop(), 0);
  const auto archived = quorlin::testing::runProgram({TAMSEK_TOOL, "archive", queue});
  EXPECT_EQ(archived.status, 0) << archived.err;
  EXPECT_EQ(a.scalar("SELECT count(*) FROM quorlin_report_objects"), std::optional<std::string>("0"));
  EXPECT_EQ(a.scalar("SELECT count(*) FROM pg_largeobject_metadata"), std::optional<std::string>("0"));
  EXPECT_NE(quorlin::testing::runProgram({TAMSEK_TOOL, "fetch-report", queue, std::to_string(sequence), fetched}).status, 0);

  // [output] keep_hours removes a stored report older than that; its age
  // is set by the test, not waited for.
  std::ofstream(a.folder() + "/quorlin.conf") << "[queue]\nurl=" << queue << "\n[output]\nstore=queue\nkeep_hours=1\n";
  server = quorlin::testing::startReportsServer(a);
  res = http.Post("/v1/reports", bearer, json({{"report", "rptTest"}, {"database", "test"}, {"format", "RTF"}}).dump(),
                  "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(a.scalar("SELECT count(*) FROM quorlin_report_objects"), std::optional<std::string>("1"));
  EXPECT_EQ(server->stop(), 0);
  EXPECT_EQ(a.scalar("UPDATE quorlin_report_objects SET StoredAt = now() - interval '2 hours' RETURNING 1"),
            std::optional<std::string>("1"));
  server = quorlin::testing::startReportsServer(a);
  EXPECT_EQ(until([&] { return a.scalar("SELECT count(*) FROM pg_largeobject_metadata"); },
                  [](const std::optional<std::string>& n) { return n == std::optional<std::string>("0"); }),
            std::optional<std::string>("0"));
  EXPECT_EQ(server->stop(), 0);
  EXPECT_EQ(serve.stop(), 0);
}

TEST(GatewayStore, KeepingFilesInASqliteQueueIsRefusedAtStart) {
  ProgramFolder folder(Backend::Sqlite);
  quorlin::testing::startReportsServer(folder)->stop();
  std::ofstream(folder.folder() + "/quorlin.conf") << "[output]\nstore=queue\n";
  const std::string err = folder.folder() + "/reports.err";
  auto server = quorlin::testing::startReportsServer(folder, "", err);
  const std::string told = until([&] { return slurp(err); },
                                 [](const std::string& t) { return t.find("store=queue") != std::string::npos; });
  EXPECT_NE(told.find("[output] store=queue keeps report files in a PostgreSQL queue's database, but this server's "
                      "queue is a SQLite file"),
            std::string::npos)
      << told;
  server->stop();
}
