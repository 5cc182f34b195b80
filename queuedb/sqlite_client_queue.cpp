// The caller's queue (client_queue.h) on a SQLite queue file and the archive
// file beside it.
#include "queuedb/sqlite_client_queue.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <thread>

#include <sqlite3.h>

#include "queuedb/execution_log.h"
#include "queuedb/next_sequence.h"
#include "queuedb/server_queue.h"
#include "queuedb/queue_request.h"

namespace quorlin::queuedb {
namespace {

using sqlite::Database;
using sqlite::Statement;
using sqlite::WriteTransaction;

constexpr const char* kInsertSql =
    "INSERT INTO tblReportQueue (Sequence, DatabasePath, ReportName, QueryName, QueryText, "
    "ReportFormat, P1, P2, P3, P4, P5, P6, P7, P8, P9, P10) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
    "?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)";

StoredOutcome readOutcome(Statement& st, std::int32_t sequence) {
  st.reset();
  st.bind(1, static_cast<std::int64_t>(sequence));
  StoredOutcome o;
  o.present = st.step();
  if (o.present) {
    o.complete = !st.isNull(2) && st.int64(2) != 0;
    o.reportFile = st.optionalText(0);
    o.errorMessage = st.optionalText(1);
  }
  st.reset();
  return o;
}

// What newest() and listed() read of a request, in ListedRequest's order.
constexpr const char* kListedColumns =
    "SELECT DatabasePath, Reportname, ReportFile, TimeStamp, Complete, ErrorMessage, Sequence, ReportFormat ";

std::vector<ListedRequest> readListed(Statement& st) {
  std::vector<ListedRequest> rows;
  while (st.step())
    rows.push_back({st.optionalText(0), st.optionalText(1), st.optionalText(2), st.optionalText(3),
                    !st.isNull(4) && st.int64(4) != 0, st.optionalText(5), st.int64(6), st.optionalText(7)});
  return rows;
}

// One field value copied from the queue to the archive with its storage class.
struct FieldValue {
  int type = SQLITE_NULL;
  std::int64_t integer = 0;
  double real = 0;
  std::string text;
};

FieldValue readField(const Statement& st, int column) {
  FieldValue v;
  v.type = st.type(column);
  switch (v.type) {
    case SQLITE_INTEGER: v.integer = st.int64(column); break;
    case SQLITE_FLOAT: v.real = st.real(column); break;
    case SQLITE_NULL: break;
    default: v.text = st.text(column); break;
  }
  return v;
}

void bindField(Statement& st, int index, const FieldValue& v) {
  switch (v.type) {
    case SQLITE_INTEGER: st.bind(index, v.integer); break;
    case SQLITE_FLOAT: st.bind(index, v.real); break;
    case SQLITE_NULL: st.bindNull(index); break;
    default: st.bind(index, std::string_view(v.text)); break;
  }
}

bool sameName(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// Moves the completed rows of the queue into the archive. The queue's write
// lock is held from the selection to the delete, so no row completes, and no
// other archiving call selects, in between: exactly the rows copied are
// deleted. The archive's transaction commits before the queue's; if the
// queue's then fails, the rows stay queued, and a later call recognises them
// in the archive (same Sequence, same TimeStamp) instead of copying them again.
//
// One batch of at most kArchiveBatch rows; returns how many rows it moved
// (0 when there were none). Batches keep the queue's write lock short, so
// servers and callers are never held up by a long archiving.
constexpr int kArchiveBatch = 1000;

std::size_t archiveBatch(Database& queue, Database& archive) {
  WriteTransaction queueTx(queue);
  auto select = queue.prepare("SELECT rowid, * FROM tblReportQueue WHERE Complete<>0 ORDER BY rowid LIMIT ?1");
  select.bind(1, static_cast<std::int64_t>(kArchiveBatch));
  std::vector<std::string> names;
  int sequenceColumn = -1, timeStampColumn = -1;
  for (int c = 1; c < select.columnCount(); ++c) {
    names.push_back(select.columnName(c));
    if (sameName(names.back(), "Sequence")) sequenceColumn = c - 1;
    if (sameName(names.back(), "TimeStamp")) timeStampColumn = c - 1;
  }
  if (sequenceColumn < 0 || timeStampColumn < 0)
    throw std::runtime_error("tblReportQueue has no Sequence or TimeStamp field.");
  std::vector<std::int64_t> rowids;
  std::vector<std::vector<FieldValue>> rows;
  while (select.step()) {
    rowids.push_back(select.int64(0));
    auto& row = rows.emplace_back();
    for (int c = 1; c < select.columnCount(); ++c) row.push_back(readField(select, c));
  }
  if (rows.empty()) return 0;  // the archive is not touched

  std::string columns, placeholders;
  for (std::size_t i = 0; i < names.size(); ++i) {
    columns += (i ? ", " : "") + sqlite::quoteIdentifier(names[i]);
    placeholders += (i ? ", ?" : "?") + std::to_string(i + 1);
  }
  {
    WriteTransaction archiveTx(archive);
    auto seen = archive.prepare(
        "SELECT 1 FROM tblReportQueueArchive WHERE Sequence IS ?1 AND TimeStamp IS ?2 LIMIT 1");
    auto insert = archive.prepare("INSERT INTO tblReportQueueArchive (" + columns + ") VALUES (" +
                                  placeholders + ")");
    for (const auto& row : rows) {
      seen.reset();
      bindField(seen, 1, row[sequenceColumn]);
      bindField(seen, 2, row[timeStampColumn]);
      const bool archived = seen.step();
      seen.reset();
      if (archived) continue;
      insert.reset();
      for (std::size_t i = 0; i < row.size(); ++i) bindField(insert, static_cast<int>(i + 1), row[i]);
      insert.step();
    }
    archiveTx.commit();
  }
  auto remove = queue.prepare("DELETE FROM tblReportQueue WHERE rowid=?1");
  for (std::int64_t rowid : rowids) {
    remove.reset();
    remove.bind(1, rowid);
    remove.step();
  }
  remove.reset();
  queueTx.commit();
  return rows.size();
}

// Between batches the queue stays free for a moment: a writer that waits for
// the lock polls it (the database's busy handler sleeps and retries), and
// batches taken back to back would let it find the lock free only by chance.
constexpr auto kBetweenBatches = std::chrono::milliseconds(10);

}  // namespace

SqliteClientQueue::SqliteClientQueue(const std::string& path, bool wakeUps)
    : path_(path), db_(path, sqlite::OpenMode::ReadWrite, Database::kDefaultBusyTimeoutMs, kQueueRole),
      watch_(db_, wakeUps) {}

SqliteClientQueue::~SqliteClientQueue() = default;

std::int32_t SqliteClientQueue::allocateSequence() { return queuedb::allocateSequence(db_); }

void SqliteClientQueue::insert(std::int32_t sequence, const std::array<std::string, 15>& values) {
  auto insert = db_.prepare(kInsertSql);
  insert.bind(1, static_cast<std::int64_t>(sequence));
  for (std::size_t i = 0; i < values.size(); ++i) insert.bind(static_cast<int>(i + 2), std::string_view(values[i]));
  WriteTransaction tx(db_);
  insert.step();
  tx.commit();
}

StoredOutcome SqliteClientQueue::outcome(std::int32_t sequence) {
  if (!outcome_)
    outcome_.emplace(db_.prepare("SELECT ReportFile, ErrorMessage, Complete FROM tblReportQueue WHERE Sequence=?1"));
  return readOutcome(*outcome_, sequence);
}

StoredOutcome SqliteClientQueue::archivedOutcome(std::int32_t sequence) {
  Database archive(archivePathFor(path_), sqlite::OpenMode::ReadOnly, Database::kDefaultBusyTimeoutMs, kArchiveRole);
  auto st = archive.prepare(
      "SELECT ReportFile, ErrorMessage, Complete FROM tblReportQueueArchive WHERE Sequence=?1 "
      "ORDER BY rowid DESC LIMIT 1");
  return readOutcome(st, sequence);
}

void SqliteClientQueue::logWithdrawal(std::int32_t sequence, const std::string& why) {
  auto has = [&](std::string_view table) {
    auto st = db_.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1");
    st.bind(1, table);
    return st.step();
  };
  // A queue no server of this version has opened keeps no log.
  if (!has(kExecutionLogTable)) return;
  const std::string holder = has(kClaimsTable)
                                 ? "(SELECT Holder FROM quorlin_request_claims c WHERE c.RequestRow = q.rowid)"
                                 : "NULL";
  const std::string queued = has("quorlin_request_queued")
                                 ? "(SELECT QueuedAt FROM quorlin_request_queued t WHERE t.RequestRow = q.rowid)"
                                 : "NULL";
  auto st = db_.prepare("INSERT INTO " + std::string(kExecutionLogTable) +
                        " (Sequence, ReportName, ReportFormat, DatabasePath, Outcome, Error, ServerId, QueuedAt,"
                        " FinishedAt) SELECT q.Sequence, q.ReportName, q.ReportFormat, q.DatabasePath, ?1, ?2, " +
                        holder + ", " + queued + ", (julianday('now') - 2440587.5) * 86400.0"
                        " FROM tblReportQueue q WHERE q.Sequence=?3 AND q.Complete=0");
  st.bind(1, outcomeName(OutcomeKind::Withdrawn)).bind(2, why).bind(3, static_cast<std::int64_t>(sequence));
  st.step();
}

bool SqliteClientQueue::withdraw(std::int32_t sequence, const std::string& why, const std::string& timeStamp) {
  auto st = db_.prepare(
      "UPDATE tblReportQueue SET ErrorMessage=?1, Complete=1, TimeStamp=?2 WHERE Sequence=?3 AND Complete=0");
  st.bind(1, why).bind(2, timeStamp).bind(3, static_cast<std::int64_t>(sequence));
  WriteTransaction tx(db_);
  logWithdrawal(sequence, why);
  st.step();
  const bool changed = db_.changes() == 1;
  tx.commit();
  return changed;
}

void SqliteClientQueue::markSeen() { watch_.markSeen(); }

void SqliteClientQueue::waitForChange(std::chrono::milliseconds timeout) { watch_.wait(timeout); }

std::int64_t SqliteClientQueue::waitingCount() {
  auto st = db_.prepare("SELECT count(Sequence) AS QueueSize FROM tblReportQueue WHERE Complete=0");
  st.step();
  return st.int64(0);
}

std::vector<ListedRequest> SqliteClientQueue::newest(int count) {
  auto st = db_.prepare(std::string(kListedColumns) + "FROM tblReportQueue ORDER BY Sequence DESC LIMIT ?1");
  st.bind(1, static_cast<std::int64_t>(count));
  return readListed(st);
}

std::vector<ListedRequest> SqliteClientQueue::listed(const std::vector<std::int64_t>& sequences) {
  // The numbers travel as one JSON array: one statement for any count.
  std::string list = "[";
  for (std::size_t i = 0; i < sequences.size(); ++i) list += (i ? "," : "") + std::to_string(sequences[i]);
  list += "]";
  auto st = db_.prepare(std::string(kListedColumns) +
                        "FROM tblReportQueue WHERE Sequence IN (SELECT value FROM json_each(?1)) ORDER BY Sequence DESC");
  st.bind(1, list);
  return readListed(st);
}

std::optional<RecordedFile> SqliteClientQueue::recordedFile(const std::string& reportFile) {
  // The table comes with the first server of this version to open the file.
  auto exists = db_.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1");
  exists.bind(1, kReportFilesTable);
  if (!exists.step()) return std::nullopt;
  auto st = db_.prepare("SELECT Sequence, FileSize, FileMtimeNs, FileInode FROM " + std::string(kReportFilesTable) +
                        " WHERE ReportFile=?1");
  st.bind(1, reportFile);
  if (!st.step()) return std::nullopt;
  return RecordedFile{st.int64(0), {st.int64(1), st.int64(2), st.int64(3)}};
}

QueueCounts SqliteClientQueue::counts() {
  QueueCounts counts;
  auto done = db_.prepare(
      "SELECT count(*) FILTER (WHERE Complete<>0 AND ReportFile IS NOT NULL), "
      "count(*) FILTER (WHERE Complete<>0 AND ReportFile IS NULL) FROM tblReportQueue");
  done.step();
  counts.done = done.int64(0);
  counts.failed = done.int64(1);
  auto waiting = db_.prepare("SELECT Sequence FROM tblReportQueue WHERE Complete=0");
  while (waiting.step()) counts.waiting.push_back(waiting.int64(0));
  return counts;
}

void SqliteClientQueue::archiveCompleted(std::int64_t& moved) {
  Database archive(archivePathFor(path_), sqlite::OpenMode::ReadWrite, Database::kDefaultBusyTimeoutMs, kArchiveRole);
  for (;;) {
    const std::size_t batch = archiveBatch(db_, archive);
    moved += static_cast<std::int64_t>(batch);
    if (batch != static_cast<std::size_t>(kArchiveBatch)) return;
    std::this_thread::sleep_for(kBetweenBatches);
  }
}

}  // namespace quorlin::queuedb
