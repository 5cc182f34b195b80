// `quorlin setup`: what it refuses before it makes anything; the modes of
// the settings files it and `quorlin token add` write.
#include "platform_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

namespace quorlin::platform {
namespace {

using testing::PlatformTest;
using testing::quoted;
using testing::readFile;
using testing::run;
namespace fs = testing::fs;

class SetupCommandTest : public PlatformTest {};

// A relative report folder would be another folder for the server and for
// each PDF printer: setup refuses it, and leaves the program folder empty.
TEST_F(SetupCommandTest, RefusesARelativeReportFolder) {
  quorlin::testing::TempDir prog;
  for (const char* relative : {"reports", "./reports", "../reports"}) {
    int status = 0;
    const std::string out =
        run(std::string(QUORLIN_TOOL) + " setup " + quoted(prog.path()) + " --report-dir " + quoted(relative), &status);
    EXPECT_EQ(status, 1) << relative;
    EXPECT_EQ(out, std::string("quorlin: setup: --report-dir needs an absolute path (one that begins with /), not '") +
                       relative + "'\n");
    EXPECT_TRUE(testing::fs::is_empty(prog.path())) << relative;
  }
}

// The settings name the report folder and the gateway's clients: the group
// that shares the program folder with the web server may read them, never
// write them (a member could give itself a token for every database). Run
// under umask 0, where a plain write would leave them 0666.
class SettingsFileModesTest : public SetupCommandTest {
 protected:
  void SetUp() override {
    SetupCommandTest::SetUp();
    tool("setup " + quoted(prog.path()) + " --report-dir " + quoted(prog.file("reports")));
  }

  void tool(const std::string& args) {
    int status = 0;
    const std::string out = run("umask 0; " + std::string(QUORLIN_TOOL) + " " + args + " >/dev/null", &status);
    ASSERT_EQ(status, 0) << args << ": " << out;
  }
  void addToken(const std::string& name) {
    tool("token add " + name + " --databases '*' --folder " + quoted(prog.path()));
  }
  unsigned mode(const char* name) const {
    struct stat st {};
    return ::stat(prog.file(name).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  quorlin::testing::TempDir prog;
};

TEST_F(SettingsFileModesTest, WrittenOwnerReadWriteGroupReadOnly) {
  EXPECT_EQ(mode("REPORTS.DAT"), 0640u);
  addToken("shop");
  EXPECT_EQ(mode("quorlin.conf"), 0640u) << "a new quorlin.conf";
  // A file an earlier version left group-writable is narrowed; one the
  // administrator made stricter stays so.
  for (const unsigned before : {0660u, 0644u, 0600u}) {
    ::chmod(prog.file("quorlin.conf").c_str(), before);
    addToken("site" + std::to_string(before));
    EXPECT_EQ(mode("quorlin.conf"), before & 0640u) << std::oct << before;
  }
  EXPECT_NE(readFile(prog.file("quorlin.conf")).find("site384="), std::string::npos) << "the last token was added";
  for (const auto& entry : fs::directory_iterator(prog.path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.starts_with("quorlin.conf.") || name.starts_with("REPORTS.DAT.")) << "left behind: " << name;
  }
}

// A real member of the file's group, with no other right: it reads the
// settings and cannot add a line to either.
TEST_F(SettingsFileModesTest, AGroupMemberReadsButCannotWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const std::string group = "65534";  // nogroup: nobody's own group is not used
  addToken("shop");
  ASSERT_EQ(::chmod(prog.path().c_str(), 02770), 0);
  ASSERT_EQ(::chown(prog.path().c_str(), 0, 65534), 0);
  for (const char* name : {"REPORTS.DAT", "quorlin.conf"}) ASSERT_EQ(::chown(prog.file(name).c_str(), 0, 65534), 0);
  addToken("hr");  // root's rewrite keeps the group
  const std::string member = "setpriv --reuid=65534 --regid=" + group + " --clear-groups sh -c ";
  int status = 0;
  run(member + quoted("test -x " + prog.path()), &status);
  if (status != 0) GTEST_SKIP() << "the temporary folder's parents are closed to other users";
  for (const char* name : {"REPORTS.DAT", "quorlin.conf"}) {
    const std::string path = prog.file(name);
    EXPECT_EQ(run(member + quoted("cat " + path + " >/dev/null && echo read"), &status), "read\n") << name;
    run(member + quoted("echo me=sha256:00 \\* >> " + path), &status);
    EXPECT_NE(status, 0) << name << " took a line from a member of its group";
  }
  EXPECT_EQ(readFile(prog.file("quorlin.conf")).find("me=sha256"), std::string::npos);
}

}  // namespace
}  // namespace quorlin::platform
