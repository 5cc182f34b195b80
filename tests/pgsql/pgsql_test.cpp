// The libpq layer against a real PostgreSQL server of the tests' own.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pgsql/pgsql.h"
#include "tests/support/pg_cluster.h"

namespace quorlin::pgsql {
namespace {

using testing::PgCluster;

TEST(PgsqlTest, ParametersQuotingAndTypesRoundTrip) {
  Connection db(PgCluster::shared().createDatabase());
  db.exec("CREATE TABLE t (id int, name text, amount numeric(12,2))");
  // Parameters and quoted literals carry quotes, backslashes and Null unchanged.
  db.execParams("INSERT INTO t VALUES ($1, $2, $3)", {"1", "O'Brien \\ \"x\"", "12.30"});
  db.exec("INSERT INTO t VALUES (2, " + db.quoteLiteral("it's \\n") + ", NULL)");
  db.exec("CREATE TABLE " + db.quoteIdentifier("My \"Table\"") + " (x int)");

  auto rows = db.exec("SELECT id, name, amount FROM t ORDER BY id");
  ASSERT_EQ(rows.rows(), 2);
  EXPECT_EQ(rows.text(0, 1), "O'Brien \\ \"x\"");
  EXPECT_EQ(rows.text(0, 2), "12.30");
  EXPECT_EQ(rows.columnType(2), 1700u);
  EXPECT_EQ(rows.text(1, 1), "it's \\n");
  EXPECT_TRUE(rows.isNull(1, 2));
  EXPECT_FALSE(rows.optionalText(1, 2).has_value());
  EXPECT_EQ(db.execParams("UPDATE t SET amount = 1", {}).affected(), 2);
}

TEST(PgsqlTest, ErrorsCarryTheServersMessageAndState) {
  Connection db(PgCluster::shared().createDatabase());
  try {
    db.exec("SELECT * FROM missing_table");
    FAIL();
  } catch (const PgError& e) {
    EXPECT_EQ(e.sqlState(), "42P01");
    EXPECT_NE(std::string(e.what()).find("missing_table"), std::string::npos);
    EXPECT_FALSE(e.connectionLost());
  }
  EXPECT_TRUE(db.ok());
  // A transaction not committed leaves nothing behind.
  db.exec("CREATE TABLE t (x int)");
  {
    Transaction tx(db);
    db.exec("INSERT INTO t VALUES (1)");
  }
  EXPECT_EQ(db.exec("SELECT count(*) FROM t").text(0, 0), "0");
}

TEST(PgsqlTest, TerminatedBackendIsALostConnectionThatResetMends) {
  PgCluster& cluster = PgCluster::shared();
  const std::string uri = cluster.createDatabase();
  Connection db(uri);
  Connection admin(uri);
  const std::string pid = db.exec("SELECT pg_backend_pid()").text(0, 0);
  admin.execParams("SELECT pg_terminate_backend($1::int)", {pid});
  try {
    db.exec("SELECT 1");
    FAIL();
  } catch (const PgError& e) {
    EXPECT_TRUE(e.connectionLost()) << e.what();
  }
  db.reset();
  EXPECT_EQ(db.exec("SELECT 41 + 1").text(0, 0), "42");
}

// Prepared statements sent together run as one transaction: a later one
// sees an earlier one's change, and one failure undoes them all and leaves
// the connection (and its prepared statements) usable; a session made
// again prepares anew.
TEST(PgsqlTest, StatementsSentTogetherCommitAllOrNone) {
  Connection db(PgCluster::shared().createDatabase());
  db.exec("CREATE TABLE t (x int PRIMARY KEY)");
  const char* insert = "INSERT INTO t VALUES ($1::int)";
  const char* count = "SELECT count(*) FROM t";
  auto together = db.execTogether({{"insert", insert, {"1"}}, {"count", count, {}}});
  ASSERT_EQ(together.size(), 2u);
  EXPECT_EQ(together[1].text(0, 0), "1");
  try {
    db.execTogether({{"insert", insert, {"2"}}, {"insert", insert, {"1"}}, {"count", count, {}}});
    FAIL();
  } catch (const PgError& e) {
    EXPECT_EQ(e.sqlState(), "23505") << e.what();
    EXPECT_FALSE(e.connectionLost());
  }
  EXPECT_TRUE(db.ok());
  EXPECT_EQ(db.execPrepared("count", count, {}).text(0, 0), "1") << "the failed ones left nothing";
  db.reset();
  EXPECT_EQ(db.execPrepared("count", count, {}).text(0, 0), "1");
  EXPECT_EQ(db.execTogether({{"insert", insert, {"3"}}})[0].affected(), 1);
}

TEST(PgsqlTest, NotificationsArriveOnTheSocket) {
  const std::string uri = PgCluster::shared().createDatabase();
  Connection listener(uri);
  Connection sender(uri);
  listener.exec("LISTEN quorlin_test");
  sender.exec("NOTIFY quorlin_test, 'hello'");
  pollfd fd{listener.socket(), POLLIN, 0};
  ASSERT_EQ(poll(&fd, 1, 5000), 1);
  const auto received = listener.notifications();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].channel, "quorlin_test");
  EXPECT_EQ(received[0].payload, "hello");
}

// A statement's wait runs the caller's check; a check that throws stops the
// statement on the server, its error comes through as thrown, and the same
// connection (the same backend) serves the next statement, also after a
// statement abandoned inside a transaction. The statements wait on a lock
// the test holds, so they last exactly as long as the test wants; a lock
// timeout of a minute only ends them should the checks never come.
TEST(PgsqlTest, AWaitCheckThatThrowsCancelsTheStatementAndKeepsTheConnection) {
  const std::string uri = PgCluster::shared().createDatabase();
  Connection db(uri);
  Connection holder(uri);
  const std::string pid = db.exec("SELECT pg_backend_pid()").text(0, 0);
  db.exec("CREATE TABLE gate (x int); SET lock_timeout = '60s'");

  // The check runs again and again while the statement waits, not once:
  // the third releases the lock.
  holder.exec("BEGIN; LOCK TABLE gate IN ACCESS EXCLUSIVE MODE");
  int checks = 0;
  EXPECT_EQ(db.exec("SELECT count(*) FROM gate; SELECT 7",
                    [&] {
                      if (++checks == 3) holder.exec("COMMIT");
                    })
                .text(0, 0),
            "7");
  EXPECT_GE(checks, 3);

  struct Stop {};
  holder.exec("BEGIN; LOCK TABLE gate IN ACCESS EXCLUSIVE MODE");
  checks = 0;
  // Left to run on, the statement would end with the lock timeout's PgError.
  EXPECT_THROW(db.execParams("SELECT count(*) FROM gate WHERE x = $1::int", {"1"},
                             [&] {
                               if (++checks == 3) throw Stop{};
                             }),
               Stop);
  EXPECT_TRUE(db.ok()) << "the statement was stopped on the server, not given up";
  EXPECT_EQ(db.exec("SELECT pg_backend_pid()").text(0, 0), pid);

  db.exec("CREATE TABLE t (x int)");
  {
    Transaction tx(db);
    db.exec("INSERT INTO t VALUES (1)");
    EXPECT_THROW(db.exec("SELECT count(*) FROM gate", [] { throw Stop{}; }), Stop);
  }
  holder.exec("COMMIT");
  EXPECT_EQ(db.exec("SELECT count(*) FROM t").text(0, 0), "0");
  // The server's errors still arrive as PgError while a check runs.
  EXPECT_THROW(db.exec("SELECT * FROM missing_table", [] {}), PgError);
  EXPECT_EQ(db.exec("SELECT pg_backend_pid()").text(0, 0), pid);
}

namespace {

std::string fileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The notice log of the child below: one line each, into its own file.
int noticeFd = -1;
void writeNotice(std::string_view line) {
  const std::string text = std::string(line) + "\n";
  [[maybe_unused]] const ssize_t n = ::write(noticeFd, text.data(), text.size());
}

}  // namespace

// A warning of a statement and the FATAL of a backend terminated while its
// connection was idle never reach the process's stderr: without a log they
// are dropped, with one each is a line of it. Run in a child process whose
// stderr the test reads.
TEST(PgsqlTest, NoticesGoToTheLogAndNeverToStderr) {
  const std::string uri = PgCluster::shared().createDatabase();
  char folder[] = "/tmp/quorlin-notices-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string errPath = std::string(folder) + "/stderr", logPath = std::string(folder) + "/log";
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // _exit only: the child must not stop the tests' cluster on its way out.
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    noticeFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err < 0 || noticeFd < 0 || ::dup2(err, 2) < 0) ::_exit(2);
    try {
      Connection admin(uri);
      auto warnAndTerminate = [&](const char* text) {
        Connection db(uri);
        db.exec(std::string("DO $$ BEGIN RAISE WARNING '") + text + "'; END $$");
        admin.execParams("SELECT pg_terminate_backend($1::int)", {db.exec("SELECT pg_backend_pid()").text(0, 0)});
        pollfd fd{db.socket(), POLLIN, 0};
        if (::poll(&fd, 1, 30000) != 1) ::_exit(3);
        try {
          db.notifications();  // reads the FATAL while idle
        } catch (const PgError&) {
        }
      };
      warnAndTerminate("dropped");
      setNoticeLog(writeNotice);
      warnAndTerminate("logged");
      setNoticeLog(nullptr);
    } catch (const std::exception&) {
      ::_exit(4);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(fileText(errPath), "");
  const std::string log = fileText(logPath);
  EXPECT_EQ(log.find("dropped"), std::string::npos) << log;
  EXPECT_NE(log.find("WARNING: logged\n"), std::string::npos) << log;
  EXPECT_NE(log.find("FATAL: terminating connection due to administrator command\n"), std::string::npos) << log;
  std::filesystem::remove_all(folder);
}

// A server that takes the connection and never answers: connect_timeout
// ends the wait (the connection is made by hand, so libpq's own loop does
// not keep the limit for it).
TEST(PgsqlTest, ConnectTimeoutEndsAWaitForAServerThatNeverAnswers) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const auto started = std::chrono::steady_clock::now();
  try {
    Connection db("postgresql://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) +
                  "/d?connect_timeout=2&sslmode=disable");
    ADD_FAILURE() << "connected to a server that never answers";
  } catch (const PgError& e) {
    EXPECT_TRUE(e.connectionLost());
    EXPECT_NE(std::string(e.what()).find("timeout"), std::string::npos) << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60)) << "no hang";
  ::close(listener);
}

TEST(PgsqlTest, BadUriFailsWithoutShowingThePassword) {
  try {
    Connection db("postgresql://reporter:s3cret@/nodb?host=/nonexistent-folder");
    FAIL();
  } catch (const PgError& e) {
    EXPECT_TRUE(e.connectionLost());
    EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
  }
}

// libpq quotes the parts of a URI it cannot read, the whole URI at times: the
// message shows neither password, and the failure is not one to retry.
TEST(PgsqlTest, AnUnreadableUriFailsAtOnceWithoutShowingThePassword) {
  const struct {
    const char* uri;
    const char* says;
  } cases[] = {
      {"postgresql://reporter:s3cret%zz@127.0.0.1/quorlin", "invalid percent-encoded token: \"***\""},
      {"postgresql://reporter:s3cret@[::1/quorlin", "postgresql://reporter:***@[::1/quorlin"},
      {"postgresql://h/d?password=s3cret%zz", "invalid percent-encoded token: \"***\""},
      {"postgresql://reporter:s3cret@h/d?frobnicate=1", "invalid URI query parameter: \"frobnicate\""},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    try {
      Connection db(c.uri);
      ADD_FAILURE() << c.uri;
    } catch (const PgError& e) {
      const std::string message = e.what();
      EXPECT_FALSE(e.connectionLost()) << message;
      EXPECT_NE(message.find(c.says), std::string::npos) << message;
      EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
    }
    // Refused before any connection is tried: no wait for a host, however
    // long (the bound only keeps a hang from passing).
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << c.uri;
  }
}

// The passwords of a URI, as written and as libpq decodes them.
TEST(PgsqlTest, MessagesLoseEverySpellingOfThePassword) {
  EXPECT_EQ(pguri::withoutPasswords("bad \"p%40ss\", \"p@ss\" at postgres://u:p%40ss@h/d", "postgres://u:p%40ss@h/d"),
            "bad \"***\", \"***\" at postgres://u:***@h/d");
  EXPECT_EQ(pguri::withoutPasswords("x a-secret y b2-pw", "postgresql:///d?password=a-secret&sslmode=require&password=b2-pw"),
            "x *** y ***");
  EXPECT_EQ(pguri::withoutPasswords("no secret here", "/srv/quorlin/Reportqueue.mdb"), "no secret here");
}

TEST(PgsqlTest, RedactedUriHidesPasswordsAndKeepsTheRest) {
  const struct {
    const char* uri;
    const char* shown;
  } cases[] = {
      {"postgresql://reporter:s3cret@db.example:5432/sales", "postgresql://reporter:***@db.example:5432/sales"},
      {"postgresql://reporter@db/sales", "postgresql://reporter@db/sales"},
      {"postgresql:///sales?host=/run/pg&password=s3cret&user=r",
       "postgresql:///sales?host=/run/pg&password=***&user=r"},
      {"postgres://u:p%40ss@h/d?sslmode=require", "postgres://u:***@h/d?sslmode=require"},
      // "password=" inside the user part's password belongs to it.
      {"postgresql://u:x&password=y@h/d?password=z", "postgresql://u:***@h/d?password=***"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactedUri(c.uri), c.shown) << c.uri;
  EXPECT_TRUE(isUri("postgresql://h/d"));
  EXPECT_TRUE(isUri("postgres://h/d"));
  EXPECT_FALSE(isUri("/srv/quorlin/Reportqueue.mdb"));
}

}  // namespace
}  // namespace quorlin::pgsql
