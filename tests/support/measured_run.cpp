/*
 * Runs a program in a forked child, collects its output through one pipe and takes the exit status
 * and memory peak from wait4. The pipe is read to its end before the wait, since a child blocked
 * on a full pipe would never exit.
 */
#include "tests/support/measured_run.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace quorlin::testing {

MeasuredRun runMeasured(const std::vector<std::string>& argv) {
  int pipeFd[2];
  if (::pipe(pipeFd) != 0) throw std::runtime_error("pipe failed");
  // Points into the strings of `argv`; execv needs the closing null.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(pipeFd[1], 1);
    ::dup2(pipeFd[1], 2);
    ::close(pipeFd[0]);
    ::close(pipeFd[1]);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipeFd[1]);
  MeasuredRun run;
  char buf[65536];
  for (ssize_t n; (n = ::read(pipeFd[0], buf, sizeof buf)) > 0;) run.output.append(buf, static_cast<std::size_t>(n));
  ::close(pipeFd[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  ::kill(-pid, SIGKILL);  // whatever the program left running in its group
  // A program killed by signal 9 gives 137.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.peakResidentKb = usage.ru_maxrss;
  return run;
}

}  // namespace quorlin::testing
