// tests/support/measured_run.h: a program run to its end with the peak of
// its resident memory, for tests that bound what a program holds. A bound
// on memory, never on time.
#pragma once

#include <string>
#include <vector>

namespace quorlin::testing {

struct MeasuredRun {
  int status = -1;          // the exit status; 128 + the signal that ended it
  std::string output;       // standard output and error together
  long peakResidentKb = -1; // the most resident memory the program held (ru_maxrss)
};

// Runs `argv` (argv[0] a path) in a process group of its own, waits for it
// and reads its peak from wait4. Throws std::runtime_error when it cannot
// be started.
MeasuredRun runMeasured(const std::vector<std::string>& argv);

}  // namespace quorlin::testing
