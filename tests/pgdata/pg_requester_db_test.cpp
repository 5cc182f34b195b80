// A requester's database on PostgreSQL: the model of saved queries and
// stored reports, what a request's SQL cannot do, how values are typed, and
// the one connection kept across requests.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/app/test_report.h"
#include "engine/cancel/cancel.h"
#include "engine/data/requester_db.h"
#include "engine/limits/limits.h"
#include "engine/report/format.h"
#include "pgsql/pgsql.h"
#include "server/queue/engine_access.h"
#include "server/queue/produce_report.h"
#include "server/queue/run_queue.h"
#include "tests/engine/fixtures.h"
#include "tests/support/measured_run.h"
#include "tests/support/pg_cluster.h"
#include "tests/support/temp_dir.h"

namespace quorlin::engine {
namespace {

using quorlin::testing::PgCluster;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A database `name` with tblTest and the view qryTest over it, and a login
// role (`name` + "_report") with the grants docs/reports.md shows.
class PgRequesterDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Roles belong to the whole cluster, which the tests of one program share.
    static int tests = 0;
    const std::string name = std::to_string(++tests);
    db_ = "requester" + name;
    role_ = "report" + name;
    admin_ = cluster().createDatabase(db_);
    cluster().psql("postgres", "CREATE ROLE \"" + role_ + "\" LOGIN");
    cluster().psql(db_,
                   "CREATE TABLE tblTest (ID serial PRIMARY KEY, Name text, Region text, Amount numeric(12,2), "
                   "OrderDate date);"
                   "INSERT INTO tblTest (Name, Region, Amount, OrderDate) VALUES ('A', 'North', 10, '2026-01-14'), "
                   "('B', 'South', 20.05, '2026-02-03'), ('C', 'North', 30, '2026-03-08');"
                   "CREATE VIEW qryTest AS SELECT * FROM tblTest;"
                   "GRANT USAGE, CREATE ON SCHEMA public TO \"" + role_ + "\";"
                   "GRANT SELECT ON tblTest TO \"" + role_ + "\";"
                   "ALTER VIEW qryTest OWNER TO \"" + role_ + "\";");
    uri_ = cluster().uri(db_, role_);
  }
  static PgCluster& cluster() { return PgCluster::shared(); }
  int rowCount() {
    pgsql::Connection admin(admin_);
    return std::stoi(admin.exec("SELECT count(*) FROM tblTest").text(0, 0));
  }

  std::string db_, role_, admin_, uri_;
};

TEST_F(PgRequesterDbTest, SavedQueriesAreViewsReplacedInOneTransaction) {
  RequesterDatabase db(uri_);
  EXPECT_EQ(db.findView("QRYTEST").value_or(""), "qrytest");
  EXPECT_FALSE(db.findView("tblTest"));  // a table is not a saved query
  EXPECT_EQ(db.tableOrView("TBLTEST"), "tbltest");

  // The columns may change; the rows come from the new SELECT.
  db.replaceView("QryTest", "SELECT Name, Amount * 2 AS Doubled FROM tblTest WHERE Region = 'North'");
  RowSet rows = db.selectRows("qryTest", "");
  EXPECT_EQ(rows.columns, (std::vector<std::string>{"name", "doubled"}));
  EXPECT_EQ(rows.rows.size(), 2u);
  EXPECT_NE(db.viewSql("qrytest").find("WHERE tbltest.region = 'North'"), std::string::npos) << db.viewSql("qrytest");

  // Refused SQL leaves the view as it was, with the database's own message.
  const std::string before = db.viewSql("qryTest");
  const std::pair<const char*, const char*> refused[] = {
      {"SELEC * FROM tblTest", "syntax error"},
      {"SELECT * FROM tblNope", "relation \"tblnope\" does not exist"},
      {"SELECT Nope FROM tblTest", "column \"nope\" does not exist"},
  };
  for (const auto& [sql, message] : refused) {
    try {
      db.replaceView("qryTest", sql);
      ADD_FAILURE() << "accepted " << sql;
    } catch (const DatabaseError& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << sql << ": " << e.what();
    }
    EXPECT_EQ(db.viewSql("qryTest"), before) << sql;
  }

  // A view that another view depends on cannot be dropped: the database says so.
  cluster().psql(db_, "CREATE VIEW qryOnTop AS SELECT * FROM qryTest");
  try {
    db.replaceView("qryTest", "SELECT 1 AS x");
    FAIL();
  } catch (const DatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("other objects depend on it"), std::string::npos) << e.what();
  }
  EXPECT_EQ(db.viewSql("qryTest"), before);
  EXPECT_THROW(db.replaceView("qryNope", "SELECT 1"), DatabaseError);
}

// A chart's linked rows: the band's values bound as text parameters, which
// the server types by their column; a check reads columns only.
TEST_F(PgRequesterDbTest, LinkedRowsBindTheirValuesAsParameters) {
  RequesterDatabase db(uri_);
  const std::string source = "SELECT Name, Amount, Region, OrderDate FROM tblTest";
  const struct {
    const char* what;
    std::vector<std::string> fields;
    std::vector<Value> values;
    std::size_t rows;
  } cases[] = {
      {"a text", {"region"}, {Value{std::string("North")}}, 2},
      {"a text and a number", {"region", "amount"}, {Value{std::string("South")}, Value{20.05}}, 1},
      {"a date", {"orderdate"}, {Value{DateValue{serialFromDate(2026, 3, 8)}}}, 1},
      {"a quote changes nothing", {"region"}, {Value{std::string("North' OR 'a' = 'a")}}, 0},
      {"Null matches no row", {"region"}, {Value{}}, 0},
      // The folded column "region" found by the name a design spells.
      {"the letter case of the design", {"Region"}, {Value{std::string("North")}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(db.selectLinkedRows(source, c.fields, c.values).rows.size(), c.rows);
  }
  const RowSet check = db.selectLinkedRows("qryTest", {"region"}, {});
  EXPECT_TRUE(check.rows.empty());
  EXPECT_EQ(check.columns.size(), 5u);
  // The check gives the columns, among which layout looks for the child
  // fields by name; a source that cannot be read fails it.
  EXPECT_THROW(db.selectLinkedRows("qryNone", {"region"}, {}), DatabaseError);
  // A capped read (a chart's) stops inside the cursor's first batch and
  // leaves the connection ready for the next statement.
  EXPECT_EQ(db.selectRows("SELECT generate_series(1, 5000) AS n", "", 1001).rows.size(), 1001u);
  EXPECT_EQ(db.selectLinkedRows(source, {"region"}, {Value{std::string("North")}}, 1).rows.size(), 1u);
  EXPECT_EQ(db.selectLinkedRows(source, {"region"}, {Value{std::string("North")}}).rows.size(), 2u);
}

TEST_F(PgRequesterDbTest, ReportDefinitionsLiveInTheDatabasesOwnTable) {
  RequesterDatabase db(uri_);
  EXPECT_TRUE(db.reportNames().empty());  // no table yet
  db.saveReport("rptB", "{\"b\":1}");
  db.saveReport("rptA", "{\"a\":1}");
  db.saveReport("RPTB", "{\"b\":2}");  // the same report, renamed
  EXPECT_EQ(db.reportNames(), (std::vector<std::string>{"rptA", "RPTB"}));
  EXPECT_EQ(db.reportDefinition("rptb").value_or(""), "{\"b\":2}");
  EXPECT_TRUE(db.deleteReport("rpta"));
  EXPECT_FALSE(db.deleteReport("rpta"));
  EXPECT_FALSE(db.reportDefinition("rptA"));
  // A read-only opening reads them and refuses to write.
  RequesterDatabase readOnly(uri_, DatabaseAccess::ReadOnly);
  EXPECT_EQ(readOnly.reportNames().size(), 1u);
  EXPECT_THROW(readOnly.saveReport("rptC", "{}"), DatabaseError);
  EXPECT_THROW(readOnly.replaceView("qryTest", "SELECT 1 AS x"), DatabaseError);
}

// Every attack is refused by the database itself (grants, read-only
// transactions, one statement per text), and leaves the data as it was.
TEST_F(PgRequesterDbTest, RequestSqlCannotReachBeyondItsOwnData) {
  const std::string marker = cluster().folder() + "/attacked";
  cluster().createDatabase("other_" + db_);
  cluster().psql("other_" + db_, "CREATE TABLE secrets (x int)");
  cluster().psql(db_, "CREATE EXTENSION dblink; CREATE SEQUENCE seq; GRANT USAGE ON seq TO \"" + role_ + "\"");
  const std::string other = "dbname=other_" + db_ + " host=" + cluster().folder() + " port=5432 user=postgres";
  struct Case {
    std::string sql;
    const char* reason;
  };
  const Case viewCases[] = {
      {"SELECT pg_read_file('/etc/passwd') AS x", "permission denied for function pg_read_file"},
      {"SELECT lo_import('/etc/passwd') AS x", "permission denied for function lo_import"},
      {"SELECT 1 AS x; COPY (SELECT 1) TO PROGRAM 'touch " + marker + "'", "only one SQL statement"},
      {"COPY (SELECT 1) TO PROGRAM 'touch " + marker + "'", "syntax error"},
      {"SELECT 1 AS x; CREATE FUNCTION evil() RETURNS int LANGUAGE sql AS 'SELECT 1'", "only one SQL statement"},
      {"SELECT 1 AS x; DELETE FROM tblTest", "only one SQL statement"},
      {"DELETE FROM tblTest RETURNING *", "syntax error"},
      {"WITH d AS (DELETE FROM tblTest RETURNING *) SELECT * FROM d", "data-modifying statements"},
      {"SELECT * FROM other_" + db_ + ".public.secrets", "cross-database references are not implemented"},
  };
  RequesterDatabase db(uri_);
  const std::string before = db.viewSql("qryTest");
  for (const auto& c : viewCases) {
    try {
      db.replaceView("qryTest", c.sql);
      // Some texts are only refused when the view is read.
      db.selectRows("qryTest", "");
      ADD_FAILURE() << "accepted " << c.sql;
    } catch (const DatabaseError& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.sql << ": " << e.what();
    }
    db.replaceView("qryTest", before);
  }
  const Case whereCases[] = {
      {"1 = 1)\n; DELETE FROM tblTest; SELECT (1", "only one SQL statement"},
      {"1 = 1)\n; COPY (SELECT 1) TO PROGRAM 'touch " + marker + "'; SELECT (1", "only one SQL statement"},
      {"1 = 1)\n; CREATE FUNCTION evil() RETURNS int LANGUAGE sql AS 'SELECT 1'; SELECT (1", "only one SQL statement"},
      {"pg_read_file('/etc/passwd') IS NOT NULL", "permission denied for function pg_read_file"},
      {"nextval('seq') > 0", "read-only transaction"},
      {"(SELECT count(*) FROM dblink('" + other + "', 'DELETE FROM secrets RETURNING 1') AS t(x int)) >= 0",
       "password"},
      {"(SELECT count(*) FROM dblink_exec('" + other + "', 'DROP TABLE secrets')) >= 0", "password"},
      {"Region = 'North') UNION SELECT * FROM tblTest WHERE (true", ""},  // reading its own data is allowed
  };
  for (const auto& c : whereCases) {
    try {
      db.selectRows("qryTest", c.sql);
      EXPECT_EQ(std::string(c.reason), "") << "accepted " << c.sql;
    } catch (const DatabaseError& e) {
      EXPECT_NE(std::string(c.reason), "") << e.what();
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.sql << ": " << e.what();
    }
  }
  // A record source is request SQL as well.
  EXPECT_THROW(db.selectRows("WITH d AS (DELETE FROM tblTest RETURNING *) SELECT * FROM d", ""), DatabaseError);

  EXPECT_EQ(rowCount(), 3);
  EXPECT_FALSE(std::filesystem::exists(marker));
  pgsql::Connection admin(admin_);
  EXPECT_EQ(admin.exec("SELECT count(*) FROM pg_proc WHERE proname = 'evil'").text(0, 0), "0");
  pgsql::Connection otherDb(cluster().uri("other_" + db_));
  EXPECT_EQ(otherDb.exec("SELECT count(*) FROM secrets").text(0, 0), "0");
}

TEST_F(PgRequesterDbTest, RolesThatPassGrantsAreRefusedWithTheReason) {
  try {
    RequesterDatabase db(admin_);
    FAIL() << "a superuser was accepted";
  } catch (const DatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find("'postgres'"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("is a superuser"), std::string::npos) << e.what();
  }
  // Membership counts however it came: at once, through a role that does
  // not pass its rights on (NOINHERIT), or with the report role itself
  // NOINHERIT; a member may SET ROLE to the role all the same.
  const std::string who = "\"" + role_ + "\"", super = role_ + "_super", mid = role_ + "_mid";
  const std::string superRole = "\"" + super + "\"", midRole = "\"" + mid + "\"";
  cluster().psql("postgres", "CREATE ROLE " + superRole + " SUPERUSER NOLOGIN; CREATE ROLE " + midRole +
                                 " NOINHERIT NOLOGIN");
  const struct {
    std::string grant, revoke, says;
  } cases[] = {
      {"GRANT pg_read_server_files TO " + who, "REVOKE pg_read_server_files FROM " + who,
       "is a member of pg_read_server_files, which reaches the server's files"},
      {"GRANT pg_write_server_files TO " + who, "REVOKE pg_write_server_files FROM " + who,
       "is a member of pg_write_server_files, which reaches the server's files"},
      {"GRANT pg_execute_server_program TO " + who, "REVOKE pg_execute_server_program FROM " + who,
       "is a member of pg_execute_server_program, which runs programs on the server"},
      {"GRANT " + superRole + " TO " + who, "REVOKE " + superRole + " FROM " + who,
       "is a member of the superuser role '" + super + "', which passes every grant"},
      {"ALTER ROLE " + who + " NOINHERIT; GRANT " + superRole + " TO " + who,
       "REVOKE " + superRole + " FROM " + who + "; ALTER ROLE " + who + " INHERIT",
       "is a member of the superuser role '" + super + "', which passes every grant"},
      {"GRANT " + superRole + " TO " + midRole + "; GRANT " + midRole + " TO " + who,
       "REVOKE " + superRole + " FROM " + midRole,
       "is a member of the superuser role '" + super + "' (through '" + mid + "'), which passes every grant"},
      {"GRANT pg_execute_server_program TO " + midRole, "REVOKE pg_execute_server_program FROM " + midRole,
       "is a member of pg_execute_server_program (through '" + mid + "'), which runs programs on the server"},
  };
  for (const auto& c : cases) {
    cluster().psql("postgres", c.grant);
    try {
      RequesterDatabase db(uri_);
      ADD_FAILURE() << "accepted after " << c.grant;
    } catch (const DatabaseError& e) {
      EXPECT_NE(std::string(e.what()).find("The role '" + role_ + "' of the database"), std::string::npos)
          << e.what();
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.grant << ": " << e.what();
    }
    cluster().psql("postgres", c.revoke);
    EXPECT_NO_THROW(RequesterDatabase{uri_}) << c.revoke;
  }
  // The password of a URI never reaches a message.
  const std::string withPassword =
      "postgresql://nobody:sekrit@/" + db_ + "?host=" + cluster().folder() + "&port=5432";
  try {
    RequesterDatabase db(withPassword);
    FAIL();
  } catch (const DatabaseError& e) {
    EXPECT_EQ(std::string(e.what()).find("sekrit"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("nobody:***@"), std::string::npos) << e.what();
  }
}

// One table of types: each value as a report's field and as the raw export's
// cell, in the database's time zone.
TEST_F(PgRequesterDbTest, TypesArriveAsTheyAreStored) {
  cluster().psql(db_,
                 "ALTER DATABASE \"" + db_ + "\" SET timezone = 'Europe/Berlin';"
                 "CREATE TABLE \"Typed Values\" (i int, big bigint, cents numeric(12,2), wide numeric(30,2), "
                 "flag boolean, day date, at timestamp, atz timestamptz, txt text, isodate text, pic bytea, "
                 "nothing int);"
                 "INSERT INTO \"Typed Values\" VALUES (42, 9007199254740993, 1234567890.05, "
                 "1234567890123456789.05, true, '2026-03-01', '2026-03-01 10:11:12.5', "
                 "'2026-03-01 23:30:00+00', 'plain', '2026-01-17', '\\x00ff41', NULL);"
                 "GRANT SELECT ON \"Typed Values\" TO \"" + role_ + "\";");
  RequesterDatabase db(uri_);
  RowSet rows = db.selectRows("typed values", "");
  ASSERT_EQ(rows.rows.size(), 1u);
  const std::vector<Value>& v = rows.rows[0];
  EXPECT_EQ(std::get<double>(v[0]), 42);
  EXPECT_EQ(formatValue(v[2], "Fixed"), "1234567890.05");
  EXPECT_EQ(formatValue(v[2], "Standard"), "1,234,567,890.05");
  EXPECT_EQ(std::get<std::string>(v[3]), "1234567890123456789.05");  // past a double's digits: as stored
  EXPECT_EQ(std::get<bool>(v[4]), true);
  EXPECT_EQ(std::get<DateValue>(v[5]).serial, serialFromDate(2026, 3, 1));
  EXPECT_EQ(std::get<DateValue>(v[6]), *parseIsoDate("2026-03-01 10:11:12"));
  // 23:30 UTC is half past midnight in Berlin, the next day.
  EXPECT_EQ(std::get<DateValue>(v[7]), *parseIsoDate("2026-03-02 00:30:00"));
  EXPECT_EQ(std::get<std::string>(v[8]), "plain");
  EXPECT_EQ(std::get<DateValue>(v[9]).serial, serialFromDate(2026, 1, 17));  // the date rule for texts
  EXPECT_EQ(*std::get<pages::Bytes>(v[10]).data, std::string("\0\xff" "A", 3));  // whole, for a picture
  EXPECT_TRUE(isNull(v[11]));

  // The raw export reads the table by its quoted name and keeps the types.
  RawRows raw = db.selectAll("TYPED VALUES");
  std::vector<exporting::RawCell> cells;
  ASSERT_TRUE(raw.next(cells));
  EXPECT_EQ(std::get<std::int64_t>(cells[1]), 9007199254740993);
  EXPECT_EQ(std::get<double>(cells[2]), 1234567890.05);
  EXPECT_EQ(std::get<std::string>(cells[4]), "True");
  EXPECT_EQ(std::get<exporting::RawDate>(cells[7]).text, "2026-03-02 00:30:00+01");
  EXPECT_EQ(std::get<exporting::RawBytes>(cells[10]).bytes, std::string("\0\xff" "A", 3));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(cells[11]));
  EXPECT_FALSE(raw.next(cells));
}

TEST_F(PgRequesterDbTest, TheConnectionOutlivesADroppedBackendAndCarriesTheTimeLimit) {
  RequesterDatabase db(uri_);
  pgsql::Connection admin(admin_);
  auto pid = [&] { return std::get<double>(db.selectRows("SELECT pg_backend_pid() AS pid", "").rows[0][0]); };
  const double first = pid();
  EXPECT_EQ(pid(), first);  // kept across requests
  admin.execParams("SELECT pg_terminate_backend($1::int)", {std::to_string(static_cast<long>(first))});
  // The next request finds the connection dropped and makes it again.
  EXPECT_EQ(db.selectRows("qryTest", "Region = 'North'").rows.size(), 2u);
  EXPECT_NE(pid(), first);

  {
    limits::RequestBudget budget(limits::Limits{60, 0, 0});
    auto timeout = db.selectRows("SELECT current_setting('statement_timeout') AS t", "").rows[0][0];
    EXPECT_NE(std::get<std::string>(timeout), "0");
  }
  {
    limits::RequestBudget budget(limits::Limits{1, 0, 0});
    try {
      db.selectRows("SELECT pg_sleep(600) AS slept", "");  // ended only by the limit
      FAIL();
    } catch (const limits::LimitError& e) {
      EXPECT_NE(std::string(e.what()).find("[limits] seconds"), std::string::npos) << e.what();
    }
  }
  // Outside a request the session's own setting stands again.
  EXPECT_EQ(std::get<std::string>(db.selectRows("SELECT current_setting('statement_timeout') AS t", "").rows[0][0]),
            "0");
}

// A stop from another thread and the request's time limit end a statement
// that would run for ten minutes at once, with the very outcome a
// never-ending query has on SQLite; the same connection serves the next
// request.
TEST_F(PgRequesterDbTest, AStopOrTheTimeLimitEndsALongStatementAsOnSqlite) {
  struct Stop {
    const char* name;
    int seconds;  // the request's time limit, 0 for none
    bool cancel;  // the token is requested from another thread
  };
  const Stop stops[] = {{"cancel", 0, true}, {"time limit", 1, false}};
  RequesterDatabase pg(uri_);
  RequesterDatabase lite(QUORLIN_SAMPLE_DB, DatabaseAccess::ReadOnly);
  auto pid = [&] { return std::get<double>(pg.selectRows("SELECT pg_backend_pid() AS pid", "").rows[0][0]); };
  const double backend = pid();
  for (const Stop& stop : stops) {
    auto outcome = [&](RequesterDatabase& db, const std::string& recordSource) -> std::string {
      Cancel cancel;
      CancelScope scope(cancel);
      limits::RequestBudget budget(limits::Limits{stop.seconds, 0, 0});
      std::jthread stopper;
      if (stop.cancel) stopper = std::jthread([&] {
        std::this_thread::sleep_for(200ms);
        cancel.request();
      });
      const auto started = Clock::now();
      try {
        db.selectRows(recordSource, "");
        return "finished";
      } catch (const std::exception& e) {
        // Far from the statement's ten minutes: slack for a loaded machine.
        EXPECT_LT(Clock::now() - started, std::chrono::seconds(stop.seconds) + 60s) << stop.name << " waited";
        return e.what();
      }
    };
    const std::string fromPg = outcome(pg, "SELECT pg_sleep(600) AS slept");
    EXPECT_EQ(fromPg, outcome(lite, "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) "
                                    "SELECT count(*) AS c FROM n"))
        << stop.name;
    if (stop.cancel) EXPECT_EQ(fromPg, Cancelled().what());
    else EXPECT_NE(fromPg.find("[limits] seconds"), std::string::npos) << fromPg;
    EXPECT_EQ(pid(), backend) << stop.name << ": the connection was not kept";
  }
}

// The shipped Reports program given SIGTERM while a PostgreSQL statement of
// its report runs: it exits 0 at once, the server stops the statement, no
// file is left and the request waits for the next start.
TEST_F(PgRequesterDbTest, SigtermStopsTheServerInsideALongStatement) {
  RequesterDatabase(uri_).saveReport("rptTest", testReportDefinition());
  quorlin::testing::TempDir dir;
  const std::string prog = dir.file("prog"), reports = dir.file("reports"), home = dir.file("home");
  const std::string env = "QUORLIN_CONFIG_HOME='" + home + "' ";
  int status = -1;
  std::string out = quorlin::testing::run(env + QUORLIN_TOOL + " setup '" + prog + "' --report-dir '" + reports +
                                              "' 2>&1",
                                          &status);
  ASSERT_EQ(status, 0) << out;
  const std::string queue = prog + "/Reportqueue.mdb";
  out = quorlin::testing::run(
      "sqlite3 '" + queue +
          "' \"INSERT INTO tblReportQueue (Sequence, DatabasePath, ReportName, QueryName, QueryText, ReportFormat) "
          "VALUES (1, '" + uri_ + "', 'rptTest', 'qryTest', "
          "'SELECT * FROM tblTest WHERE (SELECT true FROM pg_sleep(600))', 'HTM')\" 2>&1",
      &status);
  ASSERT_EQ(status, 0) << out;
  std::filesystem::copy_file(QUORLIN_REPORTS_PROGRAM, prog + "/Reports");

  std::vector<std::string> args = {prog + "/Reports"};
  std::vector<std::string> envs = {"QUORLIN_CONFIG_HOME=" + home, "QT_QPA_PLATFORM=offscreen", "HOME=" + home,
                                   "PATH=/usr/bin:/bin"};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  for (auto& e : envs) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  pid_t server = -1;
  // In a process group of its own, which ends with it.
  posix_spawnattr_t group;
  posix_spawnattr_init(&group);
  posix_spawnattr_setflags(&group, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&group, 0);
  const int spawned = posix_spawn(&server, argv[0], nullptr, &group, argv.data(), envp.data());
  posix_spawnattr_destroy(&group);
  ASSERT_EQ(spawned, 0);
  // Whatever fails below, the server does not outlive the test.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      if (pid > 0 && ::kill(-pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
    }
  } reaper{server};

  pgsql::Connection admin(admin_);
  auto sleeping = [&] {
    return admin.execParams("SELECT count(*) FROM pg_stat_activity WHERE usename = $1 AND wait_event = 'PgSleep'",
                            {role_})
        .text(0, 0);
  };
  const auto deadline = Clock::now() + 30s;
  while (sleeping() != "1" && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(sleeping(), "1") << "the report's statement never ran";
  std::this_thread::sleep_for(300ms);  // well inside it

  const auto stopped = Clock::now();
  ASSERT_EQ(::kill(server, SIGTERM), 0);
  int wstatus = 0;
  pid_t ended = 0;
  while ((ended = ::waitpid(server, &wstatus, WNOHANG)) == 0 && Clock::now() - stopped < 60s)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(ended, server) << "the server did not stop";
  reaper.pid = -1;
  // The statement sleeps ten minutes: slack for a loaded machine.
  EXPECT_LT(Clock::now() - stopped, 30s) << "the stop waited for the statement";
  ASSERT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 0);
  // Without the cancel, the server's backend would sleep on after its client
  // left; the cancel reaches it a moment after the server asked for it.
  const auto asked = Clock::now();
  while (sleeping() != "0" && Clock::now() - asked < 30s) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sleeping(), "0") << "the statement was not cancelled";
  EXPECT_EQ(quorlin::testing::run("sqlite3 '" + queue + "' 'SELECT Complete FROM tblReportQueue'"), "0\n");
  EXPECT_TRUE(std::filesystem::is_empty(reports));
}

// The server's road: a request names the database by its URI, rewrites a
// saved query, and the next request reuses the connection, made again after
// it dropped; the log line of a failure hides a password.
TEST_F(PgRequesterDbTest, RequestsReachTheDatabaseThroughTheServer) {
  RequesterDatabase(uri_).saveReport("rptTest", testReportDefinition());
  quorlin::testing::TempDir dir;
  settings::ServerSettings settings;
  settings.ReportDirectory = dir.path();
  auto app = queue::makeEngineAccess(PrintHook{});
  std::string current;
  auto produce = [&](const std::string& queryText, const std::string& file, const std::string& format) {
    return queue::ProduceReport(*app, settings, uri_, current, "rptTest", "qryTest", queryText, "", file, format);
  };
  ASSERT_EQ(produce("SELECT * FROM tblTest WHERE Region = 'South'", "Report1.HTM", "HTM"), "No Error");
  EXPECT_EQ(current, uri_);
  std::ifstream in(dir.file("Report1.HTM"));
  const std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(html.find("South"), std::string::npos);
  EXPECT_EQ(html.find("North"), std::string::npos);

  pgsql::Connection admin(admin_);
  admin.exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = '" + role_ + "'");
  EXPECT_EQ(produce("", "Report2.XLS", "RAW"), "No Error");
  EXPECT_TRUE(std::filesystem::exists(dir.file("Report2.XLS")));

  const std::string line = queue::describeFailure(3, "rptTest", "postgresql://u:sekrit@db/sales", "failed");
  EXPECT_EQ(line.find("sekrit"), std::string::npos) << line;
}

// The attack as it was reported: a report role granted a superuser role,
// and a where text that takes that role (set_config('role', ...)) to read
// the server's files into the error text. The request is refused as its
// database opens, naming the role, and nothing is read.
TEST_F(PgRequesterDbTest, AWhereTextCannotTakeASuperuserRoleTheReportRoleIsGranted) {
  RequesterDatabase(uri_).saveReport("rptTest", testReportDefinition());
  const std::string super = role_ + "_super";
  cluster().psql("postgres", "CREATE ROLE \"" + super + "\" SUPERUSER NOLOGIN; GRANT \"" + super + "\" TO \"" +
                                 role_ + "\"");
  // query_to_xml plans its query only as the row is filtered, once the
  // role was taken: without the refusal the error text holds the file.
  const std::string where = "set_config('role', '" + super +
                            "', true) IS NOT NULL AND CAST(query_to_xml('SELECT pg_read_file(''/etc/passwd'')', "
                            "true, false, '')::text AS int) > 0";
  quorlin::testing::TempDir dir;
  settings::ServerSettings settings;
  settings.ReportDirectory = dir.path();
  auto app = queue::makeEngineAccess(PrintHook{});
  std::string current;
  const std::string result =
      queue::ProduceReport(*app, settings, uri_, current, "rptTest", "qryTest", "", where, "Report1.HTM", "HTM");
  EXPECT_NE(result.find("The role '" + role_ + "' of the database"), std::string::npos) << result;
  EXPECT_NE(result.find("is a member of the superuser role '" + super + "'"), std::string::npos) << result;
  EXPECT_EQ(result.find("root:"), std::string::npos) << result;
  EXPECT_EQ(current, "");
  EXPECT_FALSE(std::filesystem::exists(dir.file("Report1.HTM")));
}

// A picture field too large to be a picture, as on SQLite: the request
// fails with the value's size, measured by octet_length() before the value
// is sent, so the program's memory stays far below the value's 128 MB
// (whose hex text alone would take 256 MB); a sorted record source too,
// since the server sorts a stored value by reference.
TEST_F(PgRequesterDbTest, APictureFieldTooLargeFailsTheRequestWithoutBeingRead) {
  cluster().psql(db_,
                 "CREATE TABLE tblLarge (ID int PRIMARY KEY, Photo bytea);"
                 "INSERT INTO tblLarge VALUES (1, convert_to(repeat('x', 134217728), 'UTF8')), (2, decode("
                 "'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', "
                 "'base64'));"
                 "GRANT SELECT ON tblLarge TO \"" + role_ + "\";");
  {
    RequesterDatabase requester(uri_);
    for (const auto& [name, source] : {std::pair{"rptLarge", "tblLarge"},
                                       std::pair{"rptSorted", "SELECT * FROM tblLarge ORDER BY ID"}})
      requester.saveReport(name, std::string(R"({"name": ")") + name + R"(", "recordSource": ")" + source +
                                     R"(", "detail": {"height": 1500, "controls": [{"type": "image", "name": "Photo",
                                     "controlSource": "Photo", "width": 1000, "height": 1000}]}})");
  }
  quorlin::testing::TempDir dir;
  auto render = [&](const std::string& report, int id) {
    return quorlin::testing::runMeasured(
        {QUORLIN_TOOL, "report", "render", uri_, report, dir.file(report + ".html"), "--where", "ID = " + std::to_string(id)});
  };
  const quorlin::testing::MeasuredRun small = render("rptLarge", 2);
  ASSERT_EQ(small.status, 0) << small.output;
  for (const char* report : {"rptLarge", "rptSorted"}) {
    const quorlin::testing::MeasuredRun run = render(report, 1);
    EXPECT_EQ(run.status, 1) << report;
    EXPECT_NE(run.output.find("quorlin: Report '" + std::string(report) +
                              "', image 'Photo': the field 'Photo' is 128.0 MB (134217728 bytes), larger than the "
                              "32 MB a picture may be.\n"),
              std::string::npos)
        << run.output;
    // Generous: a quarter of the value above what printing a small picture takes.
    EXPECT_LT(run.peakResidentKb, small.peakResidentKb + 32 * 1024)
        << report << " peaked at " << run.peakResidentKb << " KB, the small picture at " << small.peakResidentKb << " KB";
  }
}

// A saved query already holding the request's text is left as it is: the
// view keeps its row in the catalog (the same oid and xmin) and nothing is
// committed; another text, or a view the site replaced keeping its comment,
// is made again.
TEST_F(PgRequesterDbTest, AnUnchangedQueryTextIsNotWrittenAgain) {
  RequesterDatabase(uri_).saveReport("rptTest", testReportDefinition());
  quorlin::testing::TempDir dir;
  settings::ServerSettings settings;
  settings.ReportDirectory = dir.path();
  auto app = queue::makeEngineAccess(PrintHook{});
  std::string current;
  auto produce = [&](const std::string& queryText) {
    return queue::ProduceReport(*app, settings, uri_, current, "rptTest", "qryTest", queryText, "", "Report1.HTM",
                                "HTM");
  };
  pgsql::Connection admin(admin_);
  auto view = [&] { return admin.exec("SELECT oid::text || '/' || xmin::text FROM pg_class WHERE relname = 'qrytest'").text(0, 0); };
  const std::string south = "SELECT * FROM tblTest WHERE Region = 'South'";
  ASSERT_EQ(produce(south), "No Error");
  const std::string written = view();
  ASSERT_EQ(produce(south), "No Error");
  EXPECT_EQ(view(), written);

  ASSERT_EQ(produce("SELECT * FROM tblTest"), "No Error");
  EXPECT_NE(view(), written);

  ASSERT_EQ(produce(south), "No Error");
  admin.exec("CREATE OR REPLACE VIEW qryTest AS SELECT * FROM tblTest WHERE false");
  const std::string replaced = view();
  ASSERT_EQ(produce(south), "No Error");
  EXPECT_NE(view(), replaced);
  std::ifstream in(dir.file("Report1.HTM"));
  const std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(html.find("South"), std::string::npos);
}

}  // namespace
}  // namespace quorlin::engine
