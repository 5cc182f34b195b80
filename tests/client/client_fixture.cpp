/*
 * Gives the client tests their processes, folders and loopback HTTP. Programs start through the
 * one spawn helper: ChildProcess keeps a program running in its own group until stop() or
 * destruction, while runProgram waits for its end and returns its status and both output streams.
 * startReportsServer uses both, running the setup tool to completion before it starts the server.
 * ProgramFolder supplies the paths that both servers are started with, and httpGet retries its
 * connection so that a test may call it while a server is still coming up.
 */
#include "tests/client/client_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

#include "queuedb/install.h"

extern char** environ;

namespace quorlin::testing {
namespace {

// Inherited entries whose name is in `extra` are dropped before the new ones are appended, so an
// overridden name does not appear twice: with QT_QPA_PLATFORM in `extra`, an inherited
// "QT_QPA_PLATFORM=xcb" is left out and "QT_QPA_PLATFORM=offscreen" added. An entry without '='
// counts as a name in full.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (!extra.count(entry.substr(0, entry.find('=')))) env.push_back(entry);
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

// The pointers refer into the caller's strings, so that vector must outlive the result and stay
// unchanged meanwhile. The closing null marks the end of the list for posix_spawnp.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (auto& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// Starts `argv`; with `ownGroup` as the leader of a new process group, so
// that it can be ended with whatever it starts.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            posix_spawn_file_actions_t* actions, bool ownGroup = false) {
  // Local copies, because posix_spawnp takes pointers to non-const characters; they live until the
  // call has returned.
  std::vector<std::string> args = argv, envStrings = environmentWith(env);
  auto argp = pointers(args), envp = pointers(envStrings);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (ownGroup) {
    // Group 0 means a new group whose number is the child's own pid, which is why stop() can
    // signal the group as -pid_.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  pid_t pid = -1;
  // The result is an error number rather than -1 with errno. A name without a slash is looked up
  // in PATH.
  const int failed = posix_spawnp(&pid, argp[0], actions, &attributes, argp.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  if (failed != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

int exitStatus(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& env, const std::string& stderrFile) {
  if (stderrFile.empty()) {
    pid_ = spawn(argv, env, nullptr, true);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 2 is opened in the child, so the test's own standard error is untouched.
  posix_spawn_file_actions_addopen(&actions, 2, stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  try {
    pid_ = spawn(argv, env, &actions, true);
  } catch (...) {
    posix_spawn_file_actions_destroy(&actions);
    throw;
  }
  posix_spawn_file_actions_destroy(&actions);
}

int ChildProcess::stop() {
  // A second call finds -1 and does nothing, so the destructor may follow an explicit stop().
  if (pid_ < 0) return -1;
  ::kill(-pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  ::kill(-pid_, SIGKILL);
  // Once reaped, the number may be given to another process, so it is forgotten here.
  pid_ = -1;
  return exitStatus(status);
}

ChildProcess::~ChildProcess() { stop(); }

RunResult runProgram(const std::vector<std::string>& argv,
                     const std::map<std::string, std::string>& env) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  // Standard error goes to a file, read once the program has ended, so that
  // neither stream can fill up while the other is read.
  std::string errPath = (std::filesystem::temp_directory_path() / "quorlin-stderr-XXXXXX").string();
  // mkstemp replaces the XXXXXX inside errPath, so from here on errPath names the real file.
  const int errFd = ::mkstemp(errPath.data());
  if (errFd < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw std::runtime_error("mkstemp failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child gets the pipe as 1 and the file as 2; only then are the original descriptors closed,
  // since the duplicates are made from them.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  posix_spawn_file_actions_addclose(&actions, errFd);
  pid_t pid = -1;
  try {
    pid = spawn(argv, env, &actions);
  } catch (...) {
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    ::close(fds[1]);
    ::close(errFd);
    ::unlink(errPath.c_str());
    throw;
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  RunResult r;
  char buf[4096];
  // Ends when the last write end is closed, which is why the parent closed its own copy first.
  // Reading comes before waitpid: a program with more output than the pipe holds would otherwise
  // block, and the wait would not end.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = exitStatus(status);
  ::lseek(errFd, 0, SEEK_SET);
  // The child wrote through a duplicate that shares this descriptor's offset, so without the seek
  // back to 0 the read would start at the end and find nothing.
  for (ssize_t n; (n = ::read(errFd, buf, sizeof buf)) > 0;) r.err.append(buf, static_cast<std::size_t>(n));
  ::close(errFd);
  ::unlink(errPath.c_str());
  std::fputs(r.err.c_str(), stderr);
  return r;
}

ProgramFolder::ProgramFolder(Backend backend) {
  queuedb::createQueueDatabases(dir_.path(), true);
  std::filesystem::create_directory(reportDir());
  // Built last, once the databases it is to open have been made; the optional member allows that
  // delay.
  queue_.emplace(backend, dir_.path());
}

std::unique_ptr<ChildProcess> startTestServer(const ProgramFolder& folder, const StandInWork& work) {
  // The arguments are positional: folder, report folder, milliseconds per report, gate file. The
  // gate is passed even when it is empty.
  return std::make_unique<ChildProcess>(std::vector<std::string>{TAMSEK_TEST_SERVER, folder.folder(),
                                                                 folder.reportDir(), std::to_string(work.workMs),
                                                                 work.gate});
}

std::unique_ptr<ChildProcess> startReportsServer(const ProgramFolder& folder, const std::string& configHome,
                                                 const std::string& stderrFile) {
  const std::string copy = folder.folder() + "/Reports";
  // With skip_existing a second start on the same folder keeps the copy already there instead of
  // throwing.
  std::filesystem::copy_file(QUORLIN_REPORTS_PROGRAM, copy, std::filesystem::copy_options::skip_existing);
  // The per-user stores (printers, registry) stay inside the test's folders.
  const std::map<std::string, std::string> env = {
      {"QT_QPA_PLATFORM", "offscreen"},
      {"QUORLIN_CONFIG_HOME", configHome.empty() ? folder.folder() + "/config" : configHome}};
  // REPORTS.DAT with the test's report folder, the way the setup tool writes it.
  RunResult setup = runProgram({QUORLIN_TOOL, "setup", folder.folder(), "--force", "--report-dir",
                                folder.reportDir()},
                               env);
  if (setup.status != 0) throw std::runtime_error("quorlin setup failed");
  // The server gets the same environment as the setup run, so both use one configuration home.
  return std::make_unique<ChildProcess>(std::vector<std::string>{copy}, env, stderrFile);
}

int freeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then reads the choice back in network byte order.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("no free port");
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Only a refused connection is retried, every 50 ms until the deadline. Once connected, a failed
// write returns "" at once, and the reading is not bounded by `seconds`.
std::string httpGet(int port, const std::string& path, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    // Asking for HTTP/1.0 with Connection: close makes the server's closing of the connection the
    // end of the response, so no length has to be parsed.
    const std::string request =
        "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
      ::close(fd);
      return "";
    }
    std::string response;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) response.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return response;
  }
  return "";
}

}  // namespace quorlin::testing
