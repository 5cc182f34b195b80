#include "client/ctamsek.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <cctype>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "client/queue_html.h"
#include "decimal/decimal.h"
#include "queuedb/next_sequence.h"
#include "queuedb/queue_request.h"
#include "sqlite/sqlite.h"

namespace quorlin::client {
namespace detail {

using namespace std::chrono_literals;

// The pause before a failed step is repeated. The database already waits
// for its locks under its busy timeout; this only spaces the repeats.
constexpr auto kRetryPause = 10ms;
// The wait for the server re-checks its row after a sleep that starts short
// (a report the server had nearly finished is seen at once) and grows to a
// ceiling small against the server's 400 ms passes.
constexpr auto kFirstWaitSleep = 2ms;
constexpr auto kLongestWaitSleep = 20ms;
// A call tolerates five failures; the sixth gives up.
constexpr int kMostFailures = 6;

void pause() { std::this_thread::sleep_for(kRetryPause); }

// Thrown by Retry when a call has spent its repeats. Not a std::exception,
// so no repeat loop ever swallows it.
struct GiveUp {};

// The client's retry rule: every failed step of one call counts
// against the same budget, and a failed step is repeated as it was, with
// whatever was computed before it.
class Retry {
 public:
  template <class Step>
  auto operator()(Step&& step) -> decltype(step()) {
    for (;;) {
      try {
        return step();
      } catch (const std::exception& e) {
        lastFailure_ = e.what();
        if (++failures_ >= kMostFailures) throw GiveUp{};
        pause();
      }
    }
  }
  // The description of the failure that was repeated last.
  const std::string& lastFailure() const { return lastFailure_; }

 private:
  int failures_ = 0;
  std::string lastFailure_;
};

// One call's state across MakeReport's two steps: the repeats it has
// spent, the request it queued and the connection it holds.
class Call {
 public:
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  Retry retry;
  std::string queuePath;
  std::int32_t n = -1;
  bool inserted = false;
  std::optional<sqlite::Database> db;

  // The result once the repeats are spent. Before the request is queued,
  // failures are taken for contention; a queue that fails under a queued
  // request is said to have failed.
  std::string giveUpText() const {
    return inserted ? kReportErrorPrefix + std::string("The queue database ") + queuePath +
                          " failed while the request " + std::to_string(n) +
                          " waited for the server: " + retry.lastFailure()
                    : kTooManyUsers;
  }
};

}  // namespace detail
namespace {

using namespace std::chrono_literals;
using detail::GiveUp;
using detail::Retry;
using detail::kFirstWaitSleep;
using detail::kLongestWaitSleep;
using detail::pause;
using sqlite::Database;
using sqlite::Statement;
using sqlite::WriteTransaction;

// Whether the queue file (or its folder, where the database keeps its
// journal) exists but may not be written by this process: the allocation's
// failure then has a plainer cause than contention.
bool queueIsReadOnly(const std::string& queuePath) {
  if (::faccessat(AT_FDCWD, queuePath.c_str(), F_OK, AT_EACCESS) != 0) return false;
  auto denied = [](const std::string& path) {
    return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0 && (errno == EACCES || errno == EROFS || errno == EPERM);
  };
  const std::string folder = std::filesystem::path(queuePath).parent_path().string();
  return denied(queuePath) || denied(folder.empty() ? "." : folder);
}

// The outcome the server stored for request `sequence`, read from `table`
// of `db`; nullopt while it is still waiting or the row is not there.
// `present` tells the two apart.
std::optional<std::string> storedOutcome(Statement& st, std::int32_t sequence, bool& present) {
  st.reset();
  st.bind(1, static_cast<std::int64_t>(sequence));
  present = st.step();
  std::optional<std::string> outcome;
  if (present && !st.isNull(2) && st.int64(2) != 0)
    outcome = st.isNull(0) ? kReportErrorPrefix + st.optionalText(1).value_or("") : st.text(0);
  st.reset();
  return outcome;
}

std::string seconds(std::chrono::milliseconds ms) {
  return decimal::general(static_cast<double>(ms.count()) / 1000, 15);
}

bool isBlank(const Variant& v) { return v.isEmpty() || (v.isText() && v.toText().empty()); }

constexpr const char* kInsertSql =
    "INSERT INTO tblReportQueue (Sequence, DatabasePath, ReportName, QueryName, QueryText, "
    "ReportFormat, P1, P2, P3, P4, P5, P6, P7, P8, P9, P10) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
    "?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)";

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
constexpr auto kBetweenBatches = 10ms;

void archiveCompleted(Database& queue, Database& archive) {
  while (archiveBatch(queue, archive) == static_cast<std::size_t>(kArchiveBatch))
    std::this_thread::sleep_for(kBetweenBatches);
}

}  // namespace

CTamsek::CTamsek(SetComplete setComplete) : setComplete_(std::move(setComplete)) {}

std::array<Variant, 10> CTamsek::omittedParameters() {
  std::array<Variant, 10> p;
  p.fill(Variant(""));
  return p;
}

void CTamsek::notifyHost() const {
  if (setComplete_) setComplete_();
}

std::string CTamsek::QuoteValue(const Variant& Value) {
  // The value is bound as a parameter, so apostrophes need no doubling: the
  // row holds the text as the page gave it.
  if (Value.isNull()) return "";
  std::string text = Value.toText();
  return text.empty() ? " " : text;
}

std::string CTamsek::NullToNone(const std::optional<std::string>& Value) {
  return Value ? *Value : "NONE";
}

std::int32_t CTamsek::NextSequence(const std::string& QueuePath) {
  return queuedb::NextSequence(QueuePath, pause);
}

std::optional<std::string> CTamsek::submitStep(detail::Call& call, const Variant& QueuePath,
                                               const Variant& DatabasePath, const Variant& Reportname,
                                               const Variant& QueryName, const Variant& QueryText,
                                               const Variant& ReportFormat, const std::array<Variant, 10>& P) {
  if (isBlank(QueuePath) || isBlank(DatabasePath) || isBlank(Reportname) || isBlank(ReportFormat))
    return kBlankParameter;

  auto& retry = call.retry;
  const std::string& queuePath = call.queuePath = retry([&] { return QueuePath.toText(); });
  const std::int32_t n = call.n = NextSequence(queuePath);
  if (n == -1) {
    if (queueIsReadOnly(queuePath))
      return kReportErrorPrefix + std::string("Could not add record to queue: the queue database ") +
             queuePath + " is read-only to this program, so no request can be added.";
    return kNoSequence;
  }

  std::optional<Database>& db = call.db;
  retry([&] { db.emplace(queuePath); });
  std::vector<std::string> values;
  for (const Variant* field : {&DatabasePath, &Reportname, &QueryName, &QueryText, &ReportFormat})
    values.push_back(QuoteValue(*field));
  for (const Variant& p : P) values.push_back(QuoteValue(p));
  auto insert = retry([&] { return db->prepare(kInsertSql); });
  retry([&] {
    insert.reset();
    insert.bind(1, static_cast<std::int64_t>(n));
    for (std::size_t i = 0; i < values.size(); ++i)
      insert.bind(static_cast<int>(i + 2), std::string_view(values[i]));
    WriteTransaction tx(*db);
    insert.step();
    tx.commit();
  });
  call.inserted = true;
  return std::nullopt;
}

std::optional<std::string> CTamsek::waitStep(detail::Call& call,
                                             std::optional<std::chrono::milliseconds> WaitLimit,
                                             bool withdraw) {
  auto& retry = call.retry;
  const std::string& queuePath = call.queuePath;
  const std::int32_t n = call.n;
  std::optional<Database>& db = call.db;
  if (!db) retry([&] { db.emplace(queuePath); });
  auto queued = retry([&] {
    return db->prepare("SELECT ReportFile, ErrorMessage, Complete FROM tblReportQueue WHERE Sequence=?1");
  });
  // A row that has left the queue was archived (the archive commits its
  // copy before the queue's delete), so its outcome is read there.
  auto archived = [&]() -> std::string {
    Database archive(queuedb::archivePathFor(queuePath), sqlite::OpenMode::ReadOnly);
    auto st = archive.prepare(
        "SELECT ReportFile, ErrorMessage, Complete FROM tblReportQueueArchive WHERE Sequence=?1 "
        "ORDER BY rowid DESC LIMIT 1");
    bool present = false;
    if (auto outcome = storedOutcome(st, n, present)) return *outcome;
    throw std::runtime_error("The request " + std::to_string(n) +
                             " has left the queue, and the archive has no outcome for it.");
  };
  // Each step is a read transaction of its own, so it sees the server's
  // latest commit; between checks the thread sleeps.
  auto sleep = kFirstWaitSleep;
  for (;;) {
    bool present = false;
    std::optional<std::string> outcome = retry([&] { return storedOutcome(queued, n, present); });
    if (!outcome && !present) outcome = retry(archived);
    if (outcome) return outcome;
    if (WaitLimit && std::chrono::steady_clock::now() - call.started >= *WaitLimit) {
      if (!withdraw) return std::nullopt;
      const std::string why = "The request " + std::to_string(n) + " was withdrawn: its caller gave up after waiting " +
                              seconds(*WaitLimit) + " seconds for the queue server.";
      // Withdrawn only while still waiting; the server skips a completed
      // row, and one it completed meanwhile keeps its outcome.
      const bool withdrawn = retry([&] {
        auto st = db->prepare(
            "UPDATE tblReportQueue SET ErrorMessage=?1, Complete=1, TimeStamp=?2 WHERE Sequence=?3 AND Complete=0");
        st.bind(1, why).bind(2, queuedb::localTimeStamp()).bind(3, static_cast<std::int64_t>(n));
        WriteTransaction tx(*db);
        st.step();
        const bool changed = db->changes() == 1;
        tx.commit();
        return changed;
      });
      if (withdrawn) return kReportErrorPrefix + why;
      continue;  // completed (or archived) just now: read its outcome
    }
    std::this_thread::sleep_for(sleep);
    sleep = std::min<std::chrono::milliseconds>(sleep * 2, kLongestWaitSleep);
  }
}

std::string CTamsek::MakeReport(const Variant& QueuePath, const Variant& DatabasePath,
                                const Variant& Reportname, const Variant& QueryName,
                                const Variant& QueryText, const Variant& ReportFormat,
                                const std::array<Variant, 10>& P,
                                std::optional<std::chrono::milliseconds> WaitLimit) {
  detail::Call call;
  std::string result;
  try {
    if (auto early = submitStep(call, QueuePath, DatabasePath, Reportname, QueryName, QueryText, ReportFormat, P))
      return *early;
    result = *waitStep(call, WaitLimit, true);
  } catch (const GiveUp&) {
    result = call.giveUpText();
  }
  notifyHost();
  return result;
}

CTamsek::Submission CTamsek::SubmitReport(const Variant& QueuePath, const Variant& DatabasePath,
                                          const Variant& Reportname, const Variant& QueryName,
                                          const Variant& QueryText, const Variant& ReportFormat,
                                          const std::array<Variant, 10>& P) {
  detail::Call call;
  Submission submission;
  try {
    if (auto early = submitStep(call, QueuePath, DatabasePath, Reportname, QueryName, QueryText, ReportFormat, P)) {
      submission.Error = *early;
      return submission;
    }
    submission.Sequence = call.n;
  } catch (const GiveUp&) {
    submission.Error = call.giveUpText();
  }
  notifyHost();
  return submission;
}

std::string CTamsek::WaitReport(const std::string& QueuePath, std::int32_t Sequence,
                                std::optional<std::chrono::milliseconds> WaitLimit) {
  detail::Call call;
  call.queuePath = QueuePath;
  call.n = Sequence;
  call.inserted = true;
  std::string result;
  try {
    result = *waitStep(call, WaitLimit, true);
  } catch (const GiveUp&) {
    result = call.giveUpText();
  }
  notifyHost();
  return result;
}

std::optional<std::string> CTamsek::LookUpReport(const std::string& QueuePath, std::int32_t Sequence) {
  detail::Call call;
  call.queuePath = QueuePath;
  call.n = Sequence;
  call.inserted = true;
  try {
    return waitStep(call, std::chrono::milliseconds(0), false);
  } catch (const GiveUp&) {
    return call.giveUpText();
  }
}

std::int16_t CTamsek::GetQueueSize(const std::string& QueuePath) {
  std::int64_t count = 0;
  {
    Database db(QueuePath);
    auto st = db.prepare("SELECT count(Sequence) AS QueueSize FROM tblReportQueue WHERE Complete=0");
    st.step();
    count = st.int64(0);
  }
  if (count > 32767) throw std::overflow_error("Overflow");
  notifyHost();
  return static_cast<std::int16_t>(count);
}

std::string CTamsek::WriteQueueHTML(const std::string& QueuePath, std::int16_t NumOfRecs) {
  std::vector<QueueHtmlRow> rows;
  {
    Database db(QueuePath);
    if (NumOfRecs >= 1) {
      auto st = db.prepare(
          "SELECT DatabasePath, Reportname, ReportFile, TimeStamp, Complete, ErrorMessage "
          "FROM tblReportQueue ORDER BY Sequence DESC LIMIT ?1");
      st.bind(1, static_cast<std::int64_t>(NumOfRecs));
      while (st.step())
        rows.push_back({NullToNone(st.optionalText(0)), NullToNone(st.optionalText(1)),
                        NullToNone(st.optionalText(2)),
                        st.isNull(3) ? "NONE" : generalDateText(st.text(3)),
                        !st.isNull(4) && st.int64(4) != 0, NullToNone(st.optionalText(5))});
    }
  }
  std::string html = rows.empty() ? kQueueEmpty : queueHtmlTable({rows.rbegin(), rows.rend()});
  notifyHost();
  return html;
}

std::int16_t CTamsek::ArchiveQueue(const std::string& QueuePath) {
  std::int16_t outcome = 1;
  Retry retry;
  try {
    const std::string archivePath = retry([&] { return queuedb::archivePathFor(QueuePath); });
    std::optional<Database> queue, archive;
    retry([&] { queue.emplace(QueuePath); });
    retry([&] { archive.emplace(archivePath); });
    retry([&] { archiveCompleted(*queue, *archive); });
  } catch (const GiveUp&) {
    outcome = 0;
  }
  notifyHost();
  return outcome;
}

}  // namespace quorlin::client
