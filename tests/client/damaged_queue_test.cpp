// A damaged queue file is an error that names the file, never contention
// and never an empty queue: in the library's results and through the tools.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/ctamsek.h"
#include "sqlite/sqlite.h"
#include "tests/client/client_fixture.h"

using namespace quorlin;
using quorlin::testing::ProgramFolder;

namespace {

struct Damage {
  const char* what;
  // Damages the file; returns how the check of the whole file begins to
  // describe it.
  std::string (*apply)(const std::string& queueFile);
};

const Damage kDamages[] = {
    // The root page of tblReportQueue: its index still reads, so a count
    // through it would find nothing waiting.
    {"a page overwritten",
     [](const std::string& f) {
       const int root = quorlin::testing::tableRootPage(f, "tblReportQueue");
       quorlin::testing::damageDatabasePage(f, root);
       return "Page " + std::to_string(root) + ": ";
     }},
    {"no database at all",
     [](const std::string& f) {
       std::ofstream(f, std::ios::trunc) << std::string(8192, 'x');
       return std::string("file is not a database");
     }},
};

// A folder whose queue holds one waiting request, then is damaged; what the
// check of the whole file says of it.
std::string damage(const ProgramFolder& folder, const Damage& d) {
  folder.anyQueue().exec(
      "INSERT INTO tblReportQueue (Sequence, DatabasePath, ReportName, ReportFormat) VALUES (1, 'd', 'r', 'RTF')");
  return d.apply(folder.queuePath());
}

// How every failure of the file begins.
std::string damaged(const ProgramFolder& folder) {
  return "The queue database '" + folder.queuePath() + "' is damaged: ";
}

}  // namespace

TEST(DamagedQueue, TheLibrarySaysTheQueueDatabaseIsDamagedAndNamesIt) {
  for (const Damage& d : kDamages) {
    SCOPED_TRACE(d.what);
    ProgramFolder folder;
    const std::string found = damage(folder, d);
    client::CTamsek tamsek;
    // Met by the statement that reads the page, at once: no repeats.
    const std::string result = tamsek.MakeReport(folder.queuePath(), "d", "r", "", "", "RTF");
    EXPECT_EQ(result.rfind(client::kReportErrorPrefix + damaged(folder), 0), 0u) << result;

    // The calls that read the queue as a whole check it first.
    const std::string named = damaged(folder) + found;
    auto failsNamingIt = [&](auto&& call) {
      try {
        call();
        ADD_FAILURE() << "no failure";
      } catch (const sqlite::DbError& e) {
        EXPECT_TRUE(e.damaged());
        EXPECT_NE(std::string(e.what()).find(named), std::string::npos) << e.what();
      }
    };
    failsNamingIt([&] { tamsek.GetQueueSize(folder.queuePath()); });
    failsNamingIt([&] { tamsek.WriteQueueHTML(folder.queuePath(), 5); });
    // Archiving keeps its promise of a 1 or a 0, and says why it gave up.
    EXPECT_EQ(tamsek.ArchiveQueue(folder.queuePath()), 0);
    EXPECT_NE(tamsek.ArchiveFailure().find(named), std::string::npos) << tamsek.ArchiveFailure();
  }
}

// Every tool exits 1 and says so: the result of make-report on standard
// output, every other command on standard error.
TEST(DamagedQueue, TheToolsExitWithTheDamageOnTheirErrorOutput) {
  for (const Damage& d : kDamages) {
    SCOPED_TRACE(d.what);
    ProgramFolder folder;
    const std::string found = damage(folder, d);
    const std::string q = folder.queuePath();
    const std::string named = damaged(folder) + found;
    struct Command {
      std::vector<std::string> argv;
      std::string prefix;  // before the text, on standard error
    };
    const std::vector<Command> commands = {
        {{TAMSEK_TOOL, "queue-size", q}, "tamsek: "},
        {{TAMSEK_TOOL, "queue-html", q, "5"}, "tamsek: "},
        {{TAMSEK_TOOL, "archive", q}, "tamsek: archiving gave up: "},
        {{QUORLIN_TOOL, "status", q}, "quorlin: "},
    };
    for (const Command& c : commands) {
      SCOPED_TRACE(c.argv[1]);
      const auto r = quorlin::testing::runProgram(c.argv);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err.rfind(c.prefix + named, 0), 0u) << r.err;
      EXPECT_EQ(r.out.find("waiting: 0"), std::string::npos) << r.out;
    }
    const auto made = quorlin::testing::runProgram({TAMSEK_TOOL, "make-report", q, "d", "r", "", "", "RTF"});
    EXPECT_EQ(made.status, 1);
    EXPECT_EQ(made.out.rfind(client::kReportErrorPrefix + damaged(folder), 0), 0u) << made.out;
  }
}
