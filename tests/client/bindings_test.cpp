// The Python and PHP classes, the example sites built on them and the tamsek
// tool, each driving the real polling loop in its server process, on a
// queue file and on a PostgreSQL queue.
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "client/ctamsek.h"
#include "tests/client/client_fixture.h"
#include "tests/support/pg_cluster.h"

using namespace quorlin;
using quorlin::testing::ProgramFolder;
using quorlin::testing::Backend;
using quorlin::testing::PgCluster;
using quorlin::testing::RunResult;
using quorlin::testing::runProgram;

namespace {

const std::string kSource = QUORLIN_SOURCE_DIR;

// Gives the scripts what they need through the environment: the library to load, where the Python
// and PHP classes stand, and this folder's queue and archive. PYTHONDONTWRITEBYTECODE keeps Python
// from leaving cache files in the source tree.
std::map<std::string, std::string> bindingEnvironment(const ProgramFolder& folder) {
  return {{"TAMSEK_LIBRARY", TAMSEK_LIBRARY_FILE},
          {"PYTHONPATH", kSource + "/client/python"},
          {"TAMSEK_PHP", kSource + "/client/php/CTamsek.php"},
          {"QUORLIN_QUEUE", folder.queuePath()},
          {"QUORLIN_DATABASE", folder.archivePath()},
          {"PYTHONDONTWRITEBYTECODE", "1"}};
}

const std::string kPassword = "s3cret-pw";
// The start of the failure of a queue database that does not exist.
const std::string kPgMissingFailure = "connection to server on socket";
const std::string kPgMissingDatabase = "database \"no_such_queue\" does not exist";

// The tests' cluster, a database that does not exist, with a password.
std::string missingPgQueue() {
  return PgCluster::shared().uri("no_such_queue") + "&password=" + kPassword;
}

// One call of a class through tests/client/call.py or call.php.
RunResult callBinding(const std::string& language, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv = language == "python"
                                      ? std::vector<std::string>{"/usr/bin/python3", kSource + "/tests/client/call.py"}
                                      : std::vector<std::string>{"php", kSource + "/tests/client/call.php"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(argv, env);
}

// Keeps only lines ended by a newline: "a\nb" gives just "a", and empty text gives no lines. A
// script that stops in the middle of its last line therefore fails the count in expectRoundTrip.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  return out;
}

// Both classes answer the same calls with the same results, on either queue.
void expectRoundTrip(const ProgramFolder& folder, const std::vector<std::string>& out, const std::string& p1,
                     const std::string& missingFailure) {
  ASSERT_EQ(out.size(), 13u);
  EXPECT_EQ(out[0], "Report1.RTF");
  EXPECT_TRUE(std::filesystem::exists(folder.reportDir() + "/Report1.RTF"));
  EXPECT_EQ(out[1], "Report Error: The report 'rptMissing' does not exist.");
  EXPECT_EQ(out[2], "Report Error: A parameter was left blank in the ASP page!") << "null is Empty: blank";
  EXPECT_EQ(out[3], "Report3.RTF");
  EXPECT_EQ(out[4], "0");
  EXPECT_NE(out[5].find("<font size=\"2\">Report3.RTF</font>"), std::string::npos) << out[5];
  EXPECT_EQ(out[6], "1");
  EXPECT_EQ(out[7].rfind("failed: " + missingFailure, 0), 0u) << out[7];
  if (folder.anyQueue().backend() == Backend::Postgres) {
    EXPECT_NE(out[7].find(kPgMissingDatabase), std::string::npos) << out[7];
  }
  EXPECT_EQ(out[7].find(kPassword), std::string::npos) << out[7];
  EXPECT_EQ(out[8], "6") << "told after each call that did its work";
  // The media types a page sends its downloads as, by file extension.
  EXPECT_EQ(std::vector<std::string>(out.begin() + 9, out.end()),
            (std::vector<std::string>{"application/rtf",
                                      "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
                                      "text/csv; charset=utf-8", "application/octet-stream"}));
  // Archived where the queue lives: the archive file, or the same PostgreSQL database.
  const auto rows = folder.anyQueue().rows(
      "SELECT P1, QueryName, P2 FROM tblReportQueueArchive ORDER BY Sequence", {}, true);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][0], p1);
  EXPECT_EQ(rows[2][1], "") << "Null is stored as the empty text";
  EXPECT_EQ(rows[2][2], "");
  EXPECT_EQ(folder.scalar("SELECT count(*) FROM tblReportQueue"), "0");
}

class BindingsOnBoth : public ::testing::TestWithParam<Backend> {};

}  // namespace

TEST_P(BindingsOnBoth, PythonAndPhpRoundTrips) {
  struct Binding {
    std::string interpreter, script, p1;
  };
  for (const Binding& b : {Binding{"/usr/bin/python3", "round_trip.py", "from python"},
                           Binding{"php", "round_trip.php", "from php"}}) {
    SCOPED_TRACE(b.script);
    ProgramFolder folder(GetParam());
    // A queue that is not there: a file, or a database of the cluster that
    // does not exist, named with a password the message must not show.
    const bool pg = GetParam() == Backend::Postgres;
    const std::string missing = pg ? missingPgQueue() : folder.queuePath() + ".missing";
    auto server = quorlin::testing::startTestServer(folder);
    auto r = runProgram({b.interpreter, kSource + "/tests/client/" + b.script, folder.queuePath(),
                         folder.archivePath(), missing},
                        bindingEnvironment(folder));
    EXPECT_EQ(r.status, 0) << r.out;
    expectRoundTrip(folder, lines(r.out), b.p1, pg ? kPgMissingFailure : "Could not open database");
  }
}

// The console program on a queue its quorlin.conf names, served to each class.
TEST_P(BindingsOnBoth, TheConsoleProgramServesBothClasses) {
  ProgramFolder folder(GetParam());
  auto server = quorlin::testing::startReportsServer(folder);
  int sequence = 0;
  for (const std::string language : {"python", "php"}) {
    SCOPED_TRACE(language);
    const std::string file = "Report" + std::to_string(++sequence) + ".RTF";
    auto r = callBinding(language, {"make-report", folder.queuePath(), folder.archivePath(), "rptTest", "qryTest",
                                    "Select * from tblTest", "RTF"},
                         bindingEnvironment(folder));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, file);
    std::ifstream produced(folder.reportDir() + "/" + file, std::ios::binary);
    std::string head(5, '\0');
    produced.read(head.data(), 5);
    EXPECT_EQ(head, "{\\rtf");
    EXPECT_EQ(callBinding(language, {"queue-size", folder.queuePath()}, bindingEnvironment(folder)).out, "0");
    // The kinds a page tells apart.
    r = callBinding(language, {"make-report-outcome", folder.queuePath(), folder.archivePath(), "rptTest", "", "", "RTF"},
                    bindingEnvironment(folder));
    EXPECT_EQ(r.out, "done|Report" + std::to_string(++sequence) + ".RTF");
    r = callBinding(language, {"cancel", folder.queuePath(), std::to_string(sequence)}, bindingEnvironment(folder));
    EXPECT_EQ(r.out, "done|Report" + std::to_string(sequence) + ".RTF") << "complete already: kept";
    r = callBinding(language, {"make-report-outcome", folder.queuePath(), folder.archivePath(), "rptNone", "", "", "RTF"},
                    bindingEnvironment(folder));
    ++sequence;
    EXPECT_EQ(r.out.rfind("failed|Report Error: ", 0), 0u) << r.out;
  }
  EXPECT_EQ(folder.scalar("SELECT count(*) FROM tblReportQueue WHERE Complete=1 AND ReportFile IS NOT NULL"), "4");
}

INSTANTIATE_TEST_SUITE_P(BothQueues, BindingsOnBoth, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         [](const auto& info) { return quorlin::testing::backendName(info.param); });

// The same rows give the same HTML bytes from either queue, through either
// class, as from the C++ client; a requester database on PostgreSQL is shown
// without its password.
TEST(Bindings, TheQueueTableIsTheSameOnBothQueues) {
  const std::string pgDatabase = "postgresql://reporter:" + kPassword + "@db.example/sales";
  const std::vector<std::vector<quorlin::testing::Value>> rows = {
      {"1", "/srv/sales.sqlite", "Report1.PDF", std::nullopt, "1", "2026-12-18 13:05:09"},
      {"2", pgDatabase, std::nullopt, "The report 'x' <b>does</b> not exist.", "1", "2026-01-02 09:03:04"},
      {"3", "/srv/a&b.sqlite", std::nullopt, std::nullopt, "0", std::nullopt},
  };
  ProgramFolder sqliteFolder(Backend::Sqlite), pgFolder(Backend::Postgres);
  for (const ProgramFolder* folder : {&sqliteFolder, &pgFolder})
    for (const auto& row : rows)
      folder->anyQueue().exec(
          "INSERT INTO tblReportQueue (Sequence, DatabasePath, ReportName, QueryName, QueryText, ReportFormat, "
          "P1, P2, P3, P4, P5, P6, P7, P8, P9, P10, ReportFile, ErrorMessage, Complete, TimeStamp) VALUES "
          "(?1, ?2, 'rptSales', 'qrySales', ' ', 'PDF', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ?3, ?4, "
          "?5, ?6)",
          row);
  const std::string expected = client::CTamsek().WriteQueueHTML(sqliteFolder.queuePath(), 10);
  EXPECT_NE(expected.find("postgresql://reporter:***@db.example/sales"), std::string::npos) << expected;
  EXPECT_EQ(expected.find(kPassword), std::string::npos);
  for (const std::string language : {"python", "php"}) {
    for (const ProgramFolder* folder : {&sqliteFolder, &pgFolder}) {
      SCOPED_TRACE(language + " on " + folder->queuePath());
      const auto env = bindingEnvironment(*folder);
      EXPECT_EQ(callBinding(language, {"queue-html", folder->queuePath(), "10"}, env).out, expected);
      EXPECT_EQ(callBinding(language, {"queue-size", folder->queuePath()}, env).out, "1");
    }
  }
  for (const ProgramFolder* folder : {&sqliteFolder, &pgFolder}) {
    SCOPED_TRACE(folder->queuePath());
    EXPECT_EQ(callBinding("python", {"archive", folder->queuePath()}, bindingEnvironment(*folder)).out, "1");
    EXPECT_EQ(callBinding("php", {"archive", folder->queuePath()}, bindingEnvironment(*folder)).out, "1")
        << "nothing left to archive is done too";
    const auto archived = folder->anyQueue().rows(
        "SELECT Sequence, ErrorMessage FROM tblReportQueueArchive ORDER BY Sequence", {}, true);
    ASSERT_EQ(archived.size(), 2u);
    EXPECT_EQ(archived[1][1], rows[1][3]);
    EXPECT_EQ(folder->scalar("SELECT Sequence FROM tblReportQueue"), "3");
  }
}

// A queue URI that names no server or nothing libpq can read fails each call
// with a clear text, and never shows the URI's password (a database that
// does not exist: the round trip above).
TEST(Bindings, AWrongPostgresqlQueueFailsClearlyWithoutItsPassword) {
  ProgramFolder folder(Backend::Postgres);
  const auto env = bindingEnvironment(folder);
  const std::string unreachable = "postgresql://reporter:" + kPassword + "@127.0.0.1:" +
                                  std::to_string(quorlin::testing::freeLoopbackPort()) + "/quorlin";
  struct Case {
    std::string what, uri, failure;
    bool reconnects;  // the call tries to reach the server for some seconds: one call per class
  };
  const std::vector<Case> cases = {
      {"no server", unreachable, "connection to server at \"127.0.0.1\"", true},
      {"a password libpq cannot decode", "postgresql://reporter:" + kPassword + "%zz@127.0.0.1/quorlin",
       "invalid percent-encoded token: \"***\"", false},
      {"an unfinished host", "postgresql://reporter:" + kPassword + "@[::1/quorlin",
       "postgresql://reporter:***@[::1/quorlin", false},
  };
  const std::vector<std::vector<std::string>> failing = {{"queue-size"}, {"queue-html", "5"}};
  for (const Case& c : cases) {
    for (const std::string language : {"python", "php"}) {
      SCOPED_TRACE(language + ": " + c.what);
      for (const auto& call : failing) {
        if (c.reconnects && (call[0] == "queue-html") != (language == "php")) continue;
        std::vector<std::string> args = call;
        args.insert(args.begin() + 1, c.uri);
        const auto r = callBinding(language, args, env);
        EXPECT_EQ(r.status, 1) << call[0];
        EXPECT_NE(r.out.find(c.failure), std::string::npos) << call[0] << ": " << r.out;
        EXPECT_EQ(r.out.find(kPassword), std::string::npos) << call[0] << ": " << r.out;
      }
      if (c.reconnects && language == "python") continue;
      EXPECT_EQ(callBinding(language, {"archive", c.uri}, env).out, "0");
      const auto made = callBinding(
          language, {"make-report", c.uri, folder.archivePath(), "rptSales", "", "", "RTF"}, env);
      EXPECT_EQ(made.out, "Report Error: Could not add record to queue due to problems creating a unique "
                          "sequence number.");
      if (!c.reconnects) {
        EXPECT_EQ(callBinding(language, {"make-report-outcome", c.uri, folder.archivePath(), "rptSales", "", "", "RTF"}, env).out,
                  "queue unavailable|Report Error: Could not add record to queue due to problems creating a unique "
                  "sequence number.")
            << "the queue is down, not the report";
      }
    }
  }
}

// The example sites take a PostgreSQL queue through QUORLIN_QUEUE like a
// file: a visitor's report is made, downloaded, and the status page lists it.
TEST(Bindings, TheExampleSitesWorkOnAPostgresqlQueue) {
  ProgramFolder folder(Backend::Postgres);
  auto server = quorlin::testing::startTestServer(folder);
  struct Site {
    std::vector<std::string> argv;  // the port is added at the end
    std::string form, download, status;
  };
  const std::vector<Site> sites = {
      {{"/usr/bin/python3", kSource + "/examples/python/app.py"}, "/", "/download", "/status"},
      {{"php", "-d", "ffi.enable=1", "-S", "127.0.0.1:", "-t", kSource + "/examples/php"},
       "/index.php", "/download.php", "/status.php"},
  };
  int sequence = 0;
  for (const Site& site : sites) {
    SCOPED_TRACE(site.argv[0]);
    const int port = quorlin::testing::freeLoopbackPort();
    auto argv = site.argv;
    if (argv[0] == "php")
      argv[4] += std::to_string(port);
    else
      argv.push_back(std::to_string(port));
    auto env = bindingEnvironment(folder);
    env["QUORLIN_REPORT_DIR"] = folder.reportDir();
    env["TAMSEK_PYTHON"] = kSource + "/client/python";
    quorlin::testing::ChildProcess web(argv, env);
    ASSERT_NE(quorlin::testing::httpGet(port, site.status), "") << "the site did not answer";
    ++sequence;
    const auto r = runProgram({"/usr/bin/python3", kSource + "/tests/client/visit_site.py",
                               "http://127.0.0.1:" + std::to_string(port), site.form, site.download, site.status,
                               "Reportqueuearchive"});
    EXPECT_EQ(lines(r.out), (std::vector<std::string>{"200 ready", "200 application/rtf with data",
                                                      "200 0 " + std::to_string(1 + sequence)}));
  }
  EXPECT_EQ(folder.scalar("SELECT count(*) FROM tblReportQueue WHERE ReportFile IS NOT NULL"), "2");
}

// Checks printed output together with exit status: 0 for work done, 1 for a failure, 2 for a
// command line that is refused. The table runs before any server is started, so its cases must all
// end without waiting for a report.
TEST(TamsekTool, ResultsAndExitStatus) {
  ProgramFolder folder;
  const std::string tool = TAMSEK_TOOL;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const std::string q = folder.queuePath();
  // A path with "x" added names a file that does not exist. There queue-size prints nothing, while
  // archive still prints its outcome 0. The count 40000 is a number but is refused like "many",
  // being over the 16-bit maximum of 32767.
  for (const Case& c : std::vector<Case>{
           {{"queue-size", q}, 0, "0\n"},
           {{"queue-html", q, "5"}, 0, "Queue is empty\n"},
           {{"archive", q}, 0, "1\n"},
           {{"make-report", q, "d", "r", "", "", ""}, 1, "Report Error: A parameter was left blank in the ASP page!\n"},
           {{"make-report", q + "x", "d", "r", "", "", "RTF"}, 1,
            "Report Error: Could not add record to queue due to problems creating a unique sequence number.\n"},
           {{"archive", q + "x"}, 1, "0\n"},
           {{"queue-size", q + "x"}, 1, ""},
           {{"queue-html", q, "many"}, 2, ""},
           {{"queue-html", q, "40000"}, 2, ""},
           {{"make-report", q, "d"}, 2, ""},
           {{"frobnicate"}, 2, ""},
       }) {
    std::vector<std::string> argv = {tool};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = runProgram(argv);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.out, c.out) << c.args[0];
  }
  // Started only now, because the successful report below needs a server to produce it.
  auto server = quorlin::testing::startTestServer(folder);
  auto r = runProgram({tool, "make-report", q, folder.archivePath(), "rptSales", "", "", "RTF", "p1", "p2"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Report1.RTF\n");
  // The trailing blank is P3: a parameter left off the command line is stored as one space. A Null
  // there would make the whole concatenation Null.
  EXPECT_EQ(folder.scalar("SELECT P2 || P3 FROM tblReportQueue"), "p2 ");
  r = runProgram({tool, "make-report", q, folder.archivePath(), "rptMissing", "", "", "RTF"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Report Error: The report 'rptMissing' does not exist.\n");
}
