// A PostgreSQL queue out of reach while Reports' loop runs, on a cluster of
// the test's own: the loop keeps its run, tells the loss once and the
// return once, and tries again after pauses that grow from 200 ms to 30 s,
// all on a clock the test owns (the pauses take no real time).
#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pgsql/pgsql.h"
#include "queuedb/pg_queue.h"
#include "server/log/log.h"
#include "sqlite/sqlite.h"
#include "server/queue/run_queue.h"
#include "tests/queue/engines.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/stand_in_access.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_env.h"

using namespace quorlin;
using namespace std::chrono_literals;
namespace support = quorlin::testing;

namespace {

std::mutex logMutex;
std::vector<std::string> logLines;

void keepLine(serverlog::Level level, std::string_view line) {
  std::lock_guard lock(logMutex);
  logLines.push_back(std::to_string(static_cast<int>(level)) + " " + std::string(line));
}

// The log lines of the test, each as "PRIORITY Reports: ...".
struct CapturedLog {
  CapturedLog() {
    logLines.clear();
    serverlog::setSink(keepLine);
  }
  ~CapturedLog() { serverlog::setSink(nullptr); }
};

// Runs the test's steps at the loop's pauses: after each pass, and before
// each retry pause, whose length it records.
struct Steps : queue::StatusLine, queue::Yield {
  std::vector<std::string> statuses;
  std::vector<std::chrono::milliseconds> pauses;
  std::function<void(int)> afterPass, beforePause;
  int passes = 0;
  void setStatus(const std::string& text) override { statuses.push_back(text); }
  void yield() override {}
  void sleep(std::chrono::milliseconds, const std::function<void(std::chrono::milliseconds)>&) override {
    afterPass(++passes);
  }
  void retryPause(std::chrono::milliseconds ms, const std::function<void(std::chrono::milliseconds)>& wait) override {
    pauses.push_back(ms);
    beforePause(static_cast<int>(pauses.size()));
    wait(ms);
  }
};

// Every line that begins with `prefix` (after the priority).
std::vector<std::string> linesOf(const std::string& event) {
  std::vector<std::string> out;
  for (const std::string& l : logLines)
    if (l.find("Reports: " + event + " ") != std::string::npos) out.push_back(l);
  return out;
}

void insertRequest(const std::string& uri, int sequence, const std::string& archive) {
  pgsql::Connection c(uri);
  c.execParams("INSERT INTO tblReportQueue (Sequence, DatabasePath, ReportName, QueryName, QueryText, ReportFormat)"
               " VALUES ($1, $2, 'rptSales', 'qrySales', '', 'RTF')",
               {std::to_string(sequence), archive});
}

// The URI of `db` with a password in it, which no line may show (the
// cluster trusts local connections and never asks for it).
std::string withPassword(support::PgCluster& cluster, const std::string& db) {
  std::string uri = cluster.uri(db);
  return uri.replace(uri.find(":///"), 4, "://postgres:s3cret-pw@/");
}

class QueueOutage : public ::testing::Test {
 protected:
  void SetUp() override {
    support::makeRequesterFolder(dir.path());
    settings.ReportDirectory = dir.path();
    queue::QueueRunning = 0;
    ctx.programFolder = dir.path();
    ctx.settings = &settings;
    ctx.startAccess = [this] { return support::makeStandInAccess(log); };
    ctx.status = &steps;
    ctx.yield = &steps;
  }
  void useQueue(const std::string& uri) { std::ofstream(dir.file("quorlin.conf")) << "[queue]\nurl=" << uri << "\n"; }
  std::string archive() { return dir.file("Reportqueuearchive.mdb"); }

  support::ManualEnv clock;
  env::ScopedEnv scoped = env::ScopedEnv(clock);
  CapturedLog captured;
  support::PgCluster cluster;
  support::TempDir dir;
  settings::ServerSettings settings;
  support::StandInLog log;
  Steps steps;
  queue::QueueContext ctx;
};

const std::vector<std::chrono::milliseconds> kGrowingPauses = {200ms,   400ms,   800ms,   1600ms, 3200ms,
                                                              6400ms,  12800ms, 25600ms, 30000ms, 30000ms};

}  // namespace

// The cluster stops after the first request and comes back after ten
// tries: one "lost", one "regained", the request queued meanwhile served.
TEST_F(QueueOutage, AStoppedClusterIsToldOnceTriedWithGrowingPausesAndRegained) {
  const std::string db = cluster.freshName("outage");
  cluster.createDatabase(db);
  const std::string uri = withPassword(cluster, db);
  queuedb::createPgQueue(uri, false);
  useQueue(uri);
  insertRequest(uri, 1, archive());
  steps.afterPass = [&](int pass) {
    if (pass == 1) cluster.stop();
    if (pass == 2) queue::QueueRunning = 0;
  };
  steps.beforePause = [&](int n) {
    if (n < static_cast<int>(kGrowingPauses.size())) return;
    cluster.start();
    insertRequest(uri, 2, archive());
  };
  EXPECT_EQ(queue::RunQueue(ctx), queue::RunEnd::Stopped);
  EXPECT_EQ(steps.pauses, kGrowingPauses);

  const std::string shown = pgsql::redactedUri(uri);
  ASSERT_EQ(linesOf("queue-lost").size(), 1u) << "the tries after the first are quiet";
  const std::string lost = linesOf("queue-lost")[0];
  EXPECT_EQ(lost.rfind("4 Reports: queue-lost queue=" + shown + " state=unreachable error=\"", 0), 0u) << lost;
  EXPECT_NE(lost.find(".s.PGSQL."), std::string::npos) << "libpq's reason, folded into the line: " << lost;
  ASSERT_EQ(linesOf("queue-regained").size(), 1u);
  EXPECT_EQ(linesOf("queue-regained")[0],
            "5 Reports: queue-regained queue=" + shown + " down_ms=111000 tries=10");
  for (const std::string& l : logLines) {
    EXPECT_EQ(l.find("s3cret-pw"), std::string::npos) << l;
    EXPECT_EQ(l.find('\n'), std::string::npos) << "libpq's lines folded into one: " << l;
  }

  const auto requests = linesOf("request");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].find("number=1 outcome=done"), std::string::npos) << requests[0];
  EXPECT_NE(requests[1].find("number=2 outcome=done"), std::string::npos) << requests[1];
  EXPECT_EQ(linesOf("stop").size(), 1u);
  EXPECT_EQ(log.instances, 1) << "the engine is kept through the outage";
  // The status names the queue, why it is out of reach and the next try.
  // (libpq's own words are in the locale's language.)
  const std::string said = "The queue " + shown + " is unreachable: ";
  EXPECT_TRUE(std::any_of(steps.statuses.begin(), steps.statuses.end(), [&](const std::string& s) {
    return s.rfind(said, 0) == 0 && s.find(".s.PGSQL.") != std::string::npos && s.size() > 22 &&
           s.substr(s.size() - 22) == "; trying again in 30 s";
  }));
}

// A queue database that does not exist is wrong rather than down: tried
// the same way, told as an error ("refused"), served once it is made.
TEST_F(QueueOutage, AMissingQueueDatabaseIsRefusedUntilItIsMade) {
  const std::string db = cluster.freshName("later");
  const std::string uri = withPassword(cluster, db);
  useQueue(uri);
  steps.afterPass = [&](int) { queue::QueueRunning = 0; };
  steps.beforePause = [&](int n) {
    if (n < 3) return;
    cluster.createDatabase(db);
    queuedb::createPgQueue(uri, false);
    insertRequest(uri, 1, archive());
  };
  EXPECT_EQ(queue::RunQueue(ctx), queue::RunEnd::Stopped);
  EXPECT_EQ(steps.pauses, std::vector<std::chrono::milliseconds>(kGrowingPauses.begin(), kGrowingPauses.begin() + 3));
  const auto lost = linesOf("queue-lost");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].rfind("3 Reports: queue-lost queue=" + pgsql::redactedUri(uri) + " state=refused", 0), 0u)
      << lost[0];
  EXPECT_NE(lost[0].find("does not exist"), std::string::npos) << lost[0];
  EXPECT_NE(steps.statuses[0].find(" is refused: "), std::string::npos) << steps.statuses[0];
  EXPECT_EQ(linesOf("queue-regained").size(), 1u);
  ASSERT_EQ(linesOf("request").size(), 1u);
  EXPECT_NE(linesOf("request")[0].find("number=1 outcome=done"), std::string::npos);
}

// A stop while the loop waits for the queue ends the run at once.
TEST_F(QueueOutage, AStopEndsTheWaitForTheQueue) {
  useQueue(withPassword(cluster, cluster.freshName("never")));
  steps.afterPass = [](int) {};
  steps.beforePause = [](int) { queue::QueueRunning = 0; };
  EXPECT_EQ(queue::RunQueue(ctx), queue::RunEnd::Stopped);
  EXPECT_EQ(steps.pauses.size(), 1u);
  EXPECT_EQ(linesOf("stop").size(), 1u);
  EXPECT_EQ(log.quits, 1);
}

// A requester database on a cluster that is down fails its requests with
// the engine's "Could not connect" text; the database is logged as lost
// once, with the first request that found it so, and as regained at the
// first request that reaches it again (here one that fails for a reason of
// its own: a superuser is no report role).
TEST_F(QueueOutage, ARequesterDatabaseOutOfReachIsToldOnceAndItsReturnToo) {
  ctx.startAccess = [this] { return support::kEngines[1].make(log); };
  const std::string name = cluster.freshName("requester");
  cluster.createDatabase(name);
  const std::string db = withPassword(cluster, name);
  auto insert = [&](int sequence) {
    sqlite::Database q(dir.file("Reportqueue.mdb"));
    auto st = q.prepare("INSERT INTO tblReportQueue (Sequence, DatabasePath, ReportName, QueryName, QueryText,"
                        " ReportFormat) VALUES (?1, ?2, 'rptSales', '', '', 'RTF')");
    st.bind(1, std::to_string(sequence)).bind(2, db);
    st.step();
  };
  insert(1);
  insert(2);
  cluster.stop();
  steps.afterPass = [&](int pass) {
    if (pass == 1) {
      cluster.start();
      insert(3);
    }
    if (pass == 2) queue::QueueRunning = 0;
  };
  steps.beforePause = [](int) {};
  EXPECT_EQ(queue::RunQueue(ctx), queue::RunEnd::Stopped);
  const std::string shown = pgsql::redactedUri(db);
  const auto lost = linesOf("database-lost");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].rfind("4 Reports: database-lost database=" + shown + " number=1 error=\"Could not connect", 0), 0u)
      << lost[0];
  const auto regained = linesOf("database-regained");
  ASSERT_EQ(regained.size(), 1u);
  EXPECT_EQ(regained[0].rfind("5 Reports: database-regained database=" + shown + " number=3 down_ms=", 0), 0u)
      << regained[0];
  for (const std::string& l : logLines) EXPECT_EQ(l.find("s3cret-pw"), std::string::npos) << l;
}
