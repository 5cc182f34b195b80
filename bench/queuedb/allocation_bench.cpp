// Allocations per second on one queue file, with 1 and 16 processes at once.
//   bench_allocation [ALLOCATIONS_PER_PROCESS]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "queuedb/install.h"
#include "queuedb/next_sequence.h"

// Forks a group of processes that all draw sequence numbers from one fresh queue file, waits for
// the whole group and prints the combined rate, first for a single process and then for 16. With
// the default of 2000 each, the second round makes 32000 allocations.
int main(int argc, char** argv) {
  const int each = argc > 1 ? std::atoi(argv[1]) : 2000;
  std::string dir = (std::filesystem::temp_directory_path() / "quorlin-bench-XXXXXX").string();
  if (!mkdtemp(dir.data())) return 1;
  quorlin::queuedb::createQueueDatabases(dir, true);
  const std::string queue = dir + "/Reportqueue.mdb";
  for (int processes : {1, 16}) {
    auto start = std::chrono::steady_clock::now();
    for (int p = 0; p < processes; ++p) {
      if (fork() == 0) {
        int failures = 0;
        for (int i = 0; i < each; ++i)
          if (quorlin::queuedb::NextSequence(queue, [] { usleep(1000); }) < 0) ++failures;
        // Skips the stdio flush, so output buffered by the parent is not printed again by each
        // child.
        _exit(failures ? 1 : 0);
      }
    }
    int failed = 0;
    for (int p = 0; p < processes; ++p) {
      int status = 0;
      wait(&status);
      // A child killed by a signal counts as failed too.
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%2d process(es) x %d allocations: %.0f allocations/s, %d process(es) saw failures\n",
                processes, each, processes * each / seconds, failed);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
