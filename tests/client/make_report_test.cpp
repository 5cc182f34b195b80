// MakeReport against real queue files and the real polling loop in a server
// process of its own.
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "client/ctamsek.h"
#include "gateway/request_store.h"
#include "tests/client/client_fixture.h"

using namespace quorlin;
using client::CTamsek;
using client::Variant;
using quorlin::testing::ProgramFolder;

namespace {

class MakeReportTest : public ::testing::Test {
 protected:
  explicit MakeReportTest(quorlin::testing::Backend backend = quorlin::testing::Backend::Sqlite) : folder(backend) {}
  std::string call(const Variant& database, const Variant& report, const Variant& queryName,
                   const Variant& queryText, const Variant& format,
                   const std::array<Variant, 10>& p = CTamsek::omittedParameters()) {
    return tamsek.MakeReport(folder.queuePath(), database, report, queryName, queryText, format, p);
  }
  std::string counter() { return *folder.scalar("SELECT NextCounter FROM tblReportQueue_ID"); }
  std::string rowCount() { return *folder.scalar("SELECT count(*) FROM tblReportQueue"); }

  ProgramFolder folder;
  // Counts the calls of the function given to tamsek below; declared first so that it exists
  // before tamsek and outlives it.
  int told = 0;
  CTamsek tamsek{[this] { ++told; }};
};

// The same, with the queue on SQLite and on PostgreSQL.
class MakeReportOnBoth : public MakeReportTest, public ::testing::WithParamInterface<quorlin::testing::Backend> {
 protected:
  MakeReportOnBoth() : MakeReportTest(GetParam()) {}
};

}  // namespace

TEST_P(MakeReportOnBoth, ProducedAndFailedReportsThroughTheServer) {
  auto server = quorlin::testing::startTestServer(folder);
  EXPECT_EQ(call(folder.archivePath(), "rptSales", "", "", "RTF"), "Report1.RTF");
  EXPECT_TRUE(std::filesystem::exists(folder.reportDir() + "/Report1.RTF"));
  EXPECT_EQ(call(folder.archivePath(), "rptMissing", "", "", "RTF"),
            "Report Error: The report 'rptMissing' does not exist.");
  EXPECT_EQ(folder.scalar("SELECT ErrorMessage FROM tblReportQueue WHERE Sequence=2"),
            "The report 'rptMissing' does not exist.");
  EXPECT_EQ(folder.scalar("SELECT count(*) FROM tblReportQueue WHERE Complete=1"), "2")
      << "the call leaves its completed row in the queue";
  EXPECT_EQ(told, 2);
}

TEST_P(MakeReportOnBoth, StoresThePagesValuesAsGiven) {
  auto server = quorlin::testing::startTestServer(folder);
  struct Case {
    const char* what;
    Variant queryName, queryText;
    std::array<Variant, 10> p;
    std::vector<std::optional<std::string>> stored;  // QueryName, QueryText, P1 .. P10
  };
  auto omitted = CTamsek::omittedParameters();
  auto withP = [&](std::initializer_list<std::pair<int, Variant>> values) {
    auto p = omitted;
    for (const auto& [i, v] : values) p[static_cast<std::size_t>(i - 1)] = v;
    return p;
  };
  const std::string sp = " ";
  const std::string longText = std::string(40000, 'x') + "'s";
  const std::vector<Case> cases = {
      {"omitted P values and empty query fields are one space each", "", Variant(), omitted,
       {sp, sp, sp, sp, sp, sp, sp, sp, sp, sp, sp, sp}},
      {"apostrophes are kept single", "qrySales", "O'Brien's sales", withP({{1, "'"}, {2, "''"}}),
       {"qrySales", "O'Brien's sales", "'", "''", sp, sp, sp, sp, sp, sp, sp, sp}},
      {"Null is the empty text", Variant::null(), Variant::null(),
       withP({{3, Variant::null()}, {10, "last"}}),
       {"", "", sp, sp, "", sp, sp, sp, sp, sp, sp, "last"}},
      {"text is stored byte for byte", "a|b", "SELECT * FROM t WHERE n='x'; --",
       withP({{4, "naïve <b>"}}),
       {"a|b", "SELECT * FROM t WHERE n='x'; --", sp, sp, sp, "naïve <b>", sp, sp, sp, sp, sp, sp}},
      {"an apostrophe far into a long value", "qrySales", longText, omitted,
       {"qrySales", longText, sp, sp, sp, sp, sp, sp, sp, sp, sp, sp}},
  };
  int sequence = 0;
  for (const Case& c : cases) {
    ++sequence;
    const std::string result = call(folder.archivePath(), "rptSales", c.queryName, c.queryText, "RTF", c.p);
    EXPECT_FALSE(result.empty()) << c.what;
    const auto rows = folder.anyQueue().rows(
        "SELECT QueryName, QueryText, P1, P2, P3, P4, P5, P6, P7, P8, P9, P10, DatabasePath, "
        "ReportName, ReportFormat FROM tblReportQueue WHERE Sequence=?1",
        {std::to_string(sequence)});
    ASSERT_EQ(rows.size(), 1u) << c.what;
    const auto& row = rows[0];
    for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(row[i], c.stored[i]) << c.what << ", field " << i;
    EXPECT_EQ(row[12], folder.archivePath());
    EXPECT_EQ(row[13], "rptSales");
    EXPECT_EQ(row[14], "RTF");
  }
}

TEST_F(MakeReportTest, BlankRequiredParametersAreRefusedBeforeAnythingIsOpened) {
  // Empty and "" are blank in each of the four checked places; Null is not,
  // and QueryName and QueryText are not checked at all.
  const Variant blanks[] = {Variant(""), Variant::empty()};
  // Places 0 to 3 are queue path, database, report and format. The format is v[3] but goes in as
  // the sixth argument, behind the two query fields.
  for (int place = 0; place < 4; ++place) {
    for (const Variant& blank : blanks) {
      Variant v[4] = {folder.queuePath(), folder.archivePath(), "rptSales", "RTF"};
      v[place] = blank;
      EXPECT_EQ(tamsek.MakeReport(v[0], v[1], v[2], Variant(), Variant(), v[3]), client::kBlankParameter)
          << "place " << place << (blank.isEmpty() ? " Empty" : " \"\"");
    }
  }
  // NextCounter holds the number the next request will get, so 1 means that none has been taken.
  EXPECT_EQ(counter(), "1") << "nothing was allocated";
  EXPECT_EQ(rowCount(), "0");
  EXPECT_EQ(told, 0) << "the blank refusal tells the host nothing";

  // Needed from here on: a Null gets past the blank check, so these calls are queued and wait for
  // an answer.
  auto server = quorlin::testing::startTestServer(folder);
  // Starts at 1 because call() supplies the queue path itself; v therefore begins with the
  // database, and place 1 is v[0].
  for (int place = 1; place < 4; ++place) {
    Variant v[3] = {folder.archivePath(), "rptSales", "RTF"};
    v[place - 1] = Variant::null();
    EXPECT_NE(call(v[0], v[1], Variant(), Variant(), v[2]), client::kBlankParameter) << "Null at " << place;
  }
  // One row for each of the three Nulls, and none from the refused calls above.
  EXPECT_EQ(rowCount(), "3");
}

TEST_F(MakeReportTest, DatabaseFailuresGiveTheirMessages) {
  // No queue file: the allocation gives up, and no file is created.
  const std::string missing = folder.folder() + "/Nothing.mdb";
  EXPECT_EQ(tamsek.MakeReport(missing, "d", "r", "", "", "RTF"), client::kNoSequence);
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_EQ(told, 0);

  // A Null queue path passes the blank check but cannot be used.
  EXPECT_EQ(tamsek.MakeReport(Variant::null(), "d", "r", "", "", "RTF"), client::kTooManyUsers);
  // This failure calls the host's function, unlike kNoSequence just before it, which left told at
  // 0.
  EXPECT_EQ(told, 1);
  EXPECT_EQ(counter(), "1");

  // A counter that cannot advance.
  folder.queue().exec("UPDATE tblReportQueue_ID SET NextCounter=2147483647");
  // 2147483647 is the largest signed 32-bit value, so the following number would not fit. The call
  // fails and leaves the counter as it was.
  EXPECT_EQ(call("d", "r", "", "", "RTF"), client::kNoSequence);
  EXPECT_EQ(counter(), "2147483647");
  folder.queue().exec("UPDATE tblReportQueue_ID SET NextCounter=NULL");
  EXPECT_EQ(call("d", "r", "", "", "RTF"), client::kNoSequence);

  // A queue that refuses the INSERT: the number is spent, no row is left.
  {
    // The inner scope closes this connection before the client opens the same file.
    auto db = folder.queue();
    db.exec("UPDATE tblReportQueue_ID SET NextCounter=40; DROP TABLE tblReportQueue");
  }
  EXPECT_EQ(call("d", "r", "", "", "RTF"), client::kTooManyUsers);
  // Number 40 was taken before the INSERT failed and is not given back, so a failed call leaves a
  // gap in the sequence.
  EXPECT_EQ(counter(), "41");
  // The two kTooManyUsers answers; the three kNoSequence answers added nothing.
  EXPECT_EQ(told, 2);
}

// A counter at the largest number or Null: no number, no row, the counter
// as it was.
TEST_P(MakeReportOnBoth, ACounterThatCannotAdvanceGivesNoSequence) {
  for (const char* value : {"2147483647", "NULL"}) {
    SCOPED_TRACE(value);
    folder.anyQueue().exec(std::string("UPDATE tblReportQueue_ID SET NextCounter=") + value);
    EXPECT_EQ(call("d", "r", "", "", "RTF"), client::kNoSequence);
    EXPECT_EQ(folder.scalar("SELECT NextCounter FROM tblReportQueue_ID"),
              std::string(value) == "NULL" ? std::nullopt : std::optional<std::string>(value));
    EXPECT_EQ(rowCount(), "0");
  }
}

// A `tamsek make-report` process for a report of the archive, P1 `p1`, in a
// process group of its own, which ends with it; its answer is read at its
// end.
class ToolCaller {
 public:
  ToolCaller(const ProgramFolder& folder, const char* report, const char* queryName, const char* queryText,
             const std::string& p1) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      ::execl(TAMSEK_TOOL, "tamsek", "make-report", "--wait-seconds", "120", folder.queuePath().c_str(),
              folder.archivePath().c_str(), report, queryName, queryText, "RTF", p1.c_str(), nullptr);
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);  // either side may come first
    ::close(fds[1]);
    out_ = fds[0];
  }
  ToolCaller(const ToolCaller&) = delete;
  ToolCaller& operator=(const ToolCaller&) = delete;
  ~ToolCaller() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  pid_t pid() const { return pid_; }
  // Waits for the end; its answer without the newline, "" when it failed.
  std::string answer() {
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(out_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::kill(-pid_, SIGKILL);
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// 50 `tamsek make-report` processes at once, each asking for its own report:
// each gets a distinct file, made from its own row, and none fails.
void expectFiftyCallersServed(const ProgramFolder& folder, const char* report, const char* queryName,
                              const char* queryText) {
  constexpr int kCallers = 50;
  std::vector<std::unique_ptr<ToolCaller>> callers;
  for (int i = 0; i < kCallers; ++i)
    callers.push_back(std::make_unique<ToolCaller>(folder, report, queryName, queryText, "caller " + std::to_string(i)));
  std::set<std::string> names;
  for (const auto& c : callers) {
    const std::string out = c->answer();
    ASSERT_FALSE(out.empty());
    EXPECT_TRUE(names.insert(out).second) << "two callers got " << out;
    EXPECT_TRUE(std::filesystem::exists(folder.reportDir() + "/" + out)) << out;
  }
  EXPECT_EQ(names.size(), std::size_t{kCallers});
  EXPECT_EQ(folder.scalar("SELECT count(*) FROM tblReportQueue WHERE Complete=1 AND ReportFile IS NOT NULL"), "50");
  EXPECT_EQ(folder.scalar("SELECT count(DISTINCT P1) FROM tblReportQueue"), "50");
  // Each caller was answered with the file of its own row.
  EXPECT_EQ(folder.scalar("SELECT count(*) FROM tblReportQueue WHERE ReportFile <> 'Report' || Sequence || '.RTF'"), "0");
}

TEST_P(MakeReportOnBoth, FiftyConcurrentCallersInSeparateProcessesEachGetTheirOwnFile) {
  auto server = quorlin::testing::startTestServer(folder);
  expectFiftyCallersServed(folder, "rptSales", "", "");
}

TEST_P(MakeReportOnBoth, TheConsoleProgramProducesTheReport) {
  auto server = quorlin::testing::startReportsServer(folder);
  const std::string file = call(folder.archivePath(), "rptTest", "qryTest", "Select * from tblTest", "RTF");
  EXPECT_EQ(file, "Report1.RTF");
  EXPECT_TRUE(std::filesystem::exists(folder.reportDir() + "/" + file));
  const std::string failed = call(folder.archivePath(), "rptNoSuchReport", "", "", "RTF");
  ASSERT_EQ(failed.rfind(client::kReportErrorPrefix, 0), 0u) << failed;
  EXPECT_EQ(folder.scalar("SELECT ErrorMessage FROM tblReportQueue WHERE Sequence=2"),
            failed.substr(std::string(client::kReportErrorPrefix).size()));
  std::ifstream produced(folder.reportDir() + "/" + file, std::ios::binary);
  std::string head(5, '\0');
  produced.read(head.data(), 5);
  EXPECT_EQ(head, "{\\rtf") << "a Rich Text file";
  EXPECT_EQ(server->stop(), 0) << "SIGTERM ends the server cleanly";
}

TEST(MakeReportConsole, FiftyConcurrentCallersAgainstTheConsoleProgram) {
  ProgramFolder folder;
  // Declared after folder, so the server is gone before its folder is.
  auto server = quorlin::testing::startReportsServer(folder);
  expectFiftyCallersServed(folder, "rptTest", "qryTest", "Select * from tblTest");
}

TEST_P(MakeReportOnBoth, AWaitThatRunsOutWithdrawsTheRequest) {
  // No server runs: the wait ends at its limit and the row is withdrawn.
  const std::string gaveUp =
      "The request 1 was withdrawn: its caller gave up after waiting 0.3 seconds for the queue server.";
  EXPECT_EQ(tamsek.MakeReport(folder.queuePath(), folder.archivePath(), "rptSales", "", "", "RTF",
                              CTamsek::omittedParameters(), std::chrono::milliseconds(300)),
            client::kReportErrorPrefix + gaveUp);
  EXPECT_EQ(folder.scalar("SELECT ErrorMessage FROM tblReportQueue WHERE Sequence=1 AND Complete=1"), gaveUp);
  // The tool takes the limit in whole seconds.
  auto tool = quorlin::testing::runProgram({TAMSEK_TOOL, "make-report", "--wait-seconds", "1", folder.queuePath(),
                                            folder.archivePath(), "rptSales", "", "", "RTF"});
  EXPECT_EQ(tool.status, 1);
  EXPECT_EQ(tool.out, "Report Error: The request 2 was withdrawn: its caller gave up after waiting 1 seconds "
                      "for the queue server.\n");

  // A server started later skips both, and answers the next caller.
  auto server = quorlin::testing::startTestServer(folder);
  EXPECT_EQ(call(folder.archivePath(), "rptSales", "", "", "RTF"), "Report3.RTF");
  EXPECT_FALSE(std::filesystem::exists(folder.reportDir() + "/Report1.RTF"));
  EXPECT_FALSE(std::filesystem::exists(folder.reportDir() + "/Report2.RTF"));
  EXPECT_EQ(folder.scalar("SELECT count(*) FROM tblReportQueue WHERE ReportFile IS NOT NULL"), "1");

  // A server that has ended its run: the same, and a limit that a running
  // server meets returns its file.
  EXPECT_EQ(server->stop(), 0);
  const std::string late = tamsek.MakeReport(folder.queuePath(), folder.archivePath(), "rptSales", "", "", "RTF",
                                             CTamsek::omittedParameters(), std::chrono::milliseconds(200));
  EXPECT_NE(late.find("The request 4 was withdrawn"), std::string::npos) << late;
  server = quorlin::testing::startTestServer(folder);
  EXPECT_EQ(tamsek.MakeReport(folder.queuePath(), folder.archivePath(), "rptSales", "", "", "RTF",
                              CTamsek::omittedParameters(), std::chrono::seconds(30)),
            "Report5.RTF");
}

TEST_F(MakeReportTest, AReadOnlyQueueSaysSo) {
  // Root writes through file modes, so a read-only mount stands in for them.
  quorlin::testing::TempDir mountPoint;
  // Mounting needs privileges. Where it is refused, the test falls back on file modes, which do
  // hold for an ordinary user.
  const bool mounted = ::mount("tmpfs", mountPoint.path().c_str(), "tmpfs", 0, "size=1m") == 0;
  const std::string queue = mounted ? mountPoint.file("Reportqueue.mdb") : folder.queuePath();
  if (mounted) {
    std::filesystem::copy_file(folder.queuePath(), queue);
    // Mounted writable first and made read-only afterwards, because the queue file has to be
    // copied in between.
    ASSERT_EQ(::mount("tmpfs", mountPoint.path().c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=1m"), 0);
  } else {
    std::filesystem::permissions(queue, std::filesystem::perms::owner_read);
    // The folder loses its write permission too, so no journal can be created beside the file; the
    // execute bit stays because the file could not be reached without it.
    std::filesystem::permissions(folder.folder(), std::filesystem::perms::owner_read |
                                                      std::filesystem::perms::owner_exec);
  }
  EXPECT_EQ(tamsek.MakeReport(queue, "d", "r", "", "", "RTF"),
            "Report Error: Could not add record to queue: the queue database " + queue +
                " is read-only to this program, so no request can be added.");
  // Must run before the two temporary folders are destroyed, since nothing can be deleted from a
  // read-only mount or an unwritable folder. MNT_DETACH takes the mount away even if something
  // still has it open.
  if (mounted) ::umount2(mountPoint.path().c_str(), MNT_DETACH);
  else std::filesystem::permissions(folder.folder(), std::filesystem::perms::owner_all);
}

// Callers whose rows were completed and archived while they waited (held
// with SIGSTOP from before the server ran until the archiving had moved
// their rows) read their answers from the archive. Then 20 callers make 200
// requests while the queue is archived every 50 ms, each of their rounds
// after one more archiving, and each report taking 5 ms: every caller is
// answered with its own file, read from the archive when its row has gone.
TEST_P(MakeReportOnBoth, ArchivingNeverStrandsAWaitingCaller) {
  // Waits until the count `sql` gives is `n`; false after a minute.
  auto until = [&](const std::string& sql, int n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (folder.scalar(sql) != std::to_string(n))
      if (std::chrono::steady_clock::now() > deadline) return false;
      else std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return true;
  };
  constexpr int kHeld = 3;
  std::vector<std::unique_ptr<ToolCaller>> held;
  for (int i = 0; i < kHeld; ++i)
    held.push_back(std::make_unique<ToolCaller>(folder, "rptSales", "", "", "held " + std::to_string(i)));
  ASSERT_TRUE(until("SELECT count(*) FROM tblReportQueue", kHeld))
      << "the callers never queued their requests";
  for (const auto& c : held) {
    ASSERT_EQ(::kill(c->pid(), SIGSTOP), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(c->pid(), &status, WUNTRACED), c->pid());
    ASSERT_TRUE(WIFSTOPPED(status));
  }
  auto server = quorlin::testing::startTestServer(folder, {5, ""});
  ASSERT_TRUE(until("SELECT count(*) FROM tblReportQueue WHERE Complete = 1", kHeld));
  EXPECT_EQ(CTamsek().ArchiveQueue(folder.queuePath()), 1);
  ASSERT_EQ(rowCount(), "0") << "the held callers' rows left the queue while they waited";
  for (const auto& c : held) ASSERT_EQ(::kill(c->pid(), SIGCONT), 0);
  for (int i = 0; i < kHeld; ++i) {
    const std::string answer = held[static_cast<std::size_t>(i)]->answer();
    EXPECT_EQ(answer, folder.anyQueue().scalar("SELECT ReportFile FROM tblReportQueueArchive WHERE P1 = ?1",
                                               {"held " + std::to_string(i)}, true))
        << "held " << i << " answered from the archive";
  }

  constexpr int kCallers = 20, kEach = 10;
  std::atomic<bool> done{false};
  std::atomic<int> archived{0};
  std::thread archiver([&] {
    CTamsek t;
    while (!done) {
      if (t.ArchiveQueue(folder.queuePath()) == 1) ++archived;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::vector<std::vector<std::string>> answers(kCallers);
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c)
    callers.emplace_back([&, c] {
      CTamsek t;
      for (int i = 0; i < kEach; ++i) {
        // Round i begins once the queue was archived i times, so the
        // archiving runs between the callers' requests however fast they go.
        while (archived < i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        answers[static_cast<std::size_t>(c)].push_back(
            t.MakeReport(folder.queuePath(), folder.archivePath(), "rptSales", "", "", "RTF",
                         CTamsek::omittedParameters(), std::chrono::seconds(60)));
      }
    });
  for (auto& t : callers) t.join();
  const int archivedMeanwhile = archived;
  done = true;
  archiver.join();
  std::set<std::string> names;
  for (const auto& list : answers)
    for (const auto& a : list) {
      EXPECT_EQ(a.rfind("Report", 0), 0u) << a;
      EXPECT_EQ(a.find("Error"), std::string::npos) << a;
      names.insert(a);
    }
  EXPECT_EQ(names.size(), std::size_t{kCallers * kEach}) << "each caller got its own file";
  EXPECT_GT(archivedMeanwhile, 5);
}

// Two sites of one user, each its own program folder, printing 100 PDFs at
// once through the shared printer settings: every file holds its own site's rows.
TEST(MakeReportSites, TwoSitesOfOneUserKeepTheirOwnPdfs) {
  // One settings folder for both servers is what makes them two sites of one user. Declared first,
  // it outlives them both.
  quorlin::testing::TempDir config;
  ProgramFolder a, b;
  auto mark = [](const ProgramFolder& f, const std::string& marker) {
    f.archive().exec("UPDATE tblTest SET Name='" + marker + "'");
  };
  // The start sets each folder up afresh; the marks come after it.
  auto serverA = quorlin::testing::startReportsServer(a, config.path());
  auto serverB = quorlin::testing::startReportsServer(b, config.path());
  mark(a, "SiteAlpha");
  mark(b, "SiteBravo");
  constexpr int kThreads = 10, kEach = 10;
  std::vector<std::thread> threads;
  std::vector<std::string> results[2];
  std::mutex m;
  // Starts 20 threads, 10 for each site, so each site asks for 100 files while the other does the
  // same. s is captured by value because the loop changes it while the threads run.
  for (int s = 0; s < 2; ++s)
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, s] {
        const ProgramFolder& f = s == 0 ? a : b;
        CTamsek client;
        for (int i = 0; i < kEach; ++i) {
          std::string r = client.MakeReport(f.queuePath(), f.archivePath(), "rptTest", "", "", "PDF",
                                            CTamsek::omittedParameters(), std::chrono::seconds(120));
          // Taken after the answer has come, so the lock covers the append and the requests
          // themselves still overlap.
          std::lock_guard lock(m);
          results[s].push_back(std::move(r));
        }
      });
  for (auto& t : threads) t.join();
  for (int s = 0; s < 2; ++s) {
    const ProgramFolder& f = s == 0 ? a : b;
    const std::string own = s == 0 ? "SiteAlpha" : "SiteBravo", other = s == 0 ? "SiteBravo" : "SiteAlpha";
    int errors = 0, foreign = 0;
    for (const std::string& r : results[s]) {
      // An error answer names no file, so it is counted and skipped before the text is extracted.
      if (r.rfind(client::kReportErrorPrefix, 0) == 0) {
        ++errors;
        ADD_FAILURE() << r;
        continue;
      }
      // The "-" sends the extracted text to standard output, where runProgram captures it.
      const std::string text = quorlin::testing::runProgram({"/usr/bin/pdftotext", f.reportDir() + "/" + r, "-"}).out;
      // Both halves matter: a file may lack its own site's marker, or hold it together with the
      // other's. Empty output counts as foreign through the first half.
      if (text.find(own) == std::string::npos || text.find(other) != std::string::npos) {
        // Prints the first foreign file of a site, cut to 300 characters; the total is checked
        // after the loop.
        if (++foreign == 1) ADD_FAILURE() << r << ": " << text.substr(0, 300);
      }
    }
    EXPECT_EQ(results[s].size(), std::size_t{kThreads * kEach});
    EXPECT_EQ(errors, 0) << own;
    EXPECT_EQ(foreign, 0) << own << ": files without their own site's rows";
  }
}

TEST_F(MakeReportTest, SubmitThenLookUpAndWaitAsSeparateSteps) {
  const CTamsek::Submission queued =
      tamsek.SubmitReport(folder.queuePath(), folder.archivePath(), "rptSales", "", "", "RTF");
  ASSERT_EQ(queued.Sequence, 1) << queued.Error;
  EXPECT_EQ(folder.scalar("SELECT Complete FROM tblReportQueue WHERE Sequence=1"), "0");
  // nullopt means that there is no answer yet; a failure would come back as text.
  EXPECT_EQ(tamsek.LookUpReport(folder.queuePath(), 1), std::nullopt) << "no server yet: still waiting";
  EXPECT_EQ(folder.scalar("SELECT Complete FROM tblReportQueue WHERE Sequence=1"), "0")
      << "a look withdraws nothing";

  auto server = quorlin::testing::startTestServer(folder);
  EXPECT_EQ(tamsek.WaitReport(folder.queuePath(), 1), "Report1.RTF");
  // The same answer again after the wait, so fetching a result does not use it up.
  EXPECT_EQ(tamsek.LookUpReport(folder.queuePath(), 1), "Report1.RTF");
  EXPECT_EQ(tamsek.SubmitReport(folder.queuePath(), folder.archivePath(), "", "", "", "RTF").Error,
            client::kBlankParameter);
  // value_or turns "still waiting" into "", which does not begin with the prefix, so an unknown
  // number has to give an error and not nullopt.
  EXPECT_EQ(tamsek.LookUpReport(folder.queuePath(), 99).value_or("").rfind("Report Error: ", 0), 0u)
      << "a number the queue never held";
}

// The gateway's store holds every request's client and download-token hash:
// named as a request's database, itself or a copy, it is refused by its
// tables, and none of its rows reach the report folder.
TEST_F(MakeReportTest, TheGatewaysStoreIsNoRequestsDatabase) {
  const std::string secret(64, 'e');
  {
    gateway::RequestStore store(folder.folder());
    gateway::GatewayRequest request;
    request.tokenSha256 = secret;
    request.sequence = 7;
    request.client = "shop";
    request.database = "sales";
    request.report = "rptTest";
    request.format = "CSV";
    store.add(request);
  }
  const std::string store = folder.folder() + "/" + gateway::kStoreFileName, copy = folder.folder() + "/copy.db";
  std::filesystem::copy_file(store, copy);
  auto server = quorlin::testing::startReportsServer(folder);
  for (const std::string& path : {store, copy}) {
    EXPECT_EQ(call(path, "rptTest", std::string(gateway::kRequestsTable), "", "CSV"),
              "Report Error: The database " + path +
                  " is the gateway's request store and cannot be a request's database: name the database that "
                  "holds the report.");
  }
  EXPECT_TRUE(std::filesystem::is_empty(folder.reportDir()));
}

// The server writes CSV texts that a spreadsheet would run as formulas with
// a leading apostrophe; a site's quorlin.conf may keep them as stored.
TEST_F(MakeReportTest, CsvFormulasAreNeutralisedUnlessTheSiteKeepsThem) {
  const std::string db = folder.folder() + "/formulas.sqlite";
  {
    sqlite::Database d(db, sqlite::OpenMode::Create);
    d.exec("CREATE TABLE tblCells(v); INSERT INTO tblCells VALUES ('=HYPERLINK(\"http://evil.example/\")'), (-12.5);");
  }
  auto csv = [&](const std::string& file) {
    std::ifstream in(folder.reportDir() + "/" + file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  {
    auto server = quorlin::testing::startReportsServer(folder);
    const std::string first = call(db, "rptTest", "tblCells", "", "CSV");
    EXPECT_EQ(server->stop(), 0);
    EXPECT_EQ(csv(first), "v\r\n\"'=HYPERLINK(\"\"http://evil.example/\"\")\"\r\n-12.5\r\n");
  }
  std::ofstream(folder.folder() + "/quorlin.conf", std::ios::app) << "\n[output]\ncsv_formulas=keep\n";
  auto server = quorlin::testing::startReportsServer(folder);
  const std::string second = call(db, "rptTest", "tblCells", "", "CSV");
  EXPECT_EQ(csv(second), "v\r\n\"=HYPERLINK(\"\"http://evil.example/\"\")\"\r\n-12.5\r\n");
}

INSTANTIATE_TEST_SUITE_P(BothQueues, MakeReportOnBoth,
                         ::testing::Values(quorlin::testing::Backend::Sqlite, quorlin::testing::Backend::Postgres),
                         [](const auto& info) { return std::string(quorlin::testing::backendName(info.param)); });
