#include <gtest/gtest.h>

#include "server/log/log.h"

using quorlin::serverlog::format;

// Each value as a line shows it: bare, or quoted so that a reader of
// key=value pairs takes it back whole; never a second line.
TEST(LogLine, ValuesStayOnOneLineAndReadBackWhole) {
  struct Case {
    const char* value;
    const char* shown;
  };
  for (const Case& c : {
           Case{"rptSales", "rptSales"},
           Case{"postgresql://u:***@h/db?host=/run&port=5432", "postgresql://u:***@h/db?host=/run&port=5432"},
           Case{"", "\"\""},
           Case{"rpt Sales", "\"rpt Sales\""},
           Case{"say \"hi\"", "\"say \\\"hi\\\"\""},
           Case{"C:\\dir \\x", "\"C:\\\\dir \\\\x\""},
           Case{"failed: No such file\n\tIs the server running?\n", "\"failed: No such file Is the server running?\""},
           Case{"\r\n  ", "\"\""},
           Case{"tab\there", "\"tab here\""},
       }) {
    EXPECT_EQ(format("request", {{"number", "7"}, {"v", c.value}}), std::string("Reports: request number=7 v=") + c.shown)
        << c.value;
  }
}
