// `quorlin setup`: what it refuses before it makes anything.
#include "platform_fixture.h"

namespace quorlin::platform {
namespace {

using testing::PlatformTest;
using testing::quoted;
using testing::run;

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

}  // namespace
}  // namespace quorlin::platform
