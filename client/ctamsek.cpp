#include "client/ctamsek.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <cctype>
#include <chrono>
#include <optional>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "client/queue_html.h"
#include "decimal/decimal.h"
#include "env/env.h"
#include "pgsql/pgsql.h"
#include "pguri/pguri.h"
#include "queuedb/client_queue.h"
#include "queuedb/commit_watch.h"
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
// Where every completion wakes the caller (ClientQueue::wakesOnEveryChange),
// a read between wakes only guards against a notification that never came:
// one every 200 ms, instead of fifty reads a second from every waiting
// caller, which with many callers load the queue's database more than the
// servers do.
constexpr auto kLongestWakeSleep = 200ms;
// The longest rest a caller takes after a read before it reacts to a change
// of a queue file (see waitStep).
constexpr auto kLongestRest = 10ms;
// A call tolerates five failures; the sixth gives up.
constexpr int kMostFailures = 6;

void pause() { env::sleepFor(kRetryPause); }

// Thrown by Retry when a call has spent its repeats. Not a std::exception,
// so no repeat loop ever swallows it.
struct GiveUp {};

// The client's retry rule: every failed step of one call counts
// against the same budget, and a failed step is repeated as it was, with
// whatever was computed before it. A damaged queue file ends the call at
// once: no repeat mends it.
class Retry {
 public:
  Retry() = default;
  // With `unreachableEnds`, a PostgreSQL server still unreachable after the
  // queue's own reconnection ends the call at once: a step that holds no
  // request gains nothing from spending that time again on each repeat.
  explicit Retry(bool unreachableEnds) : unreachableEnds_(unreachableEnds) {}

  template <class Step>
  auto operator()(Step&& step) -> decltype(step()) {
    for (;;) {
      try {
        return step();
      } catch (const pgsql::PgError& e) {
        lastFailure_ = e.what();
        if ((unreachableEnds_ && e.connectionLost()) || ++failures_ >= kMostFailures) throw GiveUp{};
        pause();
      } catch (const sqlite::DbError& e) {
        lastFailure_ = e.what();
        if (e.damaged()) {
          damage_ = std::current_exception();
          throw GiveUp{};
        }
        if (++failures_ >= kMostFailures) throw GiveUp{};
        pause();
      } catch (const std::exception& e) {
        lastFailure_ = e.what();
        if (++failures_ >= kMostFailures) throw GiveUp{};
        pause();
      }
    }
  }
  // The description of the failure that was repeated last.
  const std::string& lastFailure() const { return lastFailure_; }
  // The damaged queue file's failure that ended the call, if one did.
  std::exception_ptr damage() const { return damage_; }

 private:
  int failures_ = 0;
  std::string lastFailure_;
  std::exception_ptr damage_;
  bool unreachableEnds_ = false;
};

// One call's state across MakeReport's two steps: the repeats it has
// spent, the request it queued and the queue connection it holds.
class Call {
 public:
  // When the caller began to wait (earlier than the call for one that waited on its own).
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  Retry retry;
  std::string queuePath;
  std::int32_t n = -1;
  bool inserted = false;
  bool queuedHere = false;  // inserted by this call, over `queue`
  std::unique_ptr<queuedb::ClientQueue> queue;

  // The result once the repeats are spent. Before the request is queued,
  // failures are taken for contention; a queue that fails under a queued
  // request is said to have failed; a damaged queue file says so (its text
  // names the file), whenever it was met.
  std::string giveUpText() const {
    if (retry.damage()) return kReportErrorPrefix + retry.lastFailure();
    return inserted ? kReportErrorPrefix + std::string("The queue database ") + pguri::redactedUri(queuePath) +
                          " failed while the request " + std::to_string(n) +
                          " waited for the server: " + retry.lastFailure()
                    : kTooManyUsers;
  }
  // Whatever the repeats were spent on, the queue failed, not the report.
  Outcome giveUp() const { return {OutcomeKind::QueueUnavailable, giveUpText()}; }
};

}  // namespace detail
namespace {

using namespace std::chrono_literals;
using detail::GiveUp;
using detail::Retry;
using detail::kFirstWaitSleep;
using detail::kLongestWaitSleep;
using detail::kLongestWakeSleep;
using detail::kLongestRest;
using detail::pause;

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

// The outcome a completed request answers with.
std::optional<Outcome> answer(const queuedb::StoredOutcome& o) {
  if (!o.present || !o.complete) return std::nullopt;
  if (o.reportFile) return Outcome{OutcomeKind::Done, *o.reportFile};
  const std::string error = o.errorMessage.value_or("");
  return Outcome{isWithdrawal(error) ? OutcomeKind::Withdrawn : OutcomeKind::Failed, kReportErrorPrefix + error};
}

std::string seconds(std::chrono::milliseconds ms) {
  return decimal::general(static_cast<double>(ms.count()) / 1000, 15);
}

constexpr std::string_view kWithdrawnMark = " was withdrawn: its caller gave up after waiting ";
constexpr std::string_view kCancelledMark = " was cancelled by its caller.";

// Withdraws request Sequence with `why` if it still waits, else reads the
// outcome the server gave it first.
Outcome withdrawWith(queuedb::ClientQueue& Queue, std::int32_t Sequence, const std::string& why);

bool isBlank(const Variant& v) { return v.isEmpty() || (v.isText() && v.toText().empty()); }

}  // namespace

const char* outcomeKindName(OutcomeKind kind) {
  switch (kind) {
    case OutcomeKind::Done: return "done";
    case OutcomeKind::Failed: return "failed";
    case OutcomeKind::Withdrawn: return "withdrawn";
    case OutcomeKind::QueueUnavailable: return "queue unavailable";
  }
  return "failed";
}

std::string withdrawalText(std::int32_t Sequence, std::chrono::milliseconds Waited) {
  return "The request " + std::to_string(Sequence) + std::string(kWithdrawnMark) + seconds(Waited) +
         " seconds for the queue server.";
}

std::string cancelText(std::int32_t Sequence) {
  return "The request " + std::to_string(Sequence) + std::string(kCancelledMark);
}

bool isWithdrawal(const std::string& ErrorMessage) {
  return ErrorMessage.rfind("The request ", 0) == 0 && (ErrorMessage.find(kWithdrawnMark) != std::string::npos ||
                                                        ErrorMessage.find(kCancelledMark) != std::string::npos);
}

std::optional<Outcome> lookUpOutcome(queuedb::ClientQueue& Queue, std::int32_t Sequence) {
  const queuedb::StoredOutcome stored = Queue.outcome(Sequence);
  if (stored.present) return answer(stored);
  // A row that has left the queue was archived (the archive commits its
  // copy before the queue's delete), so its outcome is read there.
  if (auto archived = answer(Queue.archivedOutcome(Sequence))) return archived;
  throw std::runtime_error("The request " + std::to_string(Sequence) +
                           " has left the queue, and the archive has no outcome for it.");
}

Outcome withdrawOutcome(queuedb::ClientQueue& Queue, std::int32_t Sequence, std::chrono::milliseconds Waited) {
  return withdrawWith(Queue, Sequence, withdrawalText(Sequence, Waited));
}

Outcome cancelOutcome(queuedb::ClientQueue& Queue, std::int32_t Sequence) {
  return withdrawWith(Queue, Sequence, cancelText(Sequence));
}

namespace {
Outcome withdrawWith(queuedb::ClientQueue& Queue, std::int32_t Sequence, const std::string& why) {
  // Withdrawn only while still waiting; the server skips a completed row,
  // and one it completed meanwhile keeps its outcome.
  if (Queue.withdraw(Sequence, why, queuedb::localTimeStamp())) return {OutcomeKind::Withdrawn, kReportErrorPrefix + why};
  if (auto outcome = lookUpOutcome(Queue, Sequence)) return *outcome;
  throw std::runtime_error("The request " + std::to_string(Sequence) + " could not be withdrawn, yet it waits.");
}
}  // namespace

CTamsek::CTamsek(SetComplete setComplete) : setComplete_(std::move(setComplete)) {}
CTamsek::CTamsek(CTamsek&&) noexcept = default;
CTamsek& CTamsek::operator=(CTamsek&&) noexcept = default;
CTamsek::~CTamsek() = default;

void CTamsek::takeKept(detail::Call& call) {
  if (!call.queue && kept_ && keptPath_ == call.queuePath) call.queue = std::move(kept_);
  kept_.reset();
}

void CTamsek::keep(detail::Call& call) {
  if (call.queue && pguri::isUri(call.queuePath) && call.queue->idle()) {
    kept_ = std::move(call.queue);
    keptPath_ = call.queuePath;
  }
}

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

std::int32_t CTamsek::NextSequence(const std::string& QueuePath, std::unique_ptr<queuedb::ClientQueue>& queue) {
  return queuedb::NextSequence(QueuePath, pause, queue, queuedb::clientWakeUps());
}

std::optional<Outcome> CTamsek::submitStep(detail::Call& call, const Variant& QueuePath,
                                               const Variant& DatabasePath, const Variant& Reportname,
                                               const Variant& QueryName, const Variant& QueryText,
                                               const Variant& ReportFormat, const std::array<Variant, 10>& P) {
  if (isBlank(QueuePath) || isBlank(DatabasePath) || isBlank(Reportname) || isBlank(ReportFormat))
    return Outcome{OutcomeKind::Failed, kBlankParameter};

  auto& retry = call.retry;
  const std::string& queuePath = call.queuePath = retry([&] { return QueuePath.toText(); });
  takeKept(call);
  // The number is allocated and the row inserted over one connection;
  // NextSequence repeats on its own and throws only for a damaged file.
  const std::int32_t n = call.n = retry([&] { return NextSequence(queuePath, call.queue); });
  if (n == -1) {
    if (queueIsReadOnly(queuePath))
      return Outcome{OutcomeKind::QueueUnavailable,
                     kReportErrorPrefix + std::string("Could not add record to queue: the queue database ") +
                         queuePath + " is read-only to this program, so no request can be added."};
    return Outcome{OutcomeKind::QueueUnavailable, kNoSequence};
  }

  std::array<std::string, 15> values;
  std::size_t at = 0;
  for (const Variant* field : {&DatabasePath, &Reportname, &QueryName, &QueryText, &ReportFormat})
    values[at++] = QuoteValue(*field);
  for (const Variant& p : P) values[at++] = QuoteValue(p);
  retry([&] { call.queue->insert(n, values); });
  call.inserted = call.queuedHere = true;
  return std::nullopt;
}

std::optional<Outcome> CTamsek::waitStep(detail::Call& call,
                                             std::optional<std::chrono::milliseconds> WaitLimit,
                                             bool withdraw) {
  auto& retry = call.retry;
  const std::int32_t n = call.n;
  takeKept(call);
  if (!call.queue) retry([&] { call.queue = queuedb::openClientQueue(call.queuePath, queuedb::clientWakeUps()); });
  queuedb::ClientQueue& queue = *call.queue;
  // Each read sees the server's latest commit; between reads the thread
  // sleeps, and wakes as soon as another program changes the queue (the
  // server completing a row).
  // No sleep outlasts the wait limit by more than a moment.
  auto nap = [&](std::chrono::milliseconds ms) {
    if (!WaitLimit || ms.count() <= 1) return ms;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*WaitLimit - (std::chrono::steady_clock::now() - call.started));
    return std::clamp(left, std::chrono::milliseconds(1), ms);
  };
  // A request this call has just queued over a connection that is woken by
  // every change of it cannot be complete before a wake-up: the first read
  // waits for one. No markSeen before it, so a wake that came already ends
  // the wait at once.
  if (call.queuedHere && queue.wakesOnEveryChange()) queue.waitForChange(nap(kLongestWakeSleep));
  std::optional<std::chrono::milliseconds> sleep;
  for (;;) {
    queue.markSeen();
    const bool wakes = queue.wakesOnEveryChange();
    if (!sleep) sleep = wakes ? kLongestWakeSleep : kFirstWaitSleep;
    if (auto outcome = retry([&] { return lookUpOutcome(queue, n); })) return outcome;
    if (WaitLimit && std::chrono::steady_clock::now() - call.started >= *WaitLimit) {
      if (!withdraw) return std::nullopt;
      return retry([&] { return withdrawOutcome(queue, n, *WaitLimit); });
    }
    if (!wakes) {
      // Every commit to a queue file wakes every waiting caller, though
      // only one completes its row: with many callers those wakes, each
      // read again and again while the commit's sync runs, cost the servers
      // more than the reads themselves. After a read that found the row
      // waiting, a caller lets a quarter of its wait so far (at most 10 ms)
      // pass before it reacts again, so one waiting long reads at most a
      // hundred times a second; a commit meanwhile ends the wait after it.
      const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                               call.started);
      const auto rest = std::min(std::min(waited / 4, kLongestRest), *sleep);
      if (rest.count() > 0) std::this_thread::sleep_for(nap(rest));
      queue.waitForChange(nap(*sleep - rest));
    } else {
      queue.waitForChange(nap(*sleep));
    }
    sleep = std::min<std::chrono::milliseconds>(*sleep * 2, wakes ? kLongestWakeSleep : kLongestWaitSleep);
  }
}

std::string CTamsek::MakeReport(const Variant& QueuePath, const Variant& DatabasePath,
                                const Variant& Reportname, const Variant& QueryName,
                                const Variant& QueryText, const Variant& ReportFormat,
                                const std::array<Variant, 10>& P,
                                std::optional<std::chrono::milliseconds> WaitLimit) {
  return MakeReportOutcome(QueuePath, DatabasePath, Reportname, QueryName, QueryText, ReportFormat, P, WaitLimit).Text;
}

Outcome CTamsek::MakeReportOutcome(const Variant& QueuePath, const Variant& DatabasePath,
                                   const Variant& Reportname, const Variant& QueryName,
                                   const Variant& QueryText, const Variant& ReportFormat,
                                   const std::array<Variant, 10>& P,
                                   std::optional<std::chrono::milliseconds> WaitLimit) {
  detail::Call call;
  Outcome result;
  try {
    if (auto early = submitStep(call, QueuePath, DatabasePath, Reportname, QueryName, QueryText, ReportFormat, P))
      return *early;
    result = *waitStep(call, WaitLimit, true);
  } catch (const GiveUp&) {
    result = call.giveUp();
  }
  keep(call);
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
      submission.Error = early->Text;
      submission.ErrorKind = early->Kind;
      return submission;
    }
    submission.Sequence = call.n;
  } catch (const GiveUp&) {
    submission.Error = call.giveUpText();
    submission.ErrorKind = OutcomeKind::QueueUnavailable;
  }
  keep(call);
  notifyHost();
  return submission;
}

std::string CTamsek::WaitReport(const std::string& QueuePath, std::int32_t Sequence,
                                std::optional<std::chrono::milliseconds> WaitLimit) {
  return WaitReportOutcome(QueuePath, Sequence, WaitLimit).Text;
}

std::string CTamsek::WithdrawReport(const std::string& QueuePath, std::int32_t Sequence,
                                    std::chrono::milliseconds Waited) {
  return WithdrawReportOutcome(QueuePath, Sequence, Waited).Text;
}

Outcome CTamsek::WaitReportOutcome(const std::string& QueuePath, std::int32_t Sequence,
                                   std::optional<std::chrono::milliseconds> WaitLimit) {
  return waitFor(QueuePath, Sequence, WaitLimit, std::chrono::milliseconds(0));
}

Outcome CTamsek::WithdrawReportOutcome(const std::string& QueuePath, std::int32_t Sequence,
                                       std::chrono::milliseconds Waited) {
  return waitFor(QueuePath, Sequence, Waited, Waited);
}

Outcome CTamsek::waitFor(const std::string& QueuePath, std::int32_t Sequence,
                             std::optional<std::chrono::milliseconds> WaitLimit, std::chrono::milliseconds Waited) {
  detail::Call call;
  call.started -= Waited;
  call.queuePath = QueuePath;
  call.n = Sequence;
  call.inserted = true;
  Outcome result;
  try {
    result = *waitStep(call, WaitLimit, true);
  } catch (const GiveUp&) {
    result = call.giveUp();
  }
  keep(call);
  notifyHost();
  return result;
}

std::optional<std::string> CTamsek::LookUpReport(const std::string& QueuePath, std::int32_t Sequence) {
  if (auto outcome = LookUpReportOutcome(QueuePath, Sequence)) return outcome->Text;
  return std::nullopt;
}

std::optional<Outcome> CTamsek::LookUpReportOutcome(const std::string& QueuePath, std::int32_t Sequence) {
  detail::Call call;
  call.retry = Retry(true);
  call.queuePath = QueuePath;
  call.n = Sequence;
  call.inserted = true;
  std::optional<Outcome> result;
  try {
    result = waitStep(call, std::chrono::milliseconds(0), false);
  } catch (const GiveUp&) {
    result = call.giveUp();
  }
  keep(call);
  return result;
}

Outcome CTamsek::CancelReport(const std::string& QueuePath, std::int32_t Sequence) {
  detail::Call call;
  call.retry = Retry(true);
  call.queuePath = QueuePath;
  call.n = Sequence;
  call.inserted = true;
  Outcome result;
  try {
    takeKept(call);
    if (!call.queue) call.retry([&] { call.queue = queuedb::openClientQueue(QueuePath, queuedb::clientWakeUps()); });
    result = call.retry([&]() -> Outcome {
      queuedb::ClientQueue& queue = *call.queue;
      if (!queue.outcome(Sequence).present && !queue.archivedOutcome(Sequence).present)
        return {OutcomeKind::Failed, kReportErrorPrefix + std::string("The queue holds no request ") +
                                         std::to_string(Sequence) + ", so there is none to cancel."};
      return cancelOutcome(queue, Sequence);
    });
  } catch (const GiveUp&) {
    result = call.giveUp();
  }
  keep(call);
  notifyHost();
  return result;
}

std::int64_t CTamsek::FetchReport(const std::string& QueuePath, std::int32_t Sequence, const std::string& DestPath) {
  if (!pgsql::isUri(QueuePath))
    throw std::runtime_error("Only a PostgreSQL queue keeps report files; the report of request " +
                             std::to_string(Sequence) + " is in the servers' report folder.");
  // Written beside DestPath under a name of its own, then renamed over it,
  // so DestPath never holds part of a report.
  std::string part = DestPath + ".XXXXXX";
  const int fd = ::mkostemp(part.data(), O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot write beside " + DestPath);
  std::optional<queuedb::StoredReport> stored;
  try {
    stored = queuedb::openClientQueue(QueuePath, false)->fetchStoredReport(Sequence, fd, std::nullopt);
    if (stored && ::fsync(fd) != 0) throw std::system_error(errno, std::generic_category(), "cannot write " + DestPath);
  } catch (...) {
    ::close(fd);
    ::unlink(part.c_str());
    throw;
  }
  ::close(fd);
  if (!stored) {
    ::unlink(part.c_str());
    throw std::runtime_error("The queue keeps no report file for request " + std::to_string(Sequence) +
                             ": it is not done, it failed, it was archived or removed, or its server keeps "
                             "report files in its folder alone ([output] store).");
  }
  if (::rename(part.c_str(), DestPath.c_str()) != 0) {
    const int e = errno;
    ::unlink(part.c_str());
    throw std::system_error(e, std::generic_category(), "cannot write " + DestPath);
  }
  notifyHost();
  return stored->size;
}

std::int16_t CTamsek::GetQueueSize(const std::string& QueuePath) {
  // Checked whole first: a count read from a damaged index looks like any
  // other number.
  auto queue = queuedb::openClientQueue(QueuePath, false);
  queue->checkIntact();
  const std::int64_t count = queue->waitingCount();
  if (count > 32767) throw std::overflow_error("Overflow");
  notifyHost();
  return static_cast<std::int16_t>(count);
}

std::string CTamsek::WriteQueueHTML(const std::string& QueuePath, std::int16_t NumOfRecs) {
  std::vector<queuedb::ListedRequest> listed;
  {
    auto queue = queuedb::openClientQueue(QueuePath, false);
    queue->checkIntact();
    if (NumOfRecs >= 1) listed = queue->newest(NumOfRecs);
  }
  std::string html = QueueHTMLOf(listed);
  notifyHost();
  return html;
}

std::string CTamsek::QueueHTMLOf(const std::vector<queuedb::ListedRequest>& Rows) {
  std::vector<QueueHtmlRow> rows;
  // Listed highest first, shown in ascending order.
  for (auto r = Rows.rbegin(); r != Rows.rend(); ++r)
    rows.push_back({NullToNone(r->databasePath), NullToNone(r->reportName), NullToNone(r->reportFile),
                    r->timeStamp ? generalDateText(*r->timeStamp) : "NONE", r->complete,
                    NullToNone(r->errorMessage)});
  return rows.empty() ? kQueueEmpty : queueHtmlTable(rows);
}

std::int16_t CTamsek::ArchiveQueue(const std::string& QueuePath) {
  std::int64_t moved = 0;
  return ArchiveQueue(QueuePath, moved);
}

std::int16_t CTamsek::ArchiveQueue(const std::string& QueuePath, std::int64_t& Moved) {
  Moved = 0;
  std::int16_t outcome = 1;
  Retry retry(true);
  try {
    std::unique_ptr<queuedb::ClientQueue> queue;
    // Rows are moved out of a file only once it is known to be whole.
    retry([&] {
      queue = queuedb::openClientQueue(QueuePath, false);
      queue->checkIntact();
    });
    retry([&] { queue->archiveCompleted(Moved); });
  } catch (const GiveUp&) {
    outcome = 0;
  }
  archiveFailure_ = outcome == 1 ? "" : retry.lastFailure();
  notifyHost();
  return outcome;
}

}  // namespace quorlin::client
