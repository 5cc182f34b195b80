// The Python and PHP classes and the tamsek tool, each
// driving the real polling loop in its server process.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "tests/client/client_fixture.h"

using namespace quorlin;
using quorlin::testing::ProgramFolder;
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

// Keeps only lines ended by a newline: "a\nb" gives just "a", and empty text gives no lines. A
// script that stops in the middle of its last line therefore fails the count in expectRoundTrip.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  return out;
}

// Both classes answer the same calls with the same results.
void expectRoundTrip(const ProgramFolder& folder, const std::vector<std::string>& out, const std::string& p1) {
  // Stops this function before the indexing below can run past the end of a short output.
  ASSERT_EQ(out.size(), 9u);
  EXPECT_EQ(out[0], "Report1.RTF");
  EXPECT_TRUE(std::filesystem::exists(folder.reportDir() + "/Report1.RTF"));
  EXPECT_EQ(out[1], "Report Error: The report 'rptMissing' does not exist.");
  EXPECT_EQ(out[2], "Report Error: A parameter was left blank in the ASP page!") << "null is Empty: blank";
  // The number is 3, not 2, so one number was used up between the two successful reports.
  EXPECT_EQ(out[3], "Report3.RTF");
  EXPECT_EQ(out[4], "0");
  EXPECT_NE(out[5].find("<font size=\"2\">Report3.RTF</font>"), std::string::npos) << out[5];
  EXPECT_EQ(out[6], "1");
  // rfind with position 0 tests only the start of the line, since the rest of the message varies
  // with the path.
  EXPECT_EQ(out[7].rfind("failed: Could not open database", 0), 0u) << out[7];
  EXPECT_EQ(out[8], "6") << "told after each call that did its work";
  auto archive = folder.archive();
  auto st = archive.prepare("SELECT P1, QueryName, P2 FROM tblReportQueueArchive ORDER BY Sequence");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.text(0), p1);
  ASSERT_TRUE(st.step());
  // Steps over the second row; the checks below read the third.
  ASSERT_TRUE(st.step());
  // optionalText keeps Null and the empty text apart, so a stored Null would fail here where
  // text() would hide it.
  EXPECT_EQ(st.optionalText(1), "") << "Null is stored as the empty text";
  EXPECT_EQ(st.optionalText(2), "");
}

}  // namespace

// Each language gets its own folder and server, so report numbers start again at 1 and both can be
// held to the same expected lines. Only the P1 text differs, which shows that the archived row
// came from that script.
TEST(Bindings, PythonAndPhpRoundTrips) {
  struct Binding {
    std::string interpreter, script, p1;
  };
  for (const Binding& b : {Binding{"/usr/bin/python3", "round_trip.py", "from python"},
                           Binding{"php", "round_trip.php", "from php"}}) {
    SCOPED_TRACE(b.script);
    ProgramFolder folder;
    auto server = quorlin::testing::startTestServer(folder);
    auto r = runProgram({b.interpreter, kSource + "/tests/client/" + b.script, folder.queuePath(),
                         folder.archivePath()},
                        bindingEnvironment(folder));
    EXPECT_EQ(r.status, 0) << r.out;
    expectRoundTrip(folder, lines(r.out), b.p1);
  }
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
