/*
 * Loads quorlin.conf from a TempDir folder and compares the resulting Config, and its list of
 * problems, with what the text should give. The tests put their text in place with write(), then
 * call loadConfig() on the folder, and some do so several times over one folder. A value that is
 * refused shows up twice: the field holds its default and a problem names the key. The problems
 * are checked by index in several places, so the order in which the loader reports them matters
 * here.
 */
#include <tuple>

#include <gtest/gtest.h>

#include <fstream>
#include <filesystem>

#include <unistd.h>

#include "config/config.h"
#include "tests/support/temp_dir.h"

namespace quorlin {
namespace {

using quorlin::testing::TempDir;

// Opening the stream empties the file, so each call replaces the former settings whole. The
// temporary stream closes at the end of the statement, which puts the text on disk before the
// caller loads it. Binary mode keeps line ends as given, which the case with \r\n needs.
void write(const TempDir& dir, const std::string& text) {
  std::ofstream(dir.file("quorlin.conf"), std::ios::binary) << text;
}

TEST(Config, MissingFileAndKeysGiveTheDefaults) {
  TempDir dir;
  config::Config none = config::loadConfig(dir.path());
  EXPECT_EQ(none.limits.seconds, 300);
  EXPECT_EQ(none.limits.pages, 50000);
  EXPECT_EQ(none.limits.memoryMb, 1024);
  EXPECT_EQ(none.limits.rowMemoryMb, 64);
  EXPECT_EQ(none.limits.outputMb, 1024);
  EXPECT_EQ(none.output.csvFormulas, exporting::CsvFormulas::Neutralise);
  EXPECT_EQ(none.queue.retrySeconds, 10);
  EXPECT_TRUE(none.problems.empty());

  // A section that is there but lacks some keys: seconds is left out and stays 300, while
  // output_mb=0 is a value of its own and must not be taken for a missing key, which would give
  // 1024.
  write(dir, "[limits]\npages=7\nrow_memory_mb=16\noutput_mb=0\n");
  config::Config some = config::loadConfig(dir.path());
  EXPECT_EQ(some.limits.pages, 7);
  EXPECT_EQ(some.limits.outputMb, 0);
  EXPECT_EQ(some.limits.rowMemoryMb, 16);
  EXPECT_EQ(some.limits.seconds, 300);
  EXPECT_TRUE(some.problems.empty());
}

TEST(Config, ValuesAreReadAndBadOnesKeepTheirDefaultWithAProblem) {
  TempDir dir;
  // Good and bad values are mixed in one section, so a refused key must not spoil its neighbours:
  // seconds=0 is taken although memory_mb=2,5 and pages=-3 fall back to 1024 and 50000.
  write(dir, "[limits]\nseconds=0\nmemory_mb=2,5\npages=-3\n[queue]\nretry_seconds = 20\n");
  config::Config c = config::loadConfig(dir.path());
  EXPECT_EQ(c.limits.seconds, 0) << "0 switches a limit off";
  EXPECT_EQ(c.queue.retrySeconds, 20);
  EXPECT_EQ(c.limits.memoryMb, 1024);
  EXPECT_EQ(c.limits.pages, 50000);
  // The file has memory_mb before pages, yet the problem for pages comes first: the order of bad
  // values is the loader's, not the file's.
  ASSERT_EQ(c.problems.size(), 2u);
  EXPECT_NE(c.problems[0].find("[limits] pages must be a whole number of 0 or more, not '-3'; using 50000."),
            std::string::npos)
      << c.problems[0];
  EXPECT_NE(c.problems[1].find("[limits] memory_mb"), std::string::npos) << c.problems[1];
}

TEST(Config, OutputHttpDatabasesAndTokens) {
  TempDir dir;
  const std::string hash(64, 'A');
  // Of the four tokens two are good. The hash for shop is 64 capital letters, to show the change
  // to lower case; short has 3 hex digits instead of 64, and none has a full hash but names no
  // database.
  write(dir, "[output]\nkeep_hours=48\nnames=unique\ncsv_formulas=keep\npdf_a=on\n"
             "[http]\nlisten=0.0.0.0:9000\nmax_body_kb=64\nbase_url=https://reports.example\n"
             "callback_hosts=hooks.shop.example, *.hr.example,127.0.0.1\ncallback_retry_ms=250\n"
             "[callback_secrets]\nshop=" + std::string(64, 'd') + "\n"
             "[databases]\nsales=\"/srv/q/sales, east.sqlite\"\nhr=/srv/q/hr.sqlite\n"
             "[tokens]\nshop=sha256:" + hash + " sales,hr\nall=sha256:" + std::string(64, 'b') + " *\n"
             "short=sha256:abc sales\nnone=sha256:" + std::string(64, 'c') + "\n");
  config::Config c = config::loadConfig(dir.path());
  EXPECT_EQ(c.output.keepHours, 48);
  EXPECT_EQ(c.output.names, config::OutputNames::Unique);
  EXPECT_EQ(c.output.csvFormulas, exporting::CsvFormulas::Keep);
  EXPECT_TRUE(c.output.pdfA);
  EXPECT_EQ(c.http.listen, "0.0.0.0:9000");
  EXPECT_EQ(c.http.maxBodyKb, 64);
  EXPECT_EQ(c.http.baseUrl, "https://reports.example");
  EXPECT_EQ(c.http.callbackHosts, (std::vector<std::string>{"hooks.shop.example", "*.hr.example", "127.0.0.1"}));
  EXPECT_EQ(c.http.callbackRetryMs, 250);
  EXPECT_EQ(c.callbackSecrets, (std::map<std::string, std::string>{{"shop", std::string(64, 'd')}}));
  EXPECT_EQ(c.databases.at("sales"), "/srv/q/sales, east.sqlite") << "a quoted path keeps its commas and spaces";
  // The refused tokens give no client at all. Those left come in order of name, not of the file:
  // all is at index 0 although shop is written first, and in the same way none is reported before
  // short.
  ASSERT_EQ(c.clients.size(), 2u);
  EXPECT_EQ(c.clients[0].name, "all");
  EXPECT_EQ(c.clients[0].databases, std::vector<std::string>{"*"});
  EXPECT_EQ(c.clients[1].name, "shop");
  EXPECT_EQ(c.clients[1].tokenSha256, std::string(64, 'a')) << "hex is kept in lower case";
  EXPECT_EQ(c.clients[1].databases, (std::vector<std::string>{"sales", "hr"}));
  ASSERT_EQ(c.problems.size(), 2u) << "a short hash and a token without databases";
  EXPECT_NE(c.problems[0].find("[tokens] none"), std::string::npos) << c.problems[0];

  // The connection keys: set, and a deadline of 0 (which would close every
  // connection at once) refused for its default.
  write(dir, "[http]\nthreads=4\nheader_seconds=0\nbody_seconds=7\nidle_seconds=2\nmax_connections=100\n"
             "max_connections_per_address=0\n");
  // The new Config replaces the old one, problems included, so the single problem expected below
  // can only come from this text.
  c = config::loadConfig(dir.path());
  EXPECT_EQ(c.http.threads, 4);
  EXPECT_EQ(c.http.headerSeconds, 10);
  EXPECT_EQ(c.http.bodySeconds, 7);
  EXPECT_EQ(c.http.idleSeconds, 2);
  EXPECT_EQ(c.http.maxConnections, 100);
  EXPECT_EQ(c.http.maxConnectionsPerAddress, 0) << "0: no cap";
  ASSERT_EQ(c.problems.size(), 1u);
  EXPECT_NE(c.problems[0].find("[http] header_seconds must be 1 or more, not '0'; using 10."), std::string::npos)
      << c.problems[0];

  // An unknown word for a choice also falls back to the default: off is not read as another way to
  // say keep, so csv_formulas stays at Neutralise.
  write(dir, "[output]\nnames=random\ncsv_formulas=off\n");
  c = config::loadConfig(dir.path());
  EXPECT_EQ(c.output.names, config::OutputNames::Recycle);
  EXPECT_EQ(c.output.csvFormulas, exporting::CsvFormulas::Neutralise);
  ASSERT_EQ(c.problems.size(), 2u);
  EXPECT_NE(c.problems[0].find("[output] names must be recycle or unique, not 'random'"), std::string::npos);
  EXPECT_NE(c.problems[1].find("[output] csv_formulas must be neutralise or keep, not 'off'; using neutralise."),
            std::string::npos)
      << c.problems[1];

  // Values of different lengths: the file is rewritten within one second.
  for (const auto& [value, store, told] :
       {std::tuple{"queue", config::OutputStore::Queue, ""},
        std::tuple{"elsewhere", config::OutputStore::Folder,
                   "[output] store must be folder or queue, not 'elsewhere'; using folder."},
        std::tuple{"folder", config::OutputStore::Folder, ""}}) {
    // The three words have 5, 9 and 6 letters, so the file changes its size at each turn of the
    // loop.
    write(dir, std::string("[output]\nstore=") + value + "\n");
    c = config::loadConfig(dir.path());
    EXPECT_EQ(c.output.store, store) << value;
    // The tuple holds told as a plain C string, so *told is its first character: the empty text
    // gives the null character and expects no problem, the others expect one.
    ASSERT_EQ(c.problems.size(), *told ? 1u : 0u) << value;
    if (*told) {
      EXPECT_NE(c.problems[0].find(told), std::string::npos) << c.problems[0];
    }
  }
}

TEST(Config, QueueKeys) {
  TempDir dir;
  config::Config none = config::loadConfig(dir.path());
  EXPECT_EQ(none.queue.leaseSeconds, 30);
  EXPECT_EQ(none.queue.url, "");
  EXPECT_TRUE(none.queue.wakeUps);

  // A URI keeps its commas and query part, which the INI reader would split.
  write(dir, "[queue]\nlease_seconds=5\nurl=postgresql:///q?host=/run/a,/run/b&application_name=x\nwake_ups=off\n");
  config::Config set = config::loadConfig(dir.path());
  EXPECT_EQ(set.queue.leaseSeconds, 5);
  EXPECT_EQ(set.queue.url, "postgresql:///q?host=/run/a,/run/b&application_name=x");
  EXPECT_FALSE(set.queue.wakeUps);
  EXPECT_TRUE(set.problems.empty());

  // Zero is refused here, unlike in [limits], where it switches a limit off: the lease goes back
  // to 30.
  write(dir, "[queue]\nlease_seconds=0\nwake_ups=maybe\n");
  config::Config bad = config::loadConfig(dir.path());
  EXPECT_EQ(bad.queue.leaseSeconds, 30);
  EXPECT_TRUE(bad.queue.wakeUps);
  ASSERT_EQ(bad.problems.size(), 2u);
  EXPECT_NE(bad.problems[0].find("[queue] lease_seconds must be 1 or more"), std::string::npos) << bad.problems[0];
  EXPECT_NE(bad.problems[1].find("[queue] wake_ups must be on or off, not 'maybe'; using on."), std::string::npos)
      << bad.problems[1];
}


// The folder is shared with the web server's group, which may put a file
// of its own (or a link) in the settings' place: only root's and the
// program's own are read.
TEST(Config, AFileOfAnotherUserIsNotRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing a file to another user needs root";
  TempDir dir;
  write(dir, "[limits]\npages=7\n[tokens]\nmallory=sha256:00 *\n");
  const std::string path = dir.file("quorlin.conf");
  // lchown changes the path itself and does not follow a link, which the second half of this test
  // relies on.
  ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0);
  quorlin::config::Config c = quorlin::config::loadConfig(dir.path());
  EXPECT_EQ(c.limits.pages, quorlin::config::Limits{}.pages);
  EXPECT_TRUE(c.clients.empty());
  // The token's hash of two digits would be a problem of its own had the file been read, so
  // exactly one problem shows that its content was left alone.
  ASSERT_EQ(c.problems.size(), 1u);
  EXPECT_NE(c.problems[0].find("belongs to the user 65534"), std::string::npos) << c.problems[0];
  // The old file must go first, since create_symlink throws when the path is taken. The link's
  // target is written by root, so between the two checks below only the owner of the link differs:
  // 65534 gives the default pages, 0 gives 7.
  std::filesystem::remove(path);
  std::filesystem::create_symlink(dir.file("elsewhere.conf"), path);
  std::ofstream(dir.file("elsewhere.conf")) << "[limits]\npages=7\n";
  ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0);
  EXPECT_EQ(quorlin::config::loadConfig(dir.path()).limits.pages, quorlin::config::Limits{}.pages) << "a link of another user";
  ASSERT_EQ(::lchown(path.c_str(), 0, 0), 0);
  EXPECT_EQ(quorlin::config::loadConfig(dir.path()).limits.pages, 7) << "root's own is read";
}

// A name no read takes is told with its line and the closest known name;
// one in or meant for [queue] stops the programs that serve the queue.
TEST(Config, UnknownNamesAreToldWithTheClosestKnownOne) {
  struct Case {
    std::string file;
    std::vector<std::string> told;  // each problem after "PATH"
    bool mustNotStart;
  };
  const std::vector<Case> cases = {
      {"[queue]\nuri=/srv/q/Other.mdb\n", {" line 2: unknown key 'uri' in [queue]; did you mean 'url'?"}, true},
      {"[limits]\npages=7\n\n[Queue]\nURL=/srv/q/Other.mdb\n",
       {" line 4: unknown section [Queue]; did you mean [queue]? Nothing in it is read."}, true},
      {"[queue]\nretry=5\n", {" line 2: unknown key 'retry' in [queue]; did you mean 'retry_seconds'?"}, true},
      {"url=postgresql:///q\n", {" line 1: unknown key 'url' outside any section; did you mean [queue] url?"}, true},
      {"[output]\nurl=/x\n", {" line 2: unknown key 'url' in [output]; did you mean [queue] url?"}, true},
      {"; a comment\n# another\n[bogus]\nx=1\n", {" line 3: unknown section [bogus]: nothing in it is read."}, false},
      {"[limits]\nsecnods = 5\n[http]\nport=80\nport=81\n",
       {" line 2: unknown key 'secnods' in [limits]; did you mean 'seconds'?",
        " line 4: unknown key 'port' in [http]; it is not read."},
       false},
      {"[databases]\nanything=/srv/q/a.sqlite\n[tokens]\n[General]\n", {}, false},
      {"\xEF\xBB\xBF[queue]\r\nurl=/srv/q/Reportqueue.mdb\r\n#url=/srv/old/Reportqueue.mdb\r\n", {}, false},
  };
  TempDir dir;
  for (const Case& c : cases) {
    write(dir, c.file);
    const config::Config got = config::loadConfig(dir.path());
    std::vector<std::string> expected;
    for (const std::string& line : c.told) expected.push_back(dir.file("quorlin.conf") + line);
    // Comparing the whole list also catches a problem too many or one out of order.
    EXPECT_EQ(got.problems, expected) << c.file;
    EXPECT_EQ(got.mustNotStart, c.mustNotStart) << c.file;
  }
}

}  // namespace
}  // namespace quorlin
