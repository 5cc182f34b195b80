// The tests' main: the process takes its locale from the environment, as the
// server's QApplication does, so the runs under a comma-decimal locale (see
// tests/CMakeLists.txt) meet what a user's LANG would bring. When
// QUORLIN_TEST_DECIMAL_POINT is set, a run whose locale did not take effect
// fails instead of passing without having tried anything.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  if (const char* want = std::getenv("QUORLIN_TEST_DECIMAL_POINT")) {
    const char* have = std::localeconv()->decimal_point;
    if (std::strcmp(have, want) != 0) {
      std::fprintf(stderr, "the locale's decimal point is '%s', not '%s': is LOCPATH right?\n", have, want);
      return 1;
    }
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
