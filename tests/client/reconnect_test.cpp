// A PostgreSQL queue whose connections are cut while servers and callers
// work: every connection terminated, then the cluster restarted. Each cut
// costs a reconnection, never a request: every caller gets its own file,
// and every request is completed once. The servers' reports wait at a gate
// the test closes before each cut, so each cut comes while every caller
// waits for a request of its own, however fast the machine.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "client/ctamsek.h"
#include "tests/client/client_fixture.h"
#include "tests/support/pg_cluster.h"

using namespace quorlin;
using quorlin::testing::Backend;
using quorlin::testing::PgCluster;
using quorlin::testing::ProgramFolder;

TEST(Reconnection, TerminatedConnectionsAndARestartLoseNoRequest) {
  ProgramFolder folder(Backend::Postgres);
  const auto& q = folder.anyQueue();
  q.exec("CREATE TABLE tblCompletions (Sequence integer)");
  q.exec("CREATE FUNCTION counted() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
         "IF NEW.Complete = 1 AND OLD.Complete = 0 THEN INSERT INTO tblCompletions VALUES (NEW.Sequence); END IF; "
         "RETURN NULL; END $$");
  q.exec("CREATE TRIGGER counted AFTER UPDATE ON tblReportQueue FOR EACH ROW EXECUTE FUNCTION counted()");
  const std::string gate = folder.folder() + "/gate";
  std::ofstream(gate) << "open";
  auto first = quorlin::testing::startTestServer(folder, {0, gate});
  auto second = quorlin::testing::startTestServer(folder, {0, gate});

  constexpr int kCallers = 8, kEach = 15;
  std::vector<std::vector<std::string>> answers(kCallers);
  std::atomic<int> answered{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c)
    callers.emplace_back([&, c] {
      client::CTamsek t;
      for (int i = 0; i < kEach; ++i) {
        answers[static_cast<std::size_t>(c)].push_back(
            t.MakeReport(folder.queuePath(), folder.archivePath(), "rptSales", "", "", "RTF",
                         client::CTamsek::omittedParameters(), std::chrono::seconds(60)));
        ++answered;
      }
    });
  // Once `count` callers were answered, closes the gate and waits until
  // every caller waits for a request: a minute at most for each.
  auto waitFor = [&](int count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (answered < count && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::filesystem::remove(gate);
    const auto allWait = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (folder.scalar("SELECT count(*) FROM tblReportQueue WHERE Complete = 0") != std::to_string(kCallers) &&
           std::chrono::steady_clock::now() < allWait)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(folder.scalar("SELECT count(*) FROM tblReportQueue WHERE Complete = 0"), std::to_string(kCallers))
        << "every caller waits at the cut";
  };
  const std::string database = folder.queuePath().substr(std::string("postgresql:///").size(),
                                                         folder.queuePath().find('?') - std::string("postgresql:///").size());
  waitFor(kCallers * kEach / 3);
  PgCluster::shared().psql(database,
                           "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() "
                           "AND pid <> pg_backend_pid()");
  std::ofstream(gate) << "open";
  waitFor(kCallers * kEach * 2 / 3);
  PgCluster::shared().restart();
  std::ofstream(gate) << "open";
  for (auto& t : callers) t.join();

  std::set<std::string> names;
  for (const auto& list : answers)
    for (const std::string& a : list) {
      EXPECT_EQ(a.rfind("Report", 0), 0u) << a;
      EXPECT_EQ(a.find("Error"), std::string::npos) << a;
      names.insert(a);
    }
  EXPECT_EQ(names.size(), std::size_t{kCallers * kEach}) << "each caller got its own file";
  EXPECT_EQ(folder.scalar("SELECT count(*) FROM tblCompletions"), std::to_string(kCallers * kEach));
  EXPECT_EQ(folder.scalar("SELECT count(DISTINCT Sequence) FROM tblCompletions"), std::to_string(kCallers * kEach))
      << "no request completed twice";
  EXPECT_EQ(folder.scalar("SELECT count(*) FROM tblReportQueue WHERE Complete = 0"), "0");
  EXPECT_EQ(first->stop(), 0) << "the servers went on after both cuts";
  EXPECT_EQ(second->stop(), 0);
}

// A caller keeps one connection to a PostgreSQL queue across its calls
// (each new one costs the database a process), idle and listening to
// nothing between them, and closes it with the client object.
TEST(Reconnection, ACallerKeepsOneIdleConnectionAcrossItsCalls) {
  ProgramFolder folder(Backend::Postgres);
  auto server = quorlin::testing::startTestServer(folder);
  // Connections whose last statement was the caller's UNLISTEN: kept ones.
  const std::string kept =
      "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND state = 'idle'"
      " AND query = 'UNLISTEN *'";
  {
    client::CTamsek t;
    for (int i = 0; i < 3; ++i) {
      const std::string file = t.MakeReport(folder.queuePath(), folder.archivePath(), "rptSales", "", "", "RTF",
                                            client::CTamsek::omittedParameters(), std::chrono::seconds(60));
      EXPECT_EQ(file, "Report" + std::to_string(i + 1) + ".RTF");
      EXPECT_EQ(folder.scalar(kept), "1") << "one connection, kept idle after call " << i;
    }
    EXPECT_EQ(t.WaitReport(folder.queuePath(), 2), "Report2.RTF") << "a wait over the kept connection";
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (folder.scalar(kept) != "0" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(folder.scalar(kept), "0") << "closed with the client object";
  EXPECT_EQ(server->stop(), 0);
}
