// The execution log, the servers' heartbeats and what reads them, through
// the shipped programs: Reports (its real engine) makes the requests,
// tamsek withdraws one, quorlin log, quorlin status and quorlin serve's
// /metrics read the queue, on a SQLite queue file and on PostgreSQL.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/client/client_fixture.h"

using namespace quorlin;
using nlohmann::json;
using quorlin::testing::Backend;
using quorlin::testing::ChildProcess;
using quorlin::testing::ProgramFolder;
using quorlin::testing::runProgram;

namespace {

constexpr auto kHang = std::chrono::seconds(120);  // guards against hangs only

// Runs each test once per queue backend on a program folder of its own. Tests put rows straight
// into the queue with insert(), start servers with server(), wait in drained() until nothing is
// left incomplete, and then read the outcome through the quorlin tool. The servers are separate
// processes, so what a test learns of them comes through the queue, their files and their exit
// status.
class ExecutionLog : public ::testing::TestWithParam<Backend> {
 protected:
  ExecutionLog() : folder(GetParam()) {
    // Stopped at once because only the files it leaves behind are wanted: server() later starts
    // the same copy without running the setup again.
    quorlin::testing::startReportsServer(folder)->stop();  // lays out the folder, REPORTS.DAT and the copy of Reports
  }

  // Another Reports on the folder, as a second service instance runs it.
  std::unique_ptr<ChildProcess> server() {
    // The configuration home is the one startReportsServer chooses by default, so these servers
    // share the per-user stores made in the constructor.
    return std::make_unique<ChildProcess>(
        std::vector<std::string>{folder.folder() + "/Reports"},
        std::map<std::string, std::string>{{"QT_QPA_PLATFORM", "offscreen"},
                                           {"QUORLIN_CONFIG_HOME", folder.folder() + "/config"}});
  }
  // Writes the row directly, with a sequence number of the test's choosing, and does not touch the
  // counter in tblReportQueue_ID. The request's database is the folder's archive file, the same
  // one that folder.archive() opens, so a view created there can be named as `queryName`.
  void insert(int sequence, const std::string& report, const std::string& queryName, const std::string& queryText,
              const std::string& format) {
    folder.anyQueue().exec(
        "INSERT INTO tblReportQueue (Sequence, DatabasePath, ReportName, QueryName, QueryText, ReportFormat)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        {std::to_string(sequence), folder.archivePath(), report, queryName, queryText, format});
  }
  // Failed requests count as drained too, because they are completed with an error. False means
  // that kHang ran out with a row still open, and the callers assert on it before they look at
  // results.
  bool drained() {
    const auto deadline = std::chrono::steady_clock::now() + kHang;
    // A query that gives no value also differs from "0", so it is polled again rather than taken
    // for an empty queue.
    while (folder.scalar("SELECT count(*) FROM tblReportQueue WHERE Complete=0") != "0") {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
  // Expects exit status 0, so it suits only commands that should succeed; a test of a refused
  // command line calls runProgram itself. A failure is recorded without ending the test, and the
  // output is returned all the same.
  std::string quorlin(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {QUORLIN_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = runProgram(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
  // `quorlin status` once `ready` accepts it (within kHang).
  std::string statusWhen(const std::function<bool(const std::string&)>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + kHang;
    // Asked once before the loop, so there is output to return even if it is accepted immediately.
    // After a timeout the last output is returned, and the caller's own assertion then fails and
    // prints it.
    std::string out = quorlin({"status", folder.queuePath()});
    while (!ready(out) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      out = quorlin({"status", folder.queuePath()});
    }
    return out;
  }
  // The lines of `quorlin status` from `heading` to the next line that is
  // not indented.
  static std::string section(const std::string& out, const std::string& heading) {
    const auto at = out.find(heading);
    if (at == std::string::npos) return "";
    // `end` moves from newline to newline as long as the next line starts with two spaces. For
    // "servers alive: 1\n  a\nnext" it goes from 16 to 20 and stops at "next", so the result is
    // the first 21 characters, final newline included. At a newline that ends the text the
    // comparison sees an empty string and stops as well.
    auto end = out.find('\n', at);
    while (end != std::string::npos && out.compare(end + 1, 2, "  ") == 0) end = out.find('\n', end + 1);
    return out.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
  }

  ProgramFolder folder;
};

}  // namespace

// Two servers on one queue of an earlier version (no log, no heartbeats):
// both alive in `quorlin status` while idle, the one that made the request
// named beside it, and the one that stopped listed as gone.
TEST_P(ExecutionLog, TwoServersOnOneQueueAreSeenByStatus) {
  // Without these two tables the queue looks like one from before the log. The status call that
  // follows must still succeed and report 0 servers, and the servers started afterwards must work
  // with such a queue.
  folder.anyQueue().exec("DROP TABLE quorlin_execution_log");
  folder.anyQueue().exec("DROP TABLE quorlin_servers");
  EXPECT_NE(quorlin({"status", folder.queuePath()}).find("servers alive: 0\n"), std::string::npos);
  auto first = server();
  auto second = server();
  const std::string firstPid = std::to_string(first->pid()), secondPid = std::to_string(second->pid());
  // A started process is not yet a server that status can see, so this polls until both have made
  // themselves known.
  std::string out = statusWhen([](const std::string& s) { return s.find("servers alive: 2\n") != std::string::npos; });
  const std::string alive = section(out, "servers alive: ");
  ASSERT_NE(alive.find("servers alive: 2\n"), std::string::npos) << out;
  // The pid has to appear twice on the line, inside the server's identifier between two colons and
  // again after "pid", together with this folder and the word idle.
  for (const std::string& pid : {firstPid, secondPid})
    EXPECT_TRUE(std::regex_search(alive, std::regex("  \\S+:" + pid + ":\\S+  host \\S+  pid " + pid + "  folder " +
                                                    folder.folder() + "  started [-0-9: ]+  seen [0-9.]+ s ago  idle")))
        << out;

  insert(1, "rptTest", "", "", "RTF");
  ASSERT_TRUE(drained());
  out = quorlin({"status", folder.queuePath()});
  // The group captures the pid from the server's identifier. Either server may have claimed the
  // request, so the test accepts both pids but no other.
  const std::regex made("recent requests:\n  request 1  rptTest  done  by \\S+:(\\d+) \\(" + folder.folder() +
                        "\\)  finished ");
  // The match holds iterators into `out`, so it has to be used before `out` is assigned again
  // below.
  std::smatch who;
  ASSERT_TRUE(std::regex_search(out, who, made)) << out;
  EXPECT_TRUE(who[1] == firstPid || who[1] == secondPid) << out;

  // Exit status 0 shows that the server ended itself on SIGTERM; a server killed by the signal
  // would give -1.
  EXPECT_EQ(second->stop(), 0);
  out = quorlin({"status", folder.queuePath()});
  EXPECT_NE(section(out, "servers alive: ").find("servers alive: 1\n"), std::string::npos) << out;
  // The spaces around the pid keep it from matching as part of a longer number.
  EXPECT_NE(section(out, "servers alive: ").find(" pid " + firstPid + " "), std::string::npos) << out;
  const std::string gone = section(out, "servers gone within the hour: ");
  EXPECT_NE(gone.find("servers gone within the hour: 1\n"), std::string::npos) << out;
  // The dot does not match a line break, so the stop time must stand on the same line as the
  // second server's pid.
  EXPECT_TRUE(std::regex_search(gone, std::regex(" pid " + secondPid + " .* stopped [-0-9: ]+\n"))) << out;
  EXPECT_EQ(first->stop(), 0);
}

// One request of each kind the log tells apart, as `quorlin log --json`
// shows it; then /metrics, whose counters come from the log and so keep
// their values when the queue is archived, and which promtool accepts.
TEST_P(ExecutionLog, OutcomesByKindAndCountersThatSurviveAnArchive) {
  const int port = quorlin::testing::freeLoopbackPort();
  // Appended rather than rewritten, because with PostgreSQL this file also names the queue
  // database. The temporary stream is closed at the end of the statement, so the settings are on
  // disk before a server starts.
  std::ofstream(folder.folder() + "/quorlin.conf", std::ios::app)
      << "[limits]\noutput_mb=1\n[http]\nlisten=127.0.0.1:" << port << "\n";
  // A query whose rows pass 1 MB as text.
  sqlite::Database archive = folder.archive();
  // 20000 rows of a number padded to 100 digits make 2,000,000 characters in the Pad column alone,
  // well past the limit of 1 MB set above.
  archive.exec("CREATE VIEW qryGrow AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000)"
               " SELECT i, printf('%0100d', i) AS Pad FROM n");

  // Withdrawn by its caller while no server runs.
  const auto withdrawn = runProgram({TAMSEK_TOOL, "make-report", "--wait-seconds", "1", folder.queuePath(),
                                     folder.archivePath(), "rptTest", "", "", "RTF"});
  // The tool exits with 1 because its one second of waiting ran out. Starting the server before
  // this point could let it take the request, and there would be no withdrawn row.
  ASSERT_EQ(withdrawn.status, 1) << withdrawn.out;
  auto reports = server();
  // The four rows should end as done, sql_error, limit and report_missing, in this order. Numbers
  // from 101 up stay clear of the one the tool drew from the queue's counter.
  insert(101, "rptTest", "", "", "RTF");
  insert(102, "rptTest", "qryTest", "SELECT Nope FROM Nowhere", "RTF");
  insert(103, "", "qryGrow", "", "CSV");
  insert(104, "rptNoSuch", "", "", "PDF");
  ASSERT_TRUE(drained());

  const json log = json::parse(quorlin({"log", folder.queuePath(), "--json", "--limit", "0"}));
  // Four inserted requests and the withdrawn one make five.
  ASSERT_EQ(log.size(), 5u) << log.dump(1);
  std::map<std::string, json> byKind;
  // Keyed by outcome, so two rows with the same outcome would overwrite each other and leave an
  // expected kind without its row; the checks below would then fail.
  for (const json& row : log) byKind[row["outcome"]] = row;
  const std::string pid = std::to_string(reports->pid());

  const json& done = byKind["done"];
  EXPECT_EQ(done["request"], 101);
  EXPECT_EQ(done["format"], "RTF");
  EXPECT_EQ(done["server"]["pid"], reports->pid());
  EXPECT_EQ(done["server"]["folder"], folder.folder());
  EXPECT_EQ(done["rows"], 6) << "tblTest's rows";
  EXPECT_GE(done["pages"].get<int>(), 1);
  struct stat file {};
  // The file is named after the request's sequence number, and its size on disk is what the logged
  // byte count must equal.
  ASSERT_EQ(::stat((folder.reportDir() + "/Report101.RTF").c_str(), &file), 0);
  EXPECT_EQ(done["bytes"], file.st_size);
  for (const char* phase : {"readSeconds", "layoutSeconds", "writeSeconds"}) EXPECT_GE(done[phase].get<double>(), 0) << phase;
  // The times in order, as one server's clock took them.
  EXPECT_LE(done["claimed"].get<double>(), done["started"].get<double>());
  EXPECT_LE(done["started"].get<double>(), done["finished"].get<double>());
  // Only checked to be a number, and not placed in the order of the three times above.
  EXPECT_TRUE(done["queued"].is_number());
  EXPECT_TRUE(done["error"].is_null());

  EXPECT_EQ(byKind["sql_error"]["request"], 102);
  // The error must name the missing table, so that the log alone tells what was wrong with the
  // query.
  EXPECT_NE(byKind["sql_error"]["error"].get<std::string>().find("Nowhere"), std::string::npos);
  EXPECT_EQ(byKind["limit"]["request"], 103);
  EXPECT_NE(byKind["limit"]["error"].get<std::string>().find("output_mb"), std::string::npos);
  EXPECT_EQ(byKind["report_missing"]["request"], 104);
  // The server entry is still there for a withdrawn request, but its pid is null.
  EXPECT_TRUE(byKind["withdrawn"]["server"]["pid"].is_null()) << "no server took it";
  EXPECT_TRUE(byKind["withdrawn"]["queued"].is_number());
  for (const char* kind : {"sql_error", "limit", "report_missing"}) EXPECT_EQ(byKind[kind]["server"]["pid"], reports->pid());

  // The filters, through the table too.
  const std::string limited = quorlin({"log", folder.queuePath(), "--outcome", "limit"});
  // A table row starts with its request number, so the newline before it and the space after it
  // tie the match to the first column.
  EXPECT_NE(limited.find("\n103 "), std::string::npos) << limited;
  EXPECT_EQ(limited.find("\n101 "), std::string::npos) << limited;
  // Requests 101 and 102 are the two that match. 103 names no report, 104 names another one, and
  // the withdrawn request has no server. The capitals show that the report name is matched without
  // regard to case, and ":" with the pid picks the server by part of its identifier.
  EXPECT_EQ(json::parse(quorlin({"log", folder.queuePath(), "--json", "--report", "RPTTEST", "--server", ":" + pid,
                                 "--since", "1h"}))
                .size(),
            2u);
  EXPECT_EQ(json::parse(quorlin({"log", folder.queuePath(), "--json", "--until", "2000-01-01"})).size(), 0u);
  // An unknown outcome is refused with status 2, and the message lists the accepted ones.
  const auto refused = runProgram({QUORLIN_TOOL, "log", folder.queuePath(), "--outcome", "bogus"});
  EXPECT_EQ(refused.status, 2) << "a wrong command line";
  EXPECT_NE(refused.err.find("done, withdrawn"), std::string::npos) << refused.err;

  // As a local ChildProcess the gateway is stopped even if an ASSERT below leaves the test early.
  ChildProcess gateway({QUORLIN_TOOL, "serve", "--folder", folder.folder()});
  auto metrics = [&] {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + kHang;
    // httpGet retries refused connections for up to 5 seconds by itself; this loop also repeats
    // calls that came back empty, up to kHang.
    while ((text = quorlin::testing::httpGet(port, "/metrics", 5)).empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Drops the headers: the first blank line ends them, and 4 is the length of its "\r\n\r\n".
    return text.substr(text.find("\r\n\r\n") + 4);
  };
  auto promtool = [&](const std::string& text) {
    // runProgram cannot feed a program's standard input, so the text goes through a file and a
    // shell redirection. The shell's exit status is that of promtool.
    const std::string file = folder.folder() + "/metrics.txt";
    std::ofstream(file) << text;
    const auto r = runProgram({"/bin/sh", "-c", "promtool check metrics < '" + file + "'"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  };
  const std::string before = metrics();
  promtool(before);
  // The newline after each value is part of the match, so a count of 1 is not found in 10. The
  // +Inf bucket takes in all observations and therefore equals the histogram's count.
  const std::vector<std::string> counted = {"quorlin_requests_total{format=\"RTF\",outcome=\"done\"} 1\n",
                                            "quorlin_requests_total{format=\"RTF\",outcome=\"sql_error\"} 1\n",
                                            "quorlin_requests_total{format=\"CSV\",outcome=\"limit\"} 1\n",
                                            "quorlin_requests_total{format=\"RTF\",outcome=\"withdrawn\"} 1\n",
                                            "quorlin_render_seconds_count{format=\"RTF\"} 1\n",
                                            "quorlin_render_seconds_bucket{format=\"RTF\",le=\"+Inf\"} 1\n",
                                            "quorlin_servers_alive 1\n"};
  for (const std::string& line : counted) EXPECT_NE(before.find(line), std::string::npos) << line << before;
  EXPECT_NE(before.find("quorlin_queue_requests{state=\"done\"} 1\n"), std::string::npos) << before;

  const auto archived = runProgram({TAMSEK_TOOL, "archive", folder.queuePath()});
  ASSERT_EQ(archived.status, 0) << archived.out << archived.err;
  // Makes sure the rows really left the queue; otherwise unchanged counters would prove nothing.
  ASSERT_EQ(folder.scalar("SELECT count(*) FROM tblReportQueue"), "0");
  // Stopped between the two readings, so that the number of servers alive falls from 1 to 0.
  EXPECT_EQ(reports->stop(), 0);
  const std::string after = metrics();
  promtool(after);
  for (const std::string& line : counted) {
    // The one line of the list that is a gauge and not drawn from the log's requests; its new
    // value is checked separately below.
    if (line != "quorlin_servers_alive 1\n") {
      EXPECT_NE(after.find(line), std::string::npos) << line << after;
    }
  }
  EXPECT_NE(after.find("quorlin_queue_requests{state=\"done\"} 0\n"), std::string::npos) << "the gauge falls" << after;
  EXPECT_NE(after.find("quorlin_servers_alive 0\n"), std::string::npos) << after;
  gateway.stop();
}

// Runs both tests on each backend and puts the backend's name into the test's name, so a failure
// shows which queue it was on.
INSTANTIATE_TEST_SUITE_P(BothQueues, ExecutionLog, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         [](const auto& info) { return std::string(quorlin::testing::backendName(info.param)); });
