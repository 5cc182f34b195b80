// tests/client/client_fixture.h: what the client's tests share: a program
// folder with its queue databases and report folder, a queue server running
// over it in a process of its own, and running other programs.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sqlite/sqlite.h"
#include "tests/support/any_queue.h"
#include "tests/support/temp_dir.h"

namespace quorlin::testing {

// A started program in a process group of its own, stopped with its group on
// destruction: SIGTERM, the program reaped, then SIGKILL for whatever of the
// group is left.
class ChildProcess {
 public:
  // With `stderrFile`, the program's standard error goes to that file
  // (made anew) instead of the test's log.
  ChildProcess(const std::vector<std::string>& argv,
               const std::map<std::string, std::string>& env = {}, const std::string& stderrFile = "");
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();
  pid_t pid() const { return pid_; }
  // Sends SIGTERM to the group, waits for the program and kills what is left
  // of the group; returns the program's exit status (-1 when killed).
  int stop();

 private:
  pid_t pid_ = -1;
};

struct RunResult {
  int status = -1;  // exit status, -1 when the program did not exit normally
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs a program to its end, capturing standard output and standard error
// (which is copied to the test's log as well).
RunResult runProgram(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env = {});

// A program folder made the way `quorlin setup` makes it, with a report
// folder beside it; with Backend::Postgres its queue is a PostgreSQL
// database that its quorlin.conf names (the folder's files hold the test
// objects all the same).
class ProgramFolder {
 public:
  explicit ProgramFolder(Backend backend = Backend::Sqlite);
  // What callers pass as QueuePath: the queue file, or the URI.
  std::string queuePath() const { return queue_->location(); }
  const AnyQueue& anyQueue() const { return *queue_; }
  std::string archivePath() const { return dir_.file("Reportqueuearchive.mdb"); }
  const std::string& folder() const { return dir_.path(); }
  std::string reportDir() const { return dir_.file("reports"); }
  // The SQLite queue file, whichever backend the queue is on.
  sqlite::Database queue() const { return sqlite::Database(dir_.file("Reportqueue.mdb")); }
  sqlite::Database archive() const { return sqlite::Database(archivePath()); }
  // One value of the queue, e.g. scalar("SELECT P1 FROM tblReportQueue").
  std::optional<std::string> scalar(const std::string& sql) const { return queue_->scalar(sql); }

 private:
  TempDir dir_;
  std::optional<AnyQueue> queue_;
};

// How the stand-in server's reports take their time (StandInLog's workMs and
// gate): each lasts `workMs` of the real clock, after waiting until the file
// `gate` exists when one is named.
struct StandInWork {
  int workMs = 0;
  std::string gate;
};

// The stand-in server (the real polling loop over the tests' stand-in
// engine) on `folder`.
std::unique_ptr<ChildProcess> startTestServer(const ProgramFolder& folder, const StandInWork& work = {});

// The console program Reports copied into `folder` and started there. Its
// per-user stores live in `configHome`, by default a folder of its own in
// `folder`; servers given one configHome are two sites of one user. Its
// standard error goes to `stderrFile` when one is named.
std::unique_ptr<ChildProcess> startReportsServer(const ProgramFolder& folder,
                                                 const std::string& configHome = "",
                                                 const std::string& stderrFile = "");

// A TCP port on 127.0.0.1 that was free a moment ago.
int freeLoopbackPort();

// GET http://127.0.0.1:port/path; the whole response, headers included, or
// "" when nothing answered within `seconds`.
std::string httpGet(int port, const std::string& path, double seconds = 60);

}  // namespace quorlin::testing
