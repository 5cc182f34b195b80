/*
 * Keeps one SQLite row for each request, keyed by its token's hash. add() inserts it as waiting,
 * and complete() moves it to done or failed once, guarded by the Status=0 condition of its UPDATE.
 * find(), waiting() and complete() read rows through the same column list and readRow(). The
 * methods of the store share one connection and hold the mutex while they use it.
 */
#include "gateway/request_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "client/ctamsek.h"

namespace quorlin::gateway {
namespace {

// The default Status 0 must stay equal to RequestStatus::Waiting. The partial index holds waiting
// rows only, so finished requests do not make it grow.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS gateway_requests ("
    " TokenSha256 TEXT PRIMARY KEY, Sequence INTEGER NOT NULL, Client TEXT NOT NULL,"
    " DatabaseName TEXT NOT NULL, Report TEXT NOT NULL, Format TEXT NOT NULL, Submitted REAL NOT NULL,"
    " Status INTEGER NOT NULL DEFAULT 0, ReportFile TEXT, Error TEXT,"
    " FileSize INTEGER, FileMtimeNs INTEGER, FileInode INTEGER, FileDevice INTEGER, Completed REAL);"
    "CREATE INDEX IF NOT EXISTS gateway_waiting ON gateway_requests (Submitted) WHERE Status=0;";

// readRow() reads these by position, so a change of order or number here needs the same change
// there.
constexpr const char* kColumns =
    "TokenSha256, Sequence, Client, DatabaseName, Report, Format, Submitted, Status, ReportFile, Error, "
    "FileSize, FileMtimeNs, FileInode, FileDevice, Completed";

sqlite::Database openStore(const std::string& folder) {
  const std::string path = folder + "/" + kStoreFileName;
  // Made by this process with no access for others before SQLite opens it;
  // SQLite gives its journal files the same mode.
  const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  // O_EXCL makes the open fail when the file is already there, which is the usual case after the
  // first start; SQLite then opens the existing file.
  if (fd >= 0) ::close(fd);
  sqlite::Database db(path);
  db.exec(kSchema);
  return db;
}

std::optional<FileIdentity> identity(const struct stat& st) {
  // Folders, devices and symbolic links seen through lstat have no identity.
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  // The time is held as one number of nanoseconds: 5 s and 7 ns give 5000000007.
  return FileIdentity{static_cast<std::int64_t>(st.st_size),
                      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                      static_cast<std::int64_t>(st.st_ino), static_cast<std::int64_t>(st.st_dev)};
}

GatewayRequest readRow(const sqlite::Statement& st) {
  GatewayRequest r;
  r.tokenSha256 = st.text(0);
  r.sequence = static_cast<std::int32_t>(st.int64(1));
  r.client = st.text(2);
  r.database = st.text(3);
  r.report = st.text(4);
  r.format = st.text(5);
  r.submitted = st.real(6);
  r.status = static_cast<RequestStatus>(st.int64(7));
  r.reportFile = st.optionalText(8);
  r.error = st.optionalText(9);
  // FileSize speaks for all four columns, since complete() sets them together or leaves them all
  // NULL.
  if (!st.isNull(10)) r.file = FileIdentity{st.int64(10), st.int64(11), st.int64(12), st.int64(13)};
  if (!st.isNull(14)) r.completed = st.real(14);
  return r;
}

// A name the server gives its files: bare, never a way out of the folder.
bool isBareName(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

}  // namespace

std::optional<FileIdentity> identifyFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return identity(st);
}

// Describes the file actually open, even if its name has since been given to another one.
std::optional<FileIdentity> identifyFile(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return identity(st);
}

RequestStore::RequestStore(const std::string& folder) : db_(openStore(folder)) {}

void RequestStore::add(const GatewayRequest& r) {
  std::lock_guard lock(mutex_);
  // Status and the outcome columns are left out and take their defaults. A token hash already
  // stored violates the primary key.
  auto st = db_.prepare(
      "INSERT INTO gateway_requests (TokenSha256, Sequence, Client, DatabaseName, Report, Format, Submitted) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  st.bind(1, r.tokenSha256).bind(2, static_cast<std::int64_t>(r.sequence)).bind(3, r.client).bind(4, r.database);
  st.bind(5, r.report).bind(6, r.format).bind(7, r.submitted);
  sqlite::WriteTransaction tx(db_);
  st.step();
  tx.commit();
}

std::optional<GatewayRequest> RequestStore::find(const std::string& tokenSha256) {
  std::lock_guard lock(mutex_);
  auto st = db_.prepare(std::string("SELECT ") + kColumns + " FROM gateway_requests WHERE TokenSha256=?1");
  st.bind(1, tokenSha256);
  if (!st.step()) return std::nullopt;
  return readRow(st);
}

std::vector<GatewayRequest> RequestStore::waiting() {
  std::lock_guard lock(mutex_);
  auto st = db_.prepare(std::string("SELECT ") + kColumns + " FROM gateway_requests WHERE Status=0 ORDER BY Submitted");
  std::vector<GatewayRequest> rows;
  while (st.step()) rows.push_back(readRow(st));
  return rows;
}

std::pair<GatewayRequest, bool> RequestStore::complete(const std::string& tokenSha256, const std::string& outcome,
                                                       const std::string& reportFolder, double now) {
  // rfind from position 0 matches at the start only, so the prefix further inside a name does not
  // count as a failure.
  const bool failed = outcome.rfind(client::kReportErrorPrefix, 0) == 0;
  // Noted at once: the sooner, the less a recycled name can slip in between.
  std::optional<FileIdentity> file;
  // The disk is read before the mutex is taken, so a slow folder does not hold up other callers. A
  // missing file or a name with a path in it still completes the request, but without an identity.
  if (!failed && isBareName(outcome)) file = identifyFile(reportFolder + "/" + outcome);
  std::lock_guard lock(mutex_);
  auto update = db_.prepare(
      "UPDATE gateway_requests SET Status=?2, ReportFile=?3, Error=?4, FileSize=?5, FileMtimeNs=?6, "
      "FileInode=?7, FileDevice=?8, Completed=?9 WHERE TokenSha256=?1 AND Status=0");
  update.bind(1, tokenSha256).bind(2, static_cast<int>(failed ? RequestStatus::Failed : RequestStatus::Done));
  if (failed) update.bindNull(3).bind(4, outcome);
  else update.bind(3, outcome).bindNull(4);
  if (file) update.bind(5, file->size).bind(6, file->mtimeNs).bind(7, file->inode).bind(8, file->device);
  else update.bindNull(5).bindNull(6).bindNull(7).bindNull(8);
  update.bind(9, now);
  bool completedNow = false;
  {
    sqlite::WriteTransaction tx(db_);
    update.step();
    // Read under the mutex and straight after the UPDATE, so it counts that statement's rows: 1
    // for the call that completed the request, 0 if it was completed before.
    completedNow = db_.changes() == 1;
    tx.commit();
  }
  // Reading the row back gives a late caller the outcome stored first, not the one it passed in.
  auto st = db_.prepare(std::string("SELECT ") + kColumns + " FROM gateway_requests WHERE TokenSha256=?1");
  st.bind(1, tokenSha256);
  if (!st.step()) throw sqlite::DbError("The gateway's record of a request is gone.", 0);
  return {readRow(st), completedNow};
}

}  // namespace quorlin::gateway
