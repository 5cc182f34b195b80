#include "server/queue/run_queue.h"

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "config/config.h"
#include "engine/cancel/cancel.h"
#include "engine/export/output_file.h"
#include "pgsql/pgsql.h"
#include "queuedb/next_sequence.h"
#include "queuedb/queue_request.h"
#include "queuedb/request_starts.h"
#include "sqlite/sqlite.h"
#include "server/queue/engine_access.h"
#include "server/queue/produce_report.h"
#include "server/queue/report_files.h"
#include "server/queue/run_queue_internal.h"

namespace quorlin::queue {

std::int16_t QueueRunning = 0;
std::string PendingTestFormat;

void Yield::sleep(std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); }
void StatusLine::setLastFailure(const std::string&) {}

const formats::ReportFormat& normaliseFormat(const std::string& reportFormat) {
  if (const formats::ReportFormat* known = formats::byCode(reportFormat)) return *known;
  return formats::byWriter(formats::Writer::Pdf);
}

std::string outputFileName(std::int32_t sequence, std::int16_t maxReports, std::string_view extension) {
  if (maxReports == 0) throw std::domain_error("Division by zero");
  // C++'s remainder has the sign of the dividend, as the naming rule wants.
  return "Report" + std::to_string(sequence % maxReports) + "." + std::string(extension);
}

bool isReportFileName(std::string_view name) {
  constexpr std::string_view kPrefix = "Report";
  if (name.substr(0, kPrefix.size()) != kPrefix) return false;
  std::size_t i = kPrefix.size();
  if (i < name.size() && name[i] == '-') ++i;
  const std::size_t digits = i;
  while (i < name.size() && std::isdigit(static_cast<unsigned char>(name[i]))) ++i;
  if (i == digits) return false;
  // A unique name's random part ([output] names=unique).
  if (i < name.size() && name[i] == '-') {
    const std::size_t random = ++i;
    while (i < name.size() && std::isxdigit(static_cast<unsigned char>(name[i]))) ++i;
    if (i == random) return false;
  }
  if (i >= name.size() || name[i] != '.') return false;
  const std::string_view extension = name.substr(i + 1);
  for (const formats::ReportFormat& f : formats::kFormats)
    if (f.extension == extension) return true;
  return false;
}

void removeStaleTemporaries(const std::string& folder) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto target = exporting::pendingTargetOf(name);
    if (target && isReportFileName(*target) && it->is_regular_file(ec)) {
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
    }
  }
}

std::string describeFailure(std::int32_t sequence, const std::string& reportName,
                            const std::string& databasePath, const std::string& error) {
  // A database URI may carry a password, which no log line shows.
  const std::string database = pgsql::isUri(databasePath) ? pgsql::redactedUri(databasePath) : databasePath;
  return "Request " + std::to_string(sequence) + " (report '" + reportName + "', database '" + database +
         "'): " + error;
}

WhereSplit splitWhere(const std::string& queryText) {
  if (queryText.size() >= 5) {
    std::string head = queryText.substr(0, 5);
    for (char& c : head) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (head == "WHERE") return {"", queryText.substr(5)};
  }
  return {queryText, ""};
}

namespace {

std::string queuePath(const std::string& folder) {
  return folder + "/" + std::string(queuedb::kQueueFileName);
}

// The quitting of the engine at the end of a run, whatever ended it.
struct AccessInstance {
  std::unique_ptr<AccessApplication> app;
  ~AccessInstance() {
    if (!app) return;
    try {
      app->Quit(acQuitSaveNone);
    } catch (...) {
      // Quitting never fails towards the loop.
    }
  }
};

std::int32_t readSequence(sqlite::Statement& row) {
  switch (row.type(0)) {
    case SQLITE_NULL: throw std::runtime_error("Invalid use of Null: the request's Sequence is Null.");
    case SQLITE_INTEGER: break;
    default: throw std::runtime_error("Type mismatch: the request's Sequence is not a whole number.");
  }
  std::int64_t v = row.int64(0);
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    throw std::runtime_error("Overflow: the request's Sequence " + std::to_string(v) +
                             " is out of range.");
  return static_cast<std::int32_t>(v);
}

// The run's view of the queue: the rows that were incomplete at the last
// requery, read field by field when their turn comes.
class QueueRecordset {
 public:
  explicit QueueRecordset(sqlite::Database& db)
      : db_(db),
        requery_(db.prepare("SELECT rowid FROM tblReportQueue WHERE Complete=0 ORDER BY rowid")),
        read_(db.prepare("SELECT Sequence, DatabasePath, ReportName, QueryName, QueryText, "
                         "ReportFormat, P1, P2, P3, P4, P5, P6, P7, P8, P9, P10 "
                         "FROM tblReportQueue WHERE rowid=?1 AND Complete=0")),
        // A row its caller withdrew meanwhile keeps the withdrawal: the
        // caller has gone and was told why.
        write_(db.prepare("UPDATE tblReportQueue SET ReportFile=?1, ErrorMessage=?2, "
                          "Complete=1, TimeStamp=?3 WHERE rowid=?4 AND Complete=0")) {}

  void requery() {
    rows_.clear();
    requery_.reset();
    while (requery_.step()) rows_.push_back(requery_.int64(0));
    requery_.reset();
    pos_ = 0;
  }

  bool eof() const { return pos_ >= rows_.size(); }
  void moveNext() { ++pos_; }
  std::int64_t rowId() const { return rows_[pos_]; }

  // Positions the read statement on the current row; false when another
  // program removed or completed (withdrew) the row since the requery.
  sqlite::Statement* current() {
    read_.reset();
    read_.bind(1, rows_[pos_]);
    return read_.step() ? &read_ : nullptr;
  }

  // Ends the read of the current row, so no read snapshot stays open while
  // the report is produced.
  void releaseRow() { read_.reset(); }

  // Completes the current row and forgets its starts, in one transaction.
  // A completion the database refuses is kept in `pending` for a later run,
  // then the failure goes on to end this run.
  void complete(std::int32_t sequence, const std::optional<std::string>& reportFile,
                const std::optional<std::string>& errorMessage, std::vector<PendingCompletion>& pending) {
    PendingCompletion c{rows_[pos_], sequence, reportFile, errorMessage, queuedb::localTimeStamp()};
    try {
      write(c);
    } catch (...) {
      pending.push_back(std::move(c));
      throw;
    }
  }

  // Writes the completions an earlier run could not write, all or none. A
  // row completed or removed since by someone else is left as it is.
  void writePending(std::vector<PendingCompletion>& pending) {
    if (pending.empty()) return;
    sqlite::WriteTransaction tx(db_);
    auto update = db_.prepare("UPDATE tblReportQueue SET ReportFile=?1, ErrorMessage=?2, Complete=1, "
                              "TimeStamp=?3 WHERE rowid=?4 AND Sequence=?5 AND Complete=0");
    for (const PendingCompletion& c : pending) {
      update.reset();
      update.bind(1, c.reportFile).bind(2, c.errorMessage).bind(3, c.timeStamp).bind(4, c.row);
      update.bind(5, static_cast<std::int64_t>(c.sequence));
      update.step();
      starts_.forget(c.row);
    }
    tx.commit();
    pending.clear();
  }

  queuedb::RequestStarts& starts() { return starts_; }

 private:
  void write(const PendingCompletion& c) {
    sqlite::WriteTransaction tx(db_);
    write_.reset();
    write_.bind(1, c.reportFile).bind(2, c.errorMessage).bind(3, c.timeStamp).bind(4, c.row);
    write_.step();
    write_.reset();
    starts_.forget(c.row);
    tx.commit();
  }

  sqlite::Database& db_;
  sqlite::Statement requery_, read_, write_;
  queuedb::RequestStarts starts_{db_};
  std::vector<std::int64_t> rows_;
  std::size_t pos_ = 0;
};

// What a run reads from quorlin.conf: [limits] in the engine's terms and
// [output]. Each value the file holds but the server cannot use is told once
// a run, on stderr.
struct RunOptions {
  engine::limits::Limits limits;
  config::OutputOptions output;
};
RunOptions runOptions(const std::string& programFolder) {
  const config::Config c = config::loadConfig(programFolder);
  for (const std::string& problem : c.problems) std::fprintf(stderr, "Reports: %s\n", problem.c_str());
  const config::Limits& l = c.limits;
  return {{l.seconds, l.pages, l.memoryMb}, c.output};
}

// A failed request, told on stderr and in the console's status line.
void reportFailure(QueueContext& ctx, const std::string& description) {
  std::fprintf(stderr, "Reports: %s\n", description.c_str());
  std::fflush(stderr);
  ctx.status->setLastFailure(description);
}

// Produces one report with the loop's turns to the window system inside it,
// so a stop (QueueRunning cleared at a turn) cancels it within a poll of the
// engine. Returns ProduceReport's result and whether a stop came meanwhile.
std::string produceCancellably(QueueContext& ctx, AccessApplication& app, const std::string& databasePath,
                               std::string& currentDatabasePath, const std::string& reportName,
                               const std::string& queryName, const WhereSplit& split, const std::string& fileName,
                               const formats::ReportFormat& format, const engine::limits::Limits& limits,
                               const engine::RequestValues& values, bool& stopped) {
  engine::Cancel cancel;
  std::string result;
  {
    engine::CancelScope scope(cancel, [&] {
      ctx.yield->yield();
      if (QueueRunning != -1) cancel.request();
    });
    EngineRequest request(app, limits, values);
    result = ProduceReport(app, *ctx.settings, databasePath, currentDatabasePath, reportName, queryName,
                           split.queryText, split.whereClause, fileName, std::string(format.code));
  }
  stopped = cancel.requested();
  return result;
}

void handleRow(QueueContext& ctx, AccessApplication& app, QueueRecordset& rs,
               std::string& currentDatabasePath, const RunOptions& run) {
  const engine::limits::Limits& limits = run.limits;
  sqlite::Statement* row = rs.current();
  if (!row) return;
  std::int32_t sequence = 0;
  try {
    sequence = readSequence(*row);
    if (row->isNull(5)) throw std::runtime_error("Invalid use of Null: the request's ReportFormat is Null.");
  } catch (const std::exception& e) {
    // A poison row is completed with its error; left waiting, it would end
    // every later run at the same place.
    const std::string error = e.what();
    const std::string description = describeFailure(sequence, row->text(2), row->text(1), error);
    rs.releaseRow();
    rs.complete(sequence, std::nullopt, error, ctx.pendingCompletions);
    reportFailure(ctx, description);
    return;
  }
  const std::string databasePath = row->text(1);
  const std::string reportName = row->text(2);
  const std::string queryName = row->text(3);
  const WhereSplit split = splitWhere(row->text(4));
  const formats::ReportFormat& format = normaliseFormat(row->text(5));
  engine::RequestValues values;
  for (std::size_t p = 0; p < values.size(); ++p) values[p] = row->optionalText(static_cast<int>(6 + p));
  rs.releaseRow();
  const std::string fileName = nameReportFile(sequence, ctx.settings->MaxReports, format.extension, run.output.names);

  // A start that was never followed by a completion means the server went
  // down on this request; a request that did that twice is not tried again.
  if (rs.starts().count(rs.rowId(), sequence) >= queuedb::kMaxStarts) {
    rs.complete(sequence, std::nullopt, kStoppedOnIt, ctx.pendingCompletions);
    reportFailure(ctx, describeFailure(sequence, reportName, databasePath, kStoppedOnIt));
    return;
  }
  rs.starts().recordStart(rs.rowId(), sequence);

  ctx.status->setStatus("Creating report '" + reportName + "' as '" + fileName + "'");
  bool stopped = false;
  const std::string result = produceCancellably(ctx, app, databasePath, currentDatabasePath, reportName,
                                                queryName, split, fileName, format, limits, values, stopped);
  if (result == kNoError) {
    // Finished before the stop could reach it: the report stands.
    rs.complete(sequence, fileName, std::nullopt, ctx.pendingCompletions);
    ctx.status->setLastFailure("");
  } else if (stopped) {
    // Abandoned: no partial file, and the row waits for the next run as if
    // it had not been started.
    std::remove((ctx.settings->ReportDirectory + "/" + fileName).c_str());
    rs.starts().undoStart(rs.rowId());
  } else {
    rs.complete(sequence, std::nullopt, result, ctx.pendingCompletions);
    reportFailure(ctx, describeFailure(sequence, reportName, databasePath, result));
  }
}

}  // namespace

RunEnd RunQueue(QueueContext& ctx) {
  // Declared before the try so that a failure shows in the status line
  // before the engine is quit.
  AccessInstance access;
  try {
    std::string currentDatabasePath;
    access.app = ctx.startAccess();
    if (!access.app) throw std::runtime_error("The report engine could not be started.");
    access.app->setVisible(ctx.settings->HideAccess != 0);
    // Read at the start of each run: a changed limit applies from the next Start.
    const RunOptions run = runOptions(ctx.programFolder);
    OldReportRemoval oldReports(run.output.keepHours);

    sqlite::Database db(queuePath(ctx.programFolder));
    QueueRecordset rs(db);
    rs.writePending(ctx.pendingCompletions);
    removeStaleTemporaries(ctx.settings->ReportDirectory);
    QueueRunning = -1;
    while (QueueRunning == -1) {
      ctx.status->setStatus("Waiting for report requests...");
      rs.requery();
      // A stop ends the pass at the next row, so it takes effect at once.
      while (!rs.eof() && QueueRunning == -1) {
        handleRow(ctx, *access.app, rs, currentDatabasePath, run);
        rs.moveNext();
        ctx.yield->yield();
      }
      oldReports.run(ctx.settings->ReportDirectory);
      if (PendingTestFormat.size() == 3) SubmitTestRequest(ctx.programFolder);
      ctx.yield->yield();
      if (QueueRunning == -1) ctx.yield->sleep(std::chrono::milliseconds(400));
    }
    return RunEnd::Stopped;
  } catch (const std::exception& e) {
    ctx.status->setStatus(std::string("ERROR: ") + e.what());
  } catch (...) {
    ctx.status->setStatus("ERROR: an unknown failure ended the run.");
  }
  return RunEnd::Failed;
}

void SubmitTestRequest(const std::string& programFolder) {
  try {
    sqlite::Database db(queuePath(programFolder));
    const std::int32_t n = queuedb::allocateSequence(db);
    auto insert = db.prepare(
        "INSERT INTO tblReportQueue (Sequence, DatabasePath, ReportName, QueryName, QueryText, "
        "ReportFormat) VALUES (?1, ?2, 'rptTest', 'qryTest', 'Select * from tblTest', ?3)");
    insert.bind(1, static_cast<std::int64_t>(n))
        .bind(2, programFolder + "/" + std::string(queuedb::kArchiveFileName))
        .bind(3, PendingTestFormat);
    sqlite::WriteTransaction tx(db);
    insert.step();
    tx.commit();
  } catch (const std::exception&) {
    // A test request that cannot be queued is dropped without a word.
  }
  PendingTestFormat.clear();
}

}  // namespace quorlin::queue
