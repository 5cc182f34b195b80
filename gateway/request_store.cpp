#include "gateway/request_store.h"

#include <fcntl.h>
#include <unistd.h>

#include "client/ctamsek.h"
#include "platform/random.h"

namespace quorlin::gateway {
namespace {

// Run: the run of the gateway that queued the request. Files of an earlier
// version keep a FileDevice column that is no longer written
// (report_file_record.h says why).
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS gateway_requests ("
    " TokenSha256 TEXT PRIMARY KEY, Sequence INTEGER NOT NULL, Client TEXT NOT NULL,"
    " DatabaseName TEXT NOT NULL, Report TEXT NOT NULL, Format TEXT NOT NULL, Submitted REAL NOT NULL,"
    " Status INTEGER NOT NULL DEFAULT 0, ReportFile TEXT, Error TEXT,"
    " FileSize INTEGER, FileMtimeNs INTEGER, FileInode INTEGER, Completed REAL, Run TEXT, CallbackUrl TEXT);"
    // Callbacks still to be delivered: Body is the request's outcome as sent,
    // LastTry the wall-clock second of the last try (of the completion before
    // the first); the next is due by the pause of the settings in force.
    "CREATE TABLE IF NOT EXISTS gateway_callbacks ("
    " Id INTEGER PRIMARY KEY, Url TEXT NOT NULL, Client TEXT NOT NULL, Body TEXT NOT NULL,"
    " Attempts INTEGER NOT NULL DEFAULT 0, LastTry REAL NOT NULL);"
    "CREATE INDEX IF NOT EXISTS gateway_waiting ON gateway_requests (Submitted) WHERE Status=0;"
    "CREATE INDEX IF NOT EXISTS gateway_sequence ON gateway_requests (Sequence);"
    "CREATE INDEX IF NOT EXISTS gateway_client ON gateway_requests (Client, Sequence);";

// A file's identity only of a request of this version, which notes it only
// when it was timely (see the header): a gateway of an earlier version noted
// whatever it found at its first look, after a restart too.
constexpr const char* kColumns =
    "SELECT TokenSha256, Sequence, Client, DatabaseName, Report, Format, Submitted, Status, ReportFile, Error, "
    "iif(Run IS NULL, NULL, FileSize), FileMtimeNs, FileInode, Completed, CallbackUrl FROM gateway_requests ";

sqlite::Database openStore(const std::string& folder) {
  const std::string path = folder + "/" + kStoreFileName;
  // Made by this process with no access for others before SQLite opens it;
  // SQLite gives its journal files the same mode. A new file is made one
  // that gives its free pages back (OpenMode::Create).
  const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  sqlite::Database db(path, fd >= 0 ? sqlite::OpenMode::Create : sqlite::OpenMode::ReadWrite);
  // The write-ahead log is cut back to 1 MB after each checkpoint, rather
  // than staying as large as the busiest moment made it.
  db.exec("PRAGMA journal_size_limit=1048576");
  sqlite::WriteTransaction tx(db);
  // A table of an earlier version: its requests carry no run, so none of
  // them is taken as seen completing by the gateway that queued it.
  const bool older = [&] {
    auto table = db.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name='gateway_requests'");
    auto run = db.prepare("SELECT 1 FROM pragma_table_info('gateway_requests') WHERE name='Run'");
    return table.step() && !run.step();
  }();
  if (older) db.exec("ALTER TABLE gateway_requests ADD COLUMN Run TEXT");
  const bool noCallbacks = [&] {
    auto table = db.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name='gateway_requests'");
    auto column = db.prepare("SELECT 1 FROM pragma_table_info('gateway_requests') WHERE name='CallbackUrl'");
    return table.step() && !column.step();
  }();
  if (noCallbacks) db.exec("ALTER TABLE gateway_requests ADD COLUMN CallbackUrl TEXT");
  db.exec(kSchema);
  tx.commit();
  return db;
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
  if (!st.isNull(10) && !st.isNull(11) && !st.isNull(12)) r.file = queuedb::FileIdentity{st.int64(10), st.int64(11), st.int64(12)};
  if (!st.isNull(13)) r.completed = st.real(13);
  r.callbackUrl = st.optionalText(14);
  return r;
}

// A name the server gives its files: bare, never a way out of the folder.
bool isBareName(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

}  // namespace

RequestStore::RequestStore(const std::string& folder) : db_(openStore(folder)), run_(platform::randomHex(16)) {}

void RequestStore::add(const GatewayRequest& r) {
  std::lock_guard lock(mutex_);
  auto st = db_.prepare(
      "INSERT INTO gateway_requests (TokenSha256, Sequence, Client, DatabaseName, Report, Format, Submitted, Run, CallbackUrl) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  st.bind(1, r.tokenSha256).bind(2, static_cast<std::int64_t>(r.sequence)).bind(3, r.client).bind(4, r.database);
  st.bind(5, r.report).bind(6, r.format).bind(7, r.submitted).bind(8, run_).bind(9, r.callbackUrl);
  sqlite::WriteTransaction tx(db_);
  st.step();
  tx.commit();
}

std::optional<GatewayRequest> RequestStore::find(const std::string& tokenSha256) {
  std::lock_guard lock(mutex_);
  auto st = db_.prepare(std::string(kColumns) + "WHERE TokenSha256=?1");
  st.bind(1, tokenSha256);
  if (!st.step()) return std::nullopt;
  return readRow(st);
}

std::optional<GatewayRequest> RequestStore::findBySequence(std::int32_t sequence, const std::string& client) {
  std::lock_guard lock(mutex_);
  auto st = db_.prepare(std::string(kColumns) +
                        "WHERE Sequence=?1 AND (?2 = '' OR Client=?2) ORDER BY Submitted DESC LIMIT 1");
  st.bind(1, static_cast<std::int64_t>(sequence)).bind(2, client);
  if (!st.step()) return std::nullopt;
  return readRow(st);
}

std::vector<GatewayRequest> RequestStore::newestOf(const std::string& client, int count) {
  std::lock_guard lock(mutex_);
  auto st = db_.prepare(std::string(kColumns) + "WHERE Client=?1 ORDER BY Sequence DESC LIMIT ?2");
  st.bind(1, client).bind(2, count);
  std::vector<GatewayRequest> rows;
  while (st.step()) rows.push_back(readRow(st));
  return rows;
}

std::vector<GatewayRequest> RequestStore::waiting() {
  std::lock_guard lock(mutex_);
  auto st = db_.prepare(std::string(kColumns) + "WHERE Status=0 ORDER BY Submitted");
  std::vector<GatewayRequest> rows;
  while (st.step()) rows.push_back(readRow(st));
  return rows;
}

std::pair<GatewayRequest, bool> RequestStore::complete(const std::string& tokenSha256, const std::string& outcome,
                                                       const std::string& reportFolder, double now) {
  const bool failed = outcome.rfind(client::kReportErrorPrefix, 0) == 0;
  // Noted at once: the sooner, the less a recycled name can slip in between.
  std::optional<queuedb::FileIdentity> file;
  if (!failed && isBareName(outcome)) file = queuedb::identifyFile(reportFolder + "/" + outcome);
  std::lock_guard lock(mutex_);
  // The identity only for a request of this run (see the header).
  auto update = db_.prepare(
      "UPDATE gateway_requests SET Status=?2, ReportFile=?3, Error=?4, FileSize=iif(Run IS ?9, ?5, NULL),"
      " FileMtimeNs=iif(Run IS ?9, ?6, NULL), FileInode=iif(Run IS ?9, ?7, NULL), Completed=?8"
      " WHERE TokenSha256=?1 AND Status=0");
  update.bind(1, tokenSha256).bind(2, static_cast<int>(failed ? RequestStatus::Failed : RequestStatus::Done));
  if (failed) update.bindNull(3).bind(4, outcome);
  else update.bind(3, outcome).bindNull(4);
  if (file) update.bind(5, file->size).bind(6, file->mtimeNs).bind(7, file->inode);
  else update.bindNull(5).bindNull(6).bindNull(7);
  update.bind(8, now).bind(9, run_);
  bool completedNow = false;
  {
    sqlite::WriteTransaction tx(db_);
    update.step();
    completedNow = db_.changes() == 1;
    tx.commit();
  }
  auto st = db_.prepare(std::string(kColumns) + "WHERE TokenSha256=?1");
  st.bind(1, tokenSha256);
  if (!st.step()) throw sqlite::DbError("The gateway's record of a request is gone.", 0);
  return {readRow(st), completedNow};
}

std::vector<GatewayRequest> RequestStore::completedBefore(double before, int count) {
  std::lock_guard lock(mutex_);
  auto st = db_.prepare(std::string(kColumns) +
                        "WHERE Status<>0 AND coalesce(Completed, Submitted) < ?1 ORDER BY coalesce(Completed, Submitted)"
                        " LIMIT ?2");
  st.bind(1, before).bind(2, count);
  std::vector<GatewayRequest> rows;
  while (st.step()) rows.push_back(readRow(st));
  return rows;
}

void RequestStore::remove(const std::vector<std::string>& tokenSha256s) {
  std::lock_guard lock(mutex_);
  auto st = db_.prepare("DELETE FROM gateway_requests WHERE TokenSha256=?1");
  sqlite::WriteTransaction tx(db_);
  for (const std::string& token : tokenSha256s) {
    st.reset();
    st.bind(1, token);
    st.step();
  }
  tx.commit();
}

void RequestStore::addCallback(const PendingCallback& c) {
  std::lock_guard lock(mutex_);
  auto st = db_.prepare("INSERT INTO gateway_callbacks (Url, Client, Body, Attempts, LastTry) VALUES (?1, ?2, ?3, ?4, ?5)");
  st.bind(1, c.url).bind(2, c.client).bind(3, c.body).bind(4, c.attempts).bind(5, c.lastTry);
  sqlite::WriteTransaction tx(db_);
  st.step();
  tx.commit();
}

std::vector<PendingCallback> RequestStore::pendingCallbacks() {
  std::lock_guard lock(mutex_);
  auto st = db_.prepare("SELECT Id, Url, Client, Body, Attempts, LastTry FROM gateway_callbacks ORDER BY Id");
  std::vector<PendingCallback> rows;
  while (st.step())
    rows.push_back({st.int64(0), st.text(1), st.text(2), st.text(3), static_cast<int>(st.int64(4)), st.real(5)});
  return rows;
}

void RequestStore::retryCallback(std::int64_t id, int attempts, double lastTry) {
  std::lock_guard lock(mutex_);
  auto st = db_.prepare("UPDATE gateway_callbacks SET Attempts=?2, LastTry=?3 WHERE Id=?1");
  st.bind(1, id).bind(2, attempts).bind(3, lastTry);
  sqlite::WriteTransaction tx(db_);
  st.step();
  tx.commit();
}

void RequestStore::removeCallback(std::int64_t id) {
  std::lock_guard lock(mutex_);
  auto st = db_.prepare("DELETE FROM gateway_callbacks WHERE Id=?1");
  st.bind(1, id);
  sqlite::WriteTransaction tx(db_);
  st.step();
  tx.commit();
}

}  // namespace quorlin::gateway
