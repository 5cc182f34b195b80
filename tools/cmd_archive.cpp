// quorlin archive: archives a program folder's own queue, whichever kind
// [queue] url names, then trims the archive and gives the files' free pages
// back. The nightly timer runs it.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>

#include "client/ctamsek.h"
#include "config/config.h"
#include "pgsql/pgsql.h"
#include "queuedb/housekeeping.h"
#include "queuedb/queue_request.h"
#include "tools/command.h"

namespace quorlin::tools {
namespace {

constexpr const char* kUsage = "quorlin archive [--folder DIR]";

std::string plural(std::int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string userName(uid_t uid) {
  // getpwuid gives null for an id without a passwd entry, as can happen in a container; the number
  // is shown then.
  const passwd* user = ::getpwuid(uid);
  return user ? std::string(user->pw_name) : std::to_string(uid);
}

std::string ownerOf(const struct stat& st) {
  const group* grp = ::getgrgid(st.st_gid);
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits. That is
  // at most four octal digits, so a mode such as 0640 fits the buffer with its terminator.
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return userName(st.st_uid) + ":" + (grp ? std::string(grp->gr_name) : std::to_string(st.st_gid)) + " " + mode;
}

// The queue's files that this user may not write, each with its owner and
// mode: why a queue file "cannot be opened" is most often one of them, a
// -wal or -shm file another user made.
std::string unwritableFiles(const std::string& queuePath) {
  std::string found;
  for (const std::string& db : {queuePath, queuedb::archivePathFor(queuePath)})
    for (const char* suffix : {"", "-wal", "-shm"}) {
      // The empty suffix stands for the database file itself.
      const std::string path = db + suffix;
      struct stat st {};
      // A file that does not exist is no obstacle, since SQLite's -wal and -shm files come and go.
      // One that can be read but not written is listed.
      if (::stat(path.c_str(), &st) != 0 || ::access(path.c_str(), R_OK | W_OK) == 0) continue;
      found += (found.empty() ? "" : ", ") + path + " (" + ownerOf(st) + ")";
    }
  return found;
}

// Runs one step of the housekeeping; its failure says which step failed.
template <class Step>
auto step(const std::string& what, Step&& body) -> decltype(body()) {
  // The return type follows the body's, so one wrapper serves both the trimming, which gives a
  // count, and the page step, which gives a FreedPages.
  try {
    return body();
  } catch (const std::exception& e) {
    throw std::runtime_error("archive: " + what + " failed: " + e.what());
  }
}

void tellFreedPages(const std::string& path, std::string_view role, std::string_view emptyTable) {
  const queuedb::FreedPages f =
      step("giving back the free pages of " + path, [&] { return queuedb::giveBackFreePages(path, role, emptyTable); });
  // Being held back is told before the page count is looked at. With nothing held back and no
  // pages freed, nothing is printed. The size is rounded up to whole KB, so 4608 bytes show as 5
  // KB.
  if (f.heldBack)
    std::cout << "kept the free pages of " << path << ": it was made before files gave them back, and is rebuilt "
              << "to do so once " << emptyTable << " is empty after an archiving\n";
  else if (f.pages > 0)
    std::cout << "gave back " << plural(f.pages, "free page", "free pages") << " (" << (f.bytes + 1023) / 1024
              << " KB) of " << path << (f.rebuilt ? ", rebuilt once to give them back from now on" : "") << "\n";
}

int run(const std::vector<std::string>& given) {
  // A copy, because takeProgramFolder removes what it uses from the list; whatever is left over is
  // an argument this command does not know.
  std::vector<std::string> args = given;
  const std::string folder = takeProgramFolder(args);
  if (!args.empty())
    throw UsageError("archive: unexpected argument '" + args[0] + "'");
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw std::runtime_error("archive: there is no program folder '" + folder + "'");
  // Ordinary configuration problems are only told on stderr and the run goes on; mustNotStart
  // alone ends it, with the settings exit code instead of an exception.
  const config::Config config = config::loadConfig(folder);
  for (const std::string& problem : config.problems) std::cerr << "quorlin: archive: " << problem << "\n";
  // A [queue] mistake could have it archive another queue than the one meant.
  if (config.mustNotStart) {
    std::cerr << "quorlin: archive: " << config::startRefusal(folder) << "\n";
    return config::kExitSettings;
  }
  const std::string queue = queuedb::queueLocation(folder, config.queue.url);
  const bool pg = pgsql::isUri(queue);
  // For messages only: the redacted form keeps a password in the URI off the terminal and out of
  // the timer's log. The calls that do the work get the full `queue`.
  const std::string shown = pg ? pgsql::redactedUri(queue) : queue;
  if (!pg && ::stat(queue.c_str(), &st) != 0)
    throw std::runtime_error("archive: the queue file " + queue + " does not exist (" +
                             (config.queue.url.empty() ? "quorlin setup " + folder + " makes it"
                                                       : "[queue] url of " + folder + "/quorlin.conf names it") +
                             ")");

  client::CTamsek tamsek;
  std::int64_t moved = 0;
  // Any result but 1 is a failure, and `moved` may be above 0 even then, so the message tells how
  // much was done before it stopped: "gave up after moving 3 requests: ...".
  if (tamsek.ArchiveQueue(queue, moved) != 1) {
    std::string why = "archive: archiving " + shown + " gave up";
    if (moved > 0) why += " after moving " + plural(moved, "request", "requests");
    why += ": " + tamsek.ArchiveFailure();
    if (!pg)
      if (const std::string files = unwritableFiles(queue); !files.empty())
        why += " (this program's user " + userName(::geteuid()) + " may not write " + files + ")";
    // Throwing here also skips the trimming and the page step, so those run only after a complete
    // archiving.
    throw std::runtime_error(why);
  }
  // In PostgreSQL the archive is a table reached through the same URI; for a file queue it is a
  // second file with its own path.
  const std::string archive = pg ? shown + " (" + std::string(queuedb::kArchiveTable) + ")"
                                 : queuedb::archivePathFor(queue);
  std::cout << "archived " << plural(moved, "completed request", "completed requests") << " of " << shown << " into "
            << archive << "\n";

  // With keep_days at 0 or below nothing is trimmed and archived requests stay for good.
  if (config.archive.keepDays > 0) {
    const std::string age = "older than " + plural(config.archive.keepDays, "day", "days") + " ([archive] keep_days)";
    // trimArchive takes the queue's location, not the archive's; `archive` is only the name shown.
    const std::int64_t trimmed = step("removing the archived requests " + age + " from " + archive,
                                      [&] { return queuedb::trimArchive(queue, config.archive.keepDays); });
    std::cout << "removed " << plural(trimmed, "archived request", "archived requests") << " " << age << " from "
              << archive << "\n";
  }
  // A PostgreSQL database reuses its free space by itself (autovacuum).
  if (!pg) {
    // This comes last because the moving and the trimming are what leave pages free. The queue
    // names the table that must be empty before a rebuild; the archive names none.
    tellFreedPages(queue, queuedb::kQueueRole, queuedb::kQueueTable);
    tellFreedPages(archive, queuedb::kArchiveRole, {});
  }
  return 0;
}

// Constructing this object at program start is what registers the command with `run` as its
// handler.
const Registration archiveCommand({
    "archive",
    std::string("  ") + kUsage +
        "\n"
        "      move the completed requests of DIR's queue ([queue] url of DIR/quorlin.conf,\n"
        "      else DIR/Reportqueue.mdb) into its archive, remove archived requests older\n"
        "      than [archive] keep_days, and give the queue files' free pages back (DIR: the\n"
        "      folder of this program); one line for each thing done, exit 1 with the\n"
        "      reason on stderr when any of it fails",
    run});

}  // namespace
}  // namespace quorlin::tools
