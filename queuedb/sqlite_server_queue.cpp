// The server's queue on a SQLite file: claims in quorlin_request_claims,
// starts in quorlin_request_starts, the report files' notes in
// quorlin_report_files, all beside tblReportQueue.
#include "queuedb/sqlite_server_queue.h"

#include <chrono>

#include <sqlite3.h>

#include "queuedb/execution_log.h"
#include "queuedb/next_sequence.h"
#include "queuedb/queue_request.h"
#include "queuedb/report_file_record.h"
#include "queuedb/request_starts.h"
#include "queuedb/unsynced_commit.h"

namespace quorlin::queuedb {
namespace {

const std::string kClaims(kClaimsTable);
const std::string kFiles(kReportFilesTable);

// A lease end as stored: seconds since the epoch by `wall`. Only people
// (and servers of earlier versions) read it; no server of this version
// judges a lease by it.
double epochSeconds(std::chrono::system_clock::time_point wall) {
  return std::chrono::duration<double>(wall.time_since_epoch()).count();
}

bool hasColumn(sqlite::Database& db, const std::string& table, std::string_view column) {
  auto st = db.prepare("SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2 COLLATE NOCASE");
  st.bind(1, table).bind(2, column);
  return st.step();
}

// The columns of a claim's mark, in ClaimMark's order, of the claims table
// as `c` names it.
std::string markColumns(const std::string& c = kClaims) {
  // quote() turns a Sequence of whatever type into distinct text: the integer 7 reads as 7, the
  // text '7' keeps its quotes and a null reads as NULL. Marks can then be compared as strings.
  // markAt depends on this column order.
  return c + ".Holder, quote(" + c + ".Sequence), " + c + ".Renewals, " + c + ".LeaseUntil";
}

}  // namespace

std::string claimsTableSql() {
  // Sequence tells a claim of a row that another program replaced from a
  // claim of the row itself; OutputFile names the file its holder writes.
  return "CREATE TABLE IF NOT EXISTS " + kClaims +
         " (RequestRow INTEGER PRIMARY KEY, Sequence INTEGER, Holder TEXT NOT NULL, LeaseUntil REAL NOT NULL,"
         " ClaimedAt TEXT, OutputFile TEXT, Renewals INTEGER NOT NULL DEFAULT 0)";
}

// Times are seconds since the Unix epoch, like a lease end: julianday counts days and the epoch is
// day 2440587.5, so one day later gives 1 * 86400 = 86400. Sequence is stored with the rowid so
// that a reader can tell the time of this request from that of another that used the same row.
std::string queuedTimesSql() {
  return "CREATE TABLE IF NOT EXISTS quorlin_request_queued (RequestRow INTEGER PRIMARY KEY, Sequence INTEGER,"
         " QueuedAt REAL NOT NULL);"
         "CREATE TRIGGER IF NOT EXISTS quorlin_request_queued_insert AFTER INSERT ON tblReportQueue BEGIN"
         " INSERT OR REPLACE INTO quorlin_request_queued VALUES (NEW.rowid, NEW.Sequence,"
         " (julianday('now') - 2440587.5) * 86400.0); END;"
         "CREATE TRIGGER IF NOT EXISTS quorlin_request_queued_done AFTER UPDATE OF Complete ON tblReportQueue"
         " WHEN NEW.Complete <> 0 BEGIN DELETE FROM quorlin_request_queued WHERE RequestRow = NEW.rowid; END;"
         "CREATE TRIGGER IF NOT EXISTS quorlin_request_queued_delete AFTER DELETE ON tblReportQueue BEGIN"
         " DELETE FROM quorlin_request_queued WHERE RequestRow = OLD.rowid; END;";
}

SqliteServerQueue::SqliteServerQueue(const std::string& path, std::string holder, int leaseSeconds, bool wakeUps,
                                     env::Env& env)
    : db_(path, sqlite::OpenMode::ReadWrite, sqlite::Database::kDefaultBusyTimeoutMs, kQueueRole),
      holder_(std::move(holder)), leaseSeconds_(leaseSeconds), env_(env), watch_(db_, wakeUps) {
  // Once a run: a damaged file ends the run with an error that says so,
  // rather than serving what its broken index still shows.
  db_.checkIntact();
  // The tables are made in one transaction. The column check and the ALTER belong in it together,
  // so that another server starting at the same moment cannot add Renewals between the two.
  sqlite::WriteTransaction tx(db_);
  db_.exec(startsTableSql());
  db_.exec(claimsTableSql());
  // A table of an earlier version: its claims count as never renewed until
  // their holders renew them (LeaseUntil, which every version writes, is
  // part of the mark, so their renewals are seen all the same).
  if (!hasColumn(db_, kClaims, "Renewals"))
    db_.exec("ALTER TABLE " + kClaims + " ADD COLUMN Renewals INTEGER NOT NULL DEFAULT 0");
  db_.exec(queuedTimesSql());
  db_.exec(reportFilesTableSql());
  db_.exec(executionTablesSql());
  tx.commit();
}

SqliteServerQueue::~SqliteServerQueue() = default;

SqliteServerQueue::ClaimMark SqliteServerQueue::markAt(const sqlite::Statement& st, int first) {
  return {st.text(first), st.text(first + 1), st.int64(first + 2), st.real(first + 3)};
}

// With a lease of 60 s, a mark first seen at 100 is stored with since = 100 and has not lapsed. If
// a renewal shows at 150, since becomes 150, and the claim lapses at 210 when the mark is still
// the same (60 >= 60). The call itself starts the watch, so a claim nobody asks about does not age
// here.
bool SqliteServerQueue::lapsed(std::int64_t row, const ClaimMark& mark) {
  const auto now = env_.now();
  auto [at, added] = seen_.try_emplace(row, Seen{mark, now});
  if (!added && at->second.mark != mark) at->second = Seen{mark, now};
  return now - at->second.since >= std::chrono::seconds(leaseSeconds_);
}

// Lists the rows this server may try to claim, lowest rowid first. Rows it holds itself are among
// them, since the join leaves out its own claims. The list is a hint: claim checks again inside
// its transaction.
std::vector<std::int64_t> SqliteServerQueue::waitingRows() {
  // Seen before the read: a request queued from here on ends the next wait.
  watch_.markSeen();
  // IS, unlike =, also matches null with null, so a claim on a request without a number is still
  // found. A claim whose Sequence differs from the row's does not join, and the row counts as
  // unclaimed.
  auto st = db_.prepare("SELECT q.rowid, " + markColumns("c") + " FROM tblReportQueue q LEFT JOIN " + kClaims +
                        " c ON c.RequestRow = q.rowid AND c.Sequence IS q.Sequence AND c.Holder <> ?1"
                        " WHERE q.Complete=0 ORDER BY q.rowid");
  st.bind(1, holder_);
  std::vector<std::int64_t> rows;
  std::unordered_map<std::int64_t, Seen> stillClaimed;
  while (st.step()) {
    const std::int64_t row = st.int64(0);
    // A null Holder means that the join found no claim of another server.
    if (st.isNull(1) || holderIsGone(st.text(1))) {
      rows.push_back(row);
      continue;
    }
    // lapsed must run before the extract below, because it puts the row into seen_ if it was not
    // there yet.
    if (lapsed(row, markAt(st, 1))) rows.push_back(row);
    // A lapsed row stays watched as well. claim calls lapsed again, and without this entry it
    // would start a fresh watch and refuse the row for another whole lease.
    stillClaimed.insert(seen_.extract(row));
  }
  // Claims no longer there (completed, given back) are forgotten.
  seen_ = std::move(stillClaimed);
  return rows;
}

// Takes the row for this server, or returns nullopt when it is gone, complete, or held by another
// server whose lease still stands. Reading the request, judging the old claim and writing the new
// one share one transaction, so two servers cannot both win the same row.
std::optional<ClaimedRequest> SqliteServerQueue::claim(std::int64_t row, const Namer& name) {
  // The completion syncs the claim too (unsynced_commit.h).
  UnsyncedCommit unsynced(db_);
  sqlite::WriteTransaction tx(db_);
  ClaimedRequest r;
  r.row = row;
  {
    auto read = db_.prepare(
        "SELECT Sequence, DatabasePath, ReportName, QueryName, QueryText, ReportFormat, "
        "P1, P2, P3, P4, P5, P6, P7, P8, P9, P10 FROM tblReportQueue WHERE rowid=?1 AND Complete=0");
    read.bind(1, row);
    if (!read.step()) return std::nullopt;
    // SQLite types each value, not the column, so the kind is asked row by row. Numbers of starts
    // are kept for integer sequences alone; for the other kinds sequenceKind tells the caller that
    // r.sequence was not read.
    switch (read.type(0)) {
      case SQLITE_INTEGER: r.sequence = read.int64(0); break;
      case SQLITE_NULL: r.sequenceKind = SequenceKind::Null; break;
      default: r.sequenceKind = SequenceKind::Other; break;
    }
    r.DatabasePath = read.optionalText(1);
    r.ReportName = read.optionalText(2);
    r.QueryName = read.optionalText(3);
    r.QueryText = read.optionalText(4);
    r.ReportFormat = read.optionalText(5);
    // P1 is column 6 and P10 column 15 of the SELECT above; changing its column list shifts these.
    for (std::size_t i = 0; i < r.P.size(); ++i) r.P[i] = read.optionalText(static_cast<int>(6 + i));
  }
  bool ours = false;
  {
    auto held = db_.prepare("SELECT " + markColumns() + " FROM " + kClaims +
                            " WHERE RequestRow=?1 AND Sequence IS (SELECT Sequence FROM tblReportQueue WHERE rowid=?1)");
    held.bind(1, row);
    if (held.step()) {
      ours = held.text(0) == holder_;
      // The claim may have been made or renewed since waitingRows looked, so it is judged anew. A
      // claim of our own passes at once and is taken again.
      if (!ours && !holderIsGone(held.text(0)) && !lapsed(row, markAt(held, 0))) return std::nullopt;
    }
  }
  RequestStarts starts(db_);
  // A claim of this server already is the same start, not another.
  const bool counted = r.sequenceKind == SequenceKind::Integer && !ours;
  // A claim already ours has its start in the count: a count of 2 means 1 earlier start if ours,
  // otherwise 2. A count of 0 with a claim of ours would give -1, which the next line raises to 0.
  if (r.sequenceKind == SequenceKind::Integer) r.earlierStarts = starts.count(row, r.sequence) - (ours ? 1 : 0);
  if (r.earlierStarts < 0) r.earlierStarts = 0;
  // Called once the request and earlierStarts are filled in, so the name may depend on both. It
  // runs with the write transaction open, which keeps other writers waiting. An empty name is
  // stored as such and claimedOutputFiles passes over it.
  const std::string outputFile = name ? name(r) : "";
  // Renewals goes on from the claim replaced, so a claim taken again by
  // its own holder shows a new mark too.
  auto take = db_.prepare("INSERT OR REPLACE INTO " + kClaims +
                          " (RequestRow, Sequence, Holder, LeaseUntil, ClaimedAt, OutputFile, Renewals)"
                          " SELECT rowid, Sequence, ?2, ?3, ?4, ?5, coalesce((SELECT Renewals + 1 FROM " + kClaims +
                          " WHERE RequestRow=?1), 0) FROM tblReportQueue WHERE rowid=?1");
  // The SELECT copies Sequence straight from the queue row with its type, null included, so the IS
  // comparisons of later reads match it.
  take.bind(1, row).bind(2, holder_).bind(3, epochSeconds(env_.wallNow()) + leaseSeconds_).bind(4, localTimeStamp());
  take.bind(5, outputFile);
  take.step();
  // Recorded in the claim's own transaction, so a claim and its start are stored together or not
  // at all.
  if (counted) starts.recordStart(row, r.sequence);
  tx.commit();
  // The claim is ours from here on; the watch on its former holder is dropped only after the
  // commit has succeeded.
  seen_.erase(row);
  return r;
}

// False means the claim has passed to another server or was dropped, or the request is complete or
// deleted. Counting Renewals up changes the mark even when the wall clock was set back and
// LeaseUntil comes out the same as before.
bool SqliteServerQueue::renew(std::int64_t row) {
  UnsyncedCommit unsynced(db_);
  auto st = db_.prepare("UPDATE " + kClaims +
                        " SET LeaseUntil=?3, Renewals=Renewals + 1 WHERE RequestRow=?1 AND Holder=?2"
                        " AND EXISTS (SELECT 1 FROM tblReportQueue WHERE rowid=?1 AND Complete=0)");
  st.bind(1, row).bind(2, holder_).bind(3, epochSeconds(env_.wallNow()) + leaseSeconds_);
  st.step();
  return db_.changes() == 1;
}

// Looks at the holder, not at the lease end: a server that renewed late still holds its claim
// until another has replaced it.
bool SqliteServerQueue::holds(std::int64_t row) {
  auto st = db_.prepare("SELECT 1 FROM " + kClaims + " WHERE RequestRow=?1 AND Holder=?2");
  st.bind(1, row).bind(2, holder_);
  return st.step();
}

void SqliteServerQueue::noteFile(const Completion& c) {
  if (!c.reportFile) return;
  // Without the file's facts, a note left by an earlier file of the same name would describe the
  // wrong contents, so it is removed.
  if (!c.file) {
    auto drop = db_.prepare("DELETE FROM " + kFiles + " WHERE ReportFile=?1");
    drop.bind(1, *c.reportFile);
    drop.step();
    return;
  }
  auto note = db_.prepare("INSERT OR REPLACE INTO " + kFiles +
                          " (ReportFile, Sequence, FileSize, FileMtimeNs, FileInode) VALUES (?1, ?2, ?3, ?4, ?5)");
  note.bind(1, *c.reportFile).bind(2, static_cast<std::int64_t>(c.sequence)).bind(3, c.file->size);
  note.bind(4, c.file->mtimeNs).bind(5, c.file->inode);
  note.step();
}

// The row's starts go with the claim, as the request is finished; abandon takes back just one
// start instead.
void SqliteServerQueue::forgetClaim(std::int64_t row) {
  auto drop = db_.prepare("DELETE FROM " + kClaims + " WHERE RequestRow=?1 AND Holder=?2");
  drop.bind(1, row).bind(2, holder_);
  drop.step();
  RequestStarts(db_).forget(row);
}

// Must run before the UPDATE that sets Complete=1, since it recognises a waiting row by
// Complete=0. Called afterwards it would log nothing.
void SqliteServerQueue::logCompletion(const Completion& c, bool sameSequence) {
  if (!c.log) return;
  {
    auto waiting = db_.prepare(std::string("SELECT 1 FROM tblReportQueue WHERE rowid=?1 AND Complete=0") +
                               (sameSequence ? " AND Sequence=?2" : ""));
    waiting.bind(1, c.row);
    if (sameSequence) waiting.bind(2, static_cast<std::int64_t>(c.sequence));
    if (!waiting.step()) return;  // withdrawn meanwhile: the caller logged it
  }
  insertExecutionRecord(db_, *c.log, c.row);
}

void SqliteServerQueue::beat(const ServerPresence& presence) {
  UnsyncedCommit unsynced(db_);
  sqliteBeat(db_, presence);
}

// False means the claim is no longer ours and nothing was written; a second call for the same row
// ends there too, as the first removed the claim. True means the claim was settled, even if a
// withdrawal kept the UPDATE from matching.
bool SqliteServerQueue::complete(const Completion& c) {
  sqlite::WriteTransaction tx(db_);
  if (!holds(c.row)) return false;
  logCompletion(c, false);
  // A row its caller withdrew meanwhile keeps the withdrawal: the caller
  // has gone and was told why.
  auto write = db_.prepare("UPDATE tblReportQueue SET ReportFile=?1, ErrorMessage=?2, Complete=1, TimeStamp=?3"
                           " WHERE rowid=?4 AND Complete=0");
  write.bind(1, c.reportFile).bind(2, c.errorMessage).bind(3, c.timeStamp).bind(4, c.row);
  write.step();
  noteFile(c);
  forgetClaim(c.row);
  tx.commit();
  return true;
}

// Gives the request back to wait. The start is undone so that the next claim does not count it
// among earlierStarts, and only under our own claim, or another server's start would be taken
// back.
void SqliteServerQueue::abandon(std::int64_t row) {
  sqlite::WriteTransaction tx(db_);
  if (holds(row)) {
    RequestStarts(db_).undoStart(row);
    auto drop = db_.prepare("DELETE FROM " + kClaims + " WHERE RequestRow=?1 AND Holder=?2");
    drop.bind(1, row).bind(2, holder_);
    drop.step();
  }
  tx.commit();
}

// Many completions share one commit and so one sync. Those whose claim was lost are skipped and
// leave the list with the rest.
void SqliteServerQueue::completeAll(std::vector<Completion>& pending) {
  if (pending.empty()) return;
  sqlite::WriteTransaction tx(db_);
  // Stricter than complete: the row must still carry the same number. A null Sequence does not
  // match =.
  auto update = db_.prepare("UPDATE tblReportQueue SET ReportFile=?1, ErrorMessage=?2, Complete=1, "
                            "TimeStamp=?3 WHERE rowid=?4 AND Sequence=?5 AND Complete=0");
  for (const Completion& c : pending) {
    if (!holds(c.row)) continue;
    logCompletion(c, true);
    // The statement is stepped once per completion and has to be reset before it takes new values.
    update.reset();
    update.bind(1, c.reportFile).bind(2, c.errorMessage).bind(3, c.timeStamp).bind(4, c.row);
    update.bind(5, static_cast<std::int64_t>(c.sequence));
    update.step();
    noteFile(c);
    forgetClaim(c.row);
  }
  tx.commit();
  // Cleared only after the commit, so an exception leaves the list whole for another try.
  pending.clear();
}

std::vector<std::string> SqliteServerQueue::claimedOutputFiles() {
  // A claim counts as live until it is seen to have lapsed: a temporary is
  // kept as long as its writer may still be at work.
  auto st = db_.prepare("SELECT RequestRow, OutputFile, " + markColumns() + " FROM " + kClaims +
                        " WHERE OutputFile <> ''");
  std::vector<std::string> files;
  while (st.step()) {
    const ClaimMark mark = markAt(st, 2);
    if (mark.holder == holder_ || (!holderIsGone(mark.holder) && !lapsed(st.int64(0), mark)))
      files.push_back(st.text(1));
  }
  return files;
}

std::int32_t SqliteServerQueue::submitTestRequest(const std::string& databasePath, const std::string& reportName,
                                          const std::string& queryName, const std::string& queryText,
                                          const std::string& format) {
  // Allocated before the insert's transaction opens, as SQLite does not nest transactions. If the
  // insert fails, the number stays unused.
  const std::int32_t n = allocateSequence(db_);
  auto insert = db_.prepare(
      "INSERT INTO tblReportQueue (Sequence, DatabasePath, ReportName, QueryName, QueryText, "
      "ReportFormat) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  insert.bind(1, static_cast<std::int64_t>(n)).bind(2, databasePath).bind(3, reportName);
  insert.bind(4, queryName).bind(5, queryText).bind(6, format);
  sqlite::WriteTransaction tx(db_);
  insert.step();
  tx.commit();
  return n;
}

// Pairs with markSeen in waitingRows: call that first and wait afterwards, so that a change made
// between the two ends the wait.
void SqliteServerQueue::waitForChange(std::chrono::milliseconds timeout) { watch_.wait(timeout); }

// Opens the file read-only and so creates no tables; a queue file that lacks the queued times or
// claims gives a status without them.
QueueStatus readSqliteQueueStatus(const std::string& path) {
  sqlite::Database db(path, sqlite::OpenMode::ReadOnly, sqlite::Database::kDefaultBusyTimeoutMs, kQueueRole);
  db.checkIntact();
  QueueStatus status;
  auto count = db.prepare("SELECT count(*) FROM tblReportQueue WHERE Complete=0");
  count.step();
  status.waiting = count.int64(0);
  auto has = [&](const std::string& table) {
    auto st = db.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1");
    st.bind(1, table);
    return st.step();
  };
  const double now = epochSeconds(env::wallNow());
  if (has("quorlin_request_queued")) {
    auto oldest = db.prepare(
        "SELECT min(t.QueuedAt) FROM tblReportQueue q JOIN quorlin_request_queued t ON t.RequestRow = q.rowid"
        " AND t.Sequence IS q.Sequence WHERE q.Complete=0");
    // min() over no rows still returns one row, holding null, so the null check keeps the age
    // unset when nothing timed is waiting.
    if (oldest.step() && !oldest.isNull(0)) status.oldestWaitingSeconds = now - oldest.real(0);
  }
  {
    const bool timed = has("quorlin_request_queued");
    // Both forms return four columns, with null as the age when there is no time for the row. ?1
    // occurs in the timed form alone, hence the conditional bind.
    auto st = db.prepare(std::string("SELECT q.Sequence, coalesce(q.ReportName, ''), coalesce(q.DatabasePath, ''), ") +
                         (timed ? "?1 - t.QueuedAt FROM tblReportQueue q LEFT JOIN quorlin_request_queued t"
                                  " ON t.RequestRow = q.rowid AND t.Sequence IS q.Sequence"
                                : "NULL FROM tblReportQueue q") +
                         " WHERE q.Complete=0 ORDER BY q.rowid LIMIT ?2");
    if (timed) st.bind(1, now);
    st.bind(2, QueueStatus::kWaitingListed);
    while (st.step())
      status.waitingList.push_back({st.int64(0), st.text(1), st.text(2),
                                    st.isNull(3) ? std::nullopt : std::optional<double>(st.real(3))});
  }
  if (has(kClaims)) {
    // The last column is the time left by this host's wall clock: a lease end of 1060 read at 1000
    // gives 60, read at 1090 it gives -30.
    auto st = db.prepare("SELECT Holder, Sequence, coalesce(OutputFile, ''), coalesce(ClaimedAt, ''), LeaseUntil - ?1"
                         " FROM " + kClaims + " ORDER BY RequestRow");
    st.bind(1, now);
    while (st.step()) status.claims.push_back({st.text(0), st.int64(1), st.text(2), st.text(3), st.real(4)});
  }
  return status;
}

}  // namespace quorlin::queuedb
