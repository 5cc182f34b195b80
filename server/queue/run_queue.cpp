#include "server/queue/run_queue.h"

#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "config/config.h"
#include "queuedb/next_sequence.h"
#include "queuedb/queue_request.h"
#include "sqlite/sqlite.h"
#include "server/queue/engine_access.h"
#include "server/queue/produce_report.h"
#include "server/queue/run_queue_internal.h"

namespace quorlin::queue {

std::int16_t QueueRunning = 0;
std::string PendingTestFormat;

void Yield::sleep(std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); }

const formats::ReportFormat& normaliseFormat(const std::string& reportFormat) {
  if (const formats::ReportFormat* known = formats::byCode(reportFormat)) return *known;
  return formats::byWriter(formats::Writer::Pdf);
}

std::string outputFileName(std::int32_t sequence, std::int16_t maxReports, std::string_view extension) {
  if (maxReports == 0) throw std::domain_error("Division by zero");
  // C++'s remainder has the sign of the dividend, as the naming rule wants.
  return "Report" + std::to_string(sequence % maxReports) + "." + std::string(extension);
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
                         "ReportFormat FROM tblReportQueue WHERE rowid=?1 AND Complete=0")),
        write_(db.prepare("UPDATE tblReportQueue SET ReportFile=?1, ErrorMessage=?2, "
                          "Complete=1, TimeStamp=?3 WHERE rowid=?4")) {}

  void requery() {
    rows_.clear();
    requery_.reset();
    while (requery_.step()) rows_.push_back(requery_.int64(0));
    requery_.reset();
    pos_ = 0;
  }

  bool eof() const { return pos_ >= rows_.size(); }
  void moveNext() { ++pos_; }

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

  void complete(const std::optional<std::string>& reportFile,
                const std::optional<std::string>& errorMessage) {
    sqlite::WriteTransaction tx(db_);
    write_.reset();
    write_.bind(1, reportFile).bind(2, errorMessage).bind(3, queuedb::localTimeStamp()).bind(4, rows_[pos_]);
    write_.step();
    write_.reset();
    tx.commit();
  }

 private:
  sqlite::Database& db_;
  sqlite::Statement requery_, read_, write_;
  std::vector<std::int64_t> rows_;
  std::size_t pos_ = 0;
};

// The [limits] of quorlin.conf in the engine's terms.
engine::limits::Limits requestLimits(const std::string& programFolder) {
  const config::Limits l = config::loadConfig(programFolder).limits;
  return {l.seconds, l.pages, l.memoryMb};
}

void handleRow(QueueContext& ctx, AccessApplication& app, QueueRecordset& rs,
               std::string& currentDatabasePath, const engine::limits::Limits& limits) {
  sqlite::Statement* row = rs.current();
  if (!row) return;
  std::int32_t sequence = 0;
  try {
    sequence = readSequence(*row);
    if (row->isNull(5)) throw std::runtime_error("Invalid use of Null: the request's ReportFormat is Null.");
  } catch (const std::exception& e) {
    // A poison row is completed with its error; left waiting, it would end
    // every later run at the same place.
    rs.releaseRow();
    rs.complete(std::nullopt, e.what());
    return;
  }
  const std::string databasePath = row->text(1);
  const std::string reportName = row->text(2);
  const std::string queryName = row->text(3);
  const WhereSplit split = splitWhere(row->text(4));
  const formats::ReportFormat& format = normaliseFormat(row->text(5));
  rs.releaseRow();
  const std::string fileName = outputFileName(sequence, ctx.settings->MaxReports, format.extension);

  ctx.status->setStatus("Creating report '" + reportName + "' as '" + fileName + "'");
  std::string result;
  {
    EngineRequest request(app, limits);
    result = ProduceReport(app, *ctx.settings, databasePath, currentDatabasePath, reportName, queryName,
                           split.queryText, split.whereClause, fileName, std::string(format.code));
  }
  if (result == kNoError) rs.complete(fileName, std::nullopt);
  else rs.complete(std::nullopt, result);
}

}  // namespace

void RunQueue(QueueContext& ctx) {
  // Declared before the try so that a failure shows in the status line
  // before the engine is quit.
  AccessInstance access;
  try {
    std::string currentDatabasePath;
    access.app = ctx.startAccess();
    if (!access.app) throw std::runtime_error("The report engine could not be started.");
    access.app->setVisible(ctx.settings->HideAccess != 0);
    // Read at the start of each run: a changed limit applies from the next Start.
    const engine::limits::Limits limits = requestLimits(ctx.programFolder);

    sqlite::Database db(queuePath(ctx.programFolder));
    QueueRecordset rs(db);
    QueueRunning = -1;
    while (QueueRunning == -1) {
      ctx.status->setStatus("Waiting for report requests...");
      rs.requery();
      while (!rs.eof()) {
        handleRow(ctx, *access.app, rs, currentDatabasePath, limits);
        rs.moveNext();
        ctx.yield->yield();
      }
      if (PendingTestFormat.size() == 3) SubmitTestRequest(ctx.programFolder);
      ctx.yield->yield();
      ctx.yield->sleep(std::chrono::milliseconds(400));
    }
  } catch (const std::exception& e) {
    ctx.status->setStatus(std::string("ERROR: ") + e.what());
  } catch (...) {
    ctx.status->setStatus("ERROR: an unknown failure ended the run.");
  }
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
