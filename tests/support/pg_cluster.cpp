/*
 * Runs a throwaway PostgreSQL server by calling its own command-line tools through the shell. The
 * constructor finds the newest installation, makes a temporary folder, runs initdb and starts the
 * server; the destructor stops it and deletes the folder. Every tool goes through run(), which
 * switches to the postgres user when the tests are root, and then shell(), which turns a non-zero
 * exit into an exception carrying the output.
 */
#include "tests/support/pg_cluster.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace quorlin::testing {
namespace {

constexpr int kPort = 5432;  // only names the socket file inside our folder

// The newest server installed under /usr/lib/postgresql/N/bin.
std::string serverBinFolder() {
  std::string best;
  int bestVersion = -1;
  // With the error code a missing folder yields no entries instead of throwing, so the message
  // below is what the caller sees.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
    const auto bin = entry.path() / "bin";
    if (!std::filesystem::exists(bin / "initdb") || !std::filesystem::exists(bin / "pg_ctl"))
      continue;
    // Compared as numbers, so 16 beats 9; as texts, "9" would win.
    const int version = std::atoi(entry.path().filename().c_str());
    if (version > bestVersion) bestVersion = version, best = bin.string();
  }
  if (best.empty())
    throw std::runtime_error(
        "PostgreSQL's server is not installed (no /usr/lib/postgresql/N/bin/initdb): run "
        "scripts/install-deps --test");
  return best;
}

// Runs a shell command, returning its output; throws with it on failure.
std::string shell(const std::string& command) {
  std::unique_ptr<FILE, decltype(&pclose)> pipe(popen((command + " 2>&1").c_str(), "r"), &pclose);
  if (!pipe) throw std::runtime_error("cannot run: " + command);
  std::string output;
  std::array<char, 4096> buffer{};
  while (std::size_t n = fread(buffer.data(), 1, buffer.size(), pipe.get()))
    output.append(buffer.data(), n);
  // release() gives up the guard's ownership, so the pipe is closed once and its status can be
  // read here.
  const int status = pclose(pipe.release());
  if (status != 0)
    throw std::runtime_error("failed (" + std::to_string(WEXITSTATUS(status)) + "): " + command +
                             "\n" + output);
  return output;
}

}  // namespace

PgCluster::PgCluster() : bin_(serverBinFolder()), asPostgresUser_(geteuid() == 0) {
  // mkdtemp overwrites the X's in place with a unique ending.
  std::string pattern = (std::filesystem::temp_directory_path() / "quorlin-pg-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  folder_ = pattern;
  if (asPostgresUser_) {
    const passwd* user = getpwnam("postgres");
    if (!user) throw std::runtime_error("running as root but there is no user 'postgres'");
    // initdb refuses to run as root, and the new folder is open to its owner alone.
    if (chown(folder_.c_str(), user->pw_uid, user->pw_gid) != 0)
      throw std::runtime_error("cannot give " + folder_ + " to the postgres user");
  }
  // No fsync: the tests' cluster is thrown away; a killed server process
  // still keeps everything the OS has.
  run("initdb", "-D " + folder_ + "/data -U postgres -A trust -E UTF8 --locale=C.UTF-8 --no-sync");
  start();
}

// No TCP address is listened on, so the fixed port cannot clash with another server. With -w the
// call returns once the server is ready, or fails after 60 seconds.
void PgCluster::start() {
  run("pg_ctl",
      "-D " + folder_ + "/data -l " + folder_ + "/server.log -w -t 60 -o \"-c listen_addresses='' "
      "-c unix_socket_directories=" + folder_ + " -p " + std::to_string(kPort) +
      " -c fsync=off -c max_connections=300\" start");
}

void PgCluster::stop() { run("pg_ctl", "-D " + folder_ + "/data -m fast -w -t 60 stop"); }

// Stopping fails when stop() has already run; the error is swallowed, as none may leave a
// destructor, and the folder is still removed.
PgCluster::~PgCluster() {
  try {
    run("pg_ctl", "-D " + folder_ + "/data -m immediate -w stop");
  } catch (...) {
  }
  std::error_code ec;
  std::filesystem::remove_all(folder_, ec);
}

PgCluster& PgCluster::shared() {
  static PgCluster cluster;
  return cluster;
}

// The shell sees `arguments` as they are, so callers quote them. The postgres user may not be able
// to enter the current folder, hence the cd.
std::string PgCluster::run(const std::string& tool, const std::string& arguments) const {
  const std::string command = bin_ + "/" + tool + " " + arguments;
  return shell(asPostgresUser_ ? "cd / && runuser -u postgres -- " + command : command);
}

// libpq takes a host that begins with a slash as the folder of the socket.
std::string PgCluster::uri(const std::string& db, const std::string& user) const {
  return "postgresql:///" + db + "?host=" + folder_ + "&port=" + std::to_string(kPort) +
         "&user=" + user;
}

std::string PgCluster::createDatabase(const std::string& name) {
  const std::string db = name.empty() ? freshName("test") : name;
  psql("postgres", "CREATE DATABASE \"" + db + "\"");
  return uri(db);
}

// One counter serves all prefixes: "test" and then "role" give test1 and role2.
std::string PgCluster::freshName(const std::string& prefix) { return prefix + std::to_string(++names_); }

void PgCluster::psql(const std::string& db, const std::string& sql) const {
  // The SQL goes through a file, so no quoting of the shell is involved.
  const std::string file = folder_ + "/statement-" + std::to_string(getpid()) + ".sql";
  {
    // The block ends before psql runs, so the text is flushed and the file closed by then.
    std::unique_ptr<FILE, decltype(&fclose)> out(fopen(file.c_str(), "w"), &fclose);
    if (!out) throw std::runtime_error("cannot write " + file);
    fwrite(sql.data(), 1, sql.size(), out.get());
  }
  // Root wrote the file, but psql reads it as the postgres user.
  if (asPostgresUser_) chmod(file.c_str(), 0644);
  // Without ON_ERROR_STOP psql would carry on after a failed statement and exit with 0, and run()
  // would not throw.
  run("psql", "-X -q -v ON_ERROR_STOP=1 -h " + folder_ + " -p " + std::to_string(kPort) +
                  " -U postgres -d '" + db + "' -f " + file);
  std::filesystem::remove(file);
}


void PgCluster::restart() {
  // With its log file named, the new server does not keep this call's
  // output pipe open (a read of it would never end).
  run("pg_ctl", "-D " + folder_ + "/data -l " + folder_ + "/server.log -m fast -w -t 60 restart");
}

}  // namespace quorlin::testing
