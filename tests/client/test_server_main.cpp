// tamsek_test_server FOLDER REPORTDIR [WORK_MS [GATE]]: the real polling
// loop over FOLDER's queue database, with the tests' stand-in report engine,
// until SIGTERM. Each report takes WORK_MS milliseconds and first waits until
// the file GATE exists (StandInLog's workMs and gate), so the tests decide
// how long a report lasts. It lets the client's tests run the whole road of
// a request before the console program and the report engine are at hand.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "server/queue/run_queue.h"
#include "tests/support/stand_in_access.h"

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void onSignal(int) { stopRequested = 1; }

struct Console : quorlin::queue::StatusLine, quorlin::queue::Yield {
  std::string last;
  void setStatus(const std::string& text) override { last = text; }
  void yield() override {
    if (stopRequested) quorlin::queue::QueueRunning = 0;
  }
  void sleep(std::chrono::milliseconds ms, const std::function<void(std::chrono::milliseconds)>& wait) override {
    wait(ms);
    yield();
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5) {
    std::fprintf(stderr, "usage: tamsek_test_server FOLDER REPORTDIR [WORK_MS [GATE]]\n");
    return 2;
  }
  std::signal(SIGTERM, onSignal);
  std::signal(SIGINT, onSignal);
  quorlin::settings::ServerSettings settings;
  settings.ReportDirectory = argv[2];
  quorlin::testing::StandInLog log;
  if (argc > 3) log.workMs = std::atoi(argv[3]);
  if (argc > 4) log.gate = argv[4];
  Console console;
  quorlin::queue::QueueContext ctx;
  ctx.programFolder = argv[1];
  ctx.settings = &settings;
  ctx.startAccess = [&log] { return quorlin::testing::makeStandInAccess(log); };
  ctx.status = &console;
  ctx.yield = &console;
  quorlin::queue::RunQueue(ctx);
  if (console.last.rfind("ERROR: ", 0) == 0) {
    std::fprintf(stderr, "%s\n", console.last.c_str());
    return 1;
  }
  return 0;
}
