#include "server/queue/run_queue.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "config/config.h"
#include "engine/data/backend.h"
#include "engine/cancel/cancel.h"
#include "engine/export/output_file.h"
#include "engine/report/locale.h"
#include "env/env.h"
#include "pgsql/pgsql.h"
#include "queuedb/queue_request.h"
#include "queuedb/report_file_record.h"
#include "queuedb/request_starts.h"
#include "server/queue/engine_access.h"
#include "server/health/health.h"
#include "server/log/log.h"
#include "server/queue/presence.h"
#include "server/queue/produce_report.h"
#include "server/queue/queue_outage.h"
#include "server/queue/report_files.h"
#include "version/version.h"
#include "server/queue/run_queue_internal.h"

namespace quorlin::queue {

std::int16_t QueueRunning = 0;
std::string PendingTestFormat;

void Yield::sleep(std::chrono::milliseconds ms, const std::function<void(std::chrono::milliseconds)>& wait) {
  wait(ms);
}
void Yield::retryPause(std::chrono::milliseconds ms, const std::function<void(std::chrono::milliseconds)>& wait) {
  wait(ms);
}
void StatusLine::setLastFailure(const std::string&) {}
void StatusLine::requestCompleted(const CompletedRequest&) {}
void StatusLine::setWaiting(std::size_t) {}
void StatusLine::testRequestSubmitted(std::optional<std::int32_t>, const std::string&) {}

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

void removeStaleTemporaries(const std::string& folder, const std::function<std::vector<std::string>()>& inUse) {
  std::error_code ec;
  std::vector<std::filesystem::path> found;
  std::vector<std::string> targets;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto target = exporting::pendingTargetOf(name);
    if (target && isReportFileName(*target) && it->is_regular_file(ec)) {
      found.push_back(it->path());
      targets.push_back(*target);
    }
  }
  if (found.empty()) return;
  // Asked after the listing: a server claims a request before it makes the
  // request's temporary, so every temporary listed whose writer still
  // works has a live claim by now.
  std::vector<std::string> busy;
  try {
    if (inUse) busy = inUse();
  } catch (const std::exception&) {
    return;  // unknown: nothing is removed
  }
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (std::find(busy.begin(), busy.end(), targets[i]) != busy.end()) continue;
    std::error_code ignored;
    std::filesystem::remove(found[i], ignored);
  }
}

std::string describeRequest(std::int32_t sequence, const std::string& reportName, const std::string& databasePath) {
  // A database URI may carry a password, which no log line shows.
  const std::string database = pgsql::isUri(databasePath) ? pgsql::redactedUri(databasePath) : databasePath;
  return "Request " + std::to_string(sequence) + " (report '" + reportName + "', database '" + database + "')";
}

std::string describeFailure(std::int32_t sequence, const std::string& reportName,
                            const std::string& databasePath, const std::string& error) {
  return describeRequest(sequence, reportName, databasePath) + ": " + error;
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

// Why a request cannot be produced at all ("" when it can): a Sequence
// that is not a 32-bit whole number, or a Null ReportFormat.
std::string poisonProblem(const queuedb::ClaimedRequest& r) {
  switch (r.sequenceKind) {
    case queuedb::SequenceKind::Null: return "Invalid use of Null: the request's Sequence is Null.";
    case queuedb::SequenceKind::Other: return "Type mismatch: the request's Sequence is not a whole number.";
    case queuedb::SequenceKind::Integer: break;
  }
  if (r.sequence < std::numeric_limits<std::int32_t>::min() || r.sequence > std::numeric_limits<std::int32_t>::max())
    return "Overflow: the request's Sequence " + std::to_string(r.sequence) + " is out of range.";
  if (!r.ReportFormat) return "Invalid use of Null: the request's ReportFormat is Null.";
  return "";
}

// The [limits] of quorlin.conf in the engine's terms, and the [queue] and
// [output] values of a run. Each value the file holds but the server cannot
// use is told once a run, on stderr.
struct RunOptions {
  engine::limits::Limits limits;
  config::QueueOptions queue;
  config::OutputOptions output;
};

RunOptions runOptions(const std::string& programFolder) {
  const config::Config c = config::loadConfig(programFolder);
  for (const std::string& problem : c.problems) serverlog::line(serverlog::Level::Warning, problem);
  // A file changed into one with a [queue] mistake since the program
  // started: the run does not start either.
  if (c.mustNotStart) throw std::runtime_error(config::startRefusal(programFolder));
  if (c.output.store == config::OutputStore::Queue && !pgsql::isUri(c.queue.url))
    throw std::runtime_error("not started: [output] store=queue keeps report files in a PostgreSQL queue's "
                             "database, but this server's queue is a SQLite file; set [queue] url to a "
                             "postgresql:// URI, or [output] store to folder.");
  engine::setDefaultLocale(c.output.locale);
  const config::Limits& l = c.limits;
  return {{l.seconds, l.pages, l.memoryMb, l.rowMemoryMb, l.outputMb}, c.queue, c.output};
}

using serverlog::Level;

std::string number(long long n) { return std::to_string(n); }

// Milliseconds since `start`, on the env/env.h clock.
long long msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(env::now() - start).count();
}

// A queue or database as the log and the status show it: a URI without its
// password.
std::string shownLocation(const std::string& location) {
  return pgsql::isUri(location) ? pgsql::redactedUri(location) : location;
}

// What the run did, for its stop line and the service's status.
struct RunTally {
  int done = 0, failed = 0, abandoned = 0;
  std::string lastOutcome = "none yet";
  // The requester databases out of reach, since when.
  std::map<std::string, std::chrono::steady_clock::time_point> lostDatabases;
};

// A requester database whose server could not be reached is logged once as
// lost, with the request that found it so, and once as regained at the
// first request that reached it again, whatever that request's outcome.
void noteDatabase(RunTally& tally, const std::string& databasePath, std::int32_t sequence,
                  const std::string& result) {
  const bool unreachable = result.rfind(engine::kCouldNotConnect, 0) == 0;
  const auto lost = tally.lostDatabases.find(databasePath);
  const std::string shown = shownLocation(databasePath);
  if (unreachable && lost == tally.lostDatabases.end()) {
    tally.lostDatabases.emplace(databasePath, env::now());
    serverlog::event(Level::Warning, "database-lost",
                     {{"database", shown}, {"number", number(sequence)}, {"error", result}});
  } else if (!unreachable && lost != tally.lostDatabases.end()) {
    serverlog::event(Level::Notice, "database-regained",
                     {{"database", shown}, {"number", number(sequence)}, {"down_ms", number(msSince(lost->second))}});
    tally.lostDatabases.erase(lost);
  }
}

// The service's status line between passes.
void tellWaiting(const RunTally& tally, std::size_t waiting) {
  health::status("Waiting requests: " + std::to_string(waiting) + "; last: " + tally.lastOutcome);
}

// A failed request: its log line, the console's last-failure line (the
// describeFailure text) and the service's status.
void reportFailure(QueueContext& ctx, RunTally& tally, std::int32_t sequence, const std::string& reportName,
                   const std::string& databasePath, std::string_view format, long long ms,
                   const std::string& error) {
  serverlog::event(Level::Warning, "request",
                   {{"number", number(sequence)}, {"outcome", "failed"}, {"report", reportName},
                    {"format", std::string(format)}, {"ms", number(ms)}, {"bytes", "0"},
                    {"database", shownLocation(databasePath)},
                    {"error", error}});
  ++tally.failed;
  tally.lastOutcome = "request " + number(sequence) + " failed: " + serverlog::folded(error);
  ctx.status->setLastFailure(describeFailure(sequence, reportName, databasePath, error));
  ctx.status->requestCompleted({sequence, describeRequest(sequence, reportName, databasePath), std::nullopt, error});
}

// What one run works with.
struct Run {
  QueueContext& ctx;
  AccessApplication& app;
  queuedb::ServerQueue& queue;
  const RunOptions& options;
  std::string& currentDatabasePath;
  RunTally& tally;
  Presence presence;
};

// Writes a completion; one the database refuses is kept for a later run,
// then the failure goes on to end this run. False when another server took
// the claim over, which the log tells. A report file's identity is read
// here, once the file is in place, and goes with the completion, so that
// its link serves this file and no later one under the same name.
// With `log`, the request's execution record goes with the completion, its
// outcome `kind` and its end now.
bool complete(Run& run, std::int64_t row, std::int32_t sequence, const std::optional<std::string>& reportFile,
              const std::optional<std::string>& errorMessage, std::optional<queuedb::ExecutionRecord> log = std::nullopt,
              queuedb::OutcomeKind kind = queuedb::OutcomeKind::Failed) {
  PendingCompletion c{row, sequence, reportFile, errorMessage, queuedb::localTimeStamp(), std::nullopt};
  if (reportFile) c.file = queuedb::identifyFile(run.ctx.settings->ReportDirectory + "/" + *reportFile);
  if (log) {
    log->outcome = queuedb::outcomeName(reportFile ? queuedb::OutcomeKind::Done : kind);
    log->error = errorMessage;
    log->finishedAt = wallSeconds();
    if (c.file) log->bytes = c.file->size;
    c.log = std::move(log);
  }
  // Stored before the completion is written, so a completed request never
  // points at a file the database lacks; a failure here leaves the claim
  // to be taken again, and the report made again, once the queue is back.
  if (reportFile && run.options.output.store == config::OutputStore::Queue)
    run.queue.storeReport(sequence, *reportFile, run.ctx.settings->ReportDirectory + "/" + *reportFile);
  bool held = false;
  try {
    held = run.queue.complete(c);
  } catch (...) {
    run.ctx.pendingCompletions.push_back(std::move(c));
    throw;
  }
  if (!held)
    serverlog::event(Level::Warning, "request",
                     {{"number", number(sequence)}, {"outcome", "lapsed"},
                      {"note", "this server's claim lapsed and another server took the request over; its outcome "
                               "here is dropped"}});
  return held;
}

// Produces one report with the loop's turns to the window system inside it,
// so a stop (QueueRunning cleared at a turn) cancels it within a poll of the
// engine; the claim's lease is renewed at those turns. Returns
// ProduceReport's result; `stopped` tells whether a stop came meanwhile,
// `lost` whether the claim passed to another server or the request was
// withdrawn meanwhile.
std::string produceCancellably(Run& run, std::int64_t row, const std::string& databasePath,
                               const std::string& reportName, const std::string& queryName, const WhereSplit& split,
                               const std::string& fileName, const formats::ReportFormat& format,
                               const engine::RequestValues& values, bool& stopped,
                               bool& lost, queuedb::ExecutionRecord& log, queuedb::OutcomeKind& kind) {
  engine::Cancel cancel;
  std::string result;
  // Renewed well before the lease ends, so a busy database or a slow turn
  // never lets it lapse while the server works.
  const auto renewEvery = std::chrono::milliseconds(run.options.queue.leaseSeconds * 1000 / 3);
  auto lastRenewal = env::now();
  RequestTerms terms;
  terms.limits = run.options.limits;
  terms.values = values;
  terms.csvFormulas = run.options.output.csvFormulas;
  terms.pdfA = run.options.output.pdfA;
  terms.cancel = &cancel;
  terms.pump = [&] {
    run.ctx.yield->yield();
    health::alive();
    if (QueueRunning != -1) cancel.request();
    if (env::now() - lastRenewal < renewEvery) return;
    try {
      if (!run.queue.renew(row)) {
        lost = true;
        cancel.request();
      }
      lastRenewal = env::now();
      run.presence.beat(run.queue, log.sequence);
    } catch (const std::exception&) {
      // A busy or failing queue: tried again at the next turn.
    }
  };
  {
    RequestScope request(run.app, terms);
    log.startedAt = wallSeconds();
    result = ProduceReport(run.app, *run.ctx.settings, databasePath, run.currentDatabasePath, reportName, queryName,
                           split.queryText, split.whereClause, fileName, std::string(format.code), &kind);
  }
  const engine::RequestFacts facts = run.app.requestFacts();
  log.readSeconds = facts.readSeconds;
  log.layoutSeconds = facts.layoutSeconds;
  log.writeSeconds = facts.writeSeconds;
  log.rows = facts.rows;
  log.pages = facts.pages;
  stopped = cancel.requested() && !lost;
  return result;
}

void handleRow(Run& run, std::int64_t rowId) {
  QueueContext& ctx = run.ctx;
  std::string fileName;
  // The file is named inside the claim, so other servers see which
  // temporary is in use; a naming failure (MaxReports 0) takes no claim
  // and ends the run, leaving the row waiting.
  auto claimed = run.queue.claim(rowId, [&](const queuedb::ClaimedRequest& r) -> std::string {
    if (!poisonProblem(r).empty()) return "";
    // Named once: a unique name is random, and the claim records it.
    fileName = nameReportFile(static_cast<std::int32_t>(r.sequence), ctx.settings->MaxReports,
                              normaliseFormat(*r.ReportFormat).extension, run.options.output.names);
    return fileName;
  });
  if (!claimed) return;  // completed, withdrawn or claimed by another server meanwhile
  queuedb::ExecutionRecord log = run.presence.record(*claimed);
  const std::string databasePath = claimed->DatabasePath.value_or("");
  const std::string reportName = claimed->ReportName.value_or("");
  if (const std::string error = poisonProblem(*claimed); !error.empty()) {
    // A poison row is completed with its error; left waiting, it would end
    // every later run at the same place.
    const bool readable = claimed->sequenceKind == queuedb::SequenceKind::Integer &&
                          claimed->sequence >= std::numeric_limits<std::int32_t>::min() &&
                          claimed->sequence <= std::numeric_limits<std::int32_t>::max();
    const std::int32_t sequence = readable ? static_cast<std::int32_t>(claimed->sequence) : 0;
    if (complete(run, rowId, sequence, std::nullopt, error, log, queuedb::OutcomeKind::BadRequest))
      reportFailure(ctx, run.tally, sequence, reportName, databasePath, claimed->ReportFormat.value_or(""), 0,
                    error);
    return;
  }
  const auto sequence = static_cast<std::int32_t>(claimed->sequence);
  const std::string queryName = claimed->QueryName.value_or("");
  const WhereSplit split = splitWhere(claimed->QueryText.value_or(""));
  const formats::ReportFormat& format = normaliseFormat(*claimed->ReportFormat);
  log.reportFormat = std::string(format.code);
  engine::RequestValues values;
  for (std::size_t p = 0; p < values.size(); ++p) values[p] = claimed->P[p];

  // A start that was never followed by a completion means a server went
  // down on this request; a request that did that twice is not tried again.
  if (claimed->earlierStarts >= queuedb::kMaxStarts) {
    if (complete(run, rowId, sequence, std::nullopt, kStoppedOnIt, log, queuedb::OutcomeKind::Stopped))
      reportFailure(ctx, run.tally, sequence, reportName, databasePath, format.code, 0, kStoppedOnIt);
    return;
  }

  ctx.status->setStatus("Creating report '" + reportName + "' as '" + fileName + "'");
  bool stopped = false, lost = false;
  queuedb::OutcomeKind kind = queuedb::OutcomeKind::Failed;
  const auto started = env::now();
  const std::string result =
      produceCancellably(run, rowId, databasePath, reportName, queryName, split, fileName, format, values, stopped,
                         lost, log, kind);
  const long long ms = msSince(started);
  if (!stopped && !lost) noteDatabase(run.tally, databasePath, sequence, result);
  if (lost) {
    // Another server holds the request now and writes the same file, or
    // its caller withdrew it (a wait limit, a cancel), which the completion
    // keeps: the engine was stopped either way.
    complete(run, rowId, sequence, std::nullopt, result);
  } else if (result == kNoError) {
    // Finished before the stop could reach it: the report stands.
    if (complete(run, rowId, sequence, fileName, std::nullopt, log)) {
      std::error_code ec;
      const auto bytes = std::filesystem::file_size(ctx.settings->ReportDirectory + "/" + fileName, ec);
      serverlog::event(Level::Info, "request",
                       {{"number", number(sequence)}, {"outcome", "done"}, {"report", reportName},
                        {"format", std::string(format.code)}, {"ms", number(ms)},
                        {"bytes", number(ec ? 0 : static_cast<long long>(bytes))}, {"file", fileName}});
      ++run.tally.done;
      run.tally.lastOutcome = "request " + number(sequence) + " done in " + number(ms) + " ms";
      ctx.status->setLastFailure("");
      ctx.status->requestCompleted({sequence, describeRequest(sequence, reportName, databasePath), fileName, ""});
    }
  } else if (stopped) {
    // Abandoned: no partial file, and the row waits for the next run as if
    // it had not been started.
    std::remove((ctx.settings->ReportDirectory + "/" + fileName).c_str());
    run.queue.abandon(rowId);
    serverlog::event(Level::Notice, "abandoned",
                     {{"number", number(sequence)}, {"report", reportName}, {"format", std::string(format.code)},
                      {"ms", number(ms)}, {"reason", "stop"}, {"note", "the request waits for the next start"}});
    ++run.tally.abandoned;
  } else if (complete(run, rowId, sequence, std::nullopt, result, log, kind)) {
    reportFailure(ctx, run.tally, sequence, reportName, databasePath, format.code, ms, result);
  }
}

void submitTest(queuedb::ServerQueue& queue, const std::string& programFolder, StatusLine* status) {
  try {
    const std::int32_t sequence =
        queue.submitTestRequest(programFolder + "/" + std::string(queuedb::kArchiveFileName), "rptTest",
                                "qryTest", "Select * from tblTest", PendingTestFormat);
    if (status) status->testRequestSubmitted(sequence, "");
  } catch (const std::exception& e) {
    // Dropped: the loop goes on; only the console's test window tells it.
    if (status) status->testRequestSubmitted(std::nullopt, e.what());
  }
  PendingTestFormat.clear();
}

// The run's first line: what this server serves, and how.
void logStart(const QueueContext& ctx, const RunOptions& options, const std::string& location) {
  const engine::limits::Limits& l = options.limits;
  serverlog::event(Level::Info, "start",
                   {{"version", std::string(kVersion)},
                    {"folder", ctx.programFolder},
                    {"queue", shownLocation(location)},
                    {"reports", ctx.settings->ReportDirectory},
                    // [limits] under their quorlin.conf keys.
                    {"seconds", number(l.seconds)},
                    {"pages", number(l.pages)},
                    {"memory_mb", number(l.memoryMb)},
                    {"output_mb", number(l.outputMb)},
                    {"keep_hours", number(options.output.keepHours)},
                    {"store", options.output.store == config::OutputStore::Queue ? "queue" : "folder"},
                    {"server", ctx.serverId}});
}

void logStop(const RunTally& tally) {
  serverlog::event(Level::Info, "stop",
                   {{"done", number(tally.done)}, {"failed", number(tally.failed)},
                    {"abandoned", number(tally.abandoned)}});
}

// The pause before the next try of a queue out of reach, with the loop's
// turns to the window system inside it, so a stop ends it at once. False
// when a stop came.
bool pauseBeforeRetry(QueueContext& ctx, std::chrono::milliseconds pause) {
  constexpr auto kTurn = std::chrono::milliseconds(100);
  ctx.yield->retryPause(pause, [&](std::chrono::milliseconds ms) {
    const auto end = env::now() + ms;
    while (QueueRunning == -1) {
      health::alive();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - env::now());
      if (left.count() <= 0) break;
      env::sleepFor(std::min(left, kTurn));
      ctx.yield->yield();
    }
  });
  return QueueRunning == -1;
}

}  // namespace

RunEnd RunQueue(QueueContext& ctx) {
  // Declared before the try so that a failure shows in the status line
  // before the engine is quit.
  AccessInstance access;
  try {
    access.app = ctx.startAccess();
    if (!access.app) throw std::runtime_error("The report engine could not be started.");
    access.app->setVisible(ctx.settings->HideAccess != 0);
    // Read at the start of each run: a changed value applies from the next Start.
    const RunOptions options = runOptions(ctx.programFolder);
    OldReportRemoval oldReports(options.output.keepHours);
    auto nextStoredSweep = env::now();
    const std::string location = queuedb::queueLocation(ctx.programFolder, options.queue.url);
    logStart(ctx, options, location);
    RunTally tally;
    QueueOutage outage(shownLocation(location));
    // What the engine has open outlives a queue lost and opened again.
    std::string currentDatabasePath;
    // Whether this run has set QueueRunning: cleared after that, it was a stop.
    bool running = false;
    // Each turn opens the queue; a queue out of reach (queue_outage.h) is
    // tried again after a pause, with the engine kept.
    for (;;) {
      bool opening = true;
      try {
        auto queue = queuedb::openServerQueue(location, ctx.serverId, options.queue.leaseSeconds,
                                              options.queue.wakeUps);
        Run run{ctx, *access.app, *queue, options, currentDatabasePath, tally,
                Presence(ctx.serverId, ctx.programFolder)};
        run.presence.beat(*queue, std::nullopt, true);
        queue->completeAll(ctx.pendingCompletions);
        removeStaleTemporaries(ctx.settings->ReportDirectory, [&] { return queue->claimedOutputFiles(); });
        QueueRunning = -1;
        running = true;
        while (QueueRunning == -1) {
          ctx.status->setStatus("Waiting for report requests...");
          const std::vector<std::int64_t> rows = queue->waitingRows();
          if (opening) {
            opening = false;
            outage.reached();
            health::ready();
          }
          tellWaiting(tally, rows.size());
          ctx.status->setWaiting(rows.size());
          health::alive();
          // A stop ends the pass at the next row, so it takes effect at once.
          for (std::size_t i = 0; i < rows.size() && QueueRunning == -1; ++i) {
            handleRow(run, rows[i]);
            ctx.status->setWaiting(rows.size() - i - 1);
            ctx.yield->yield();
          }
          if (const int removed = oldReports.run(ctx.settings->ReportDirectory); removed > 0)
            serverlog::event(Level::Info, "removed",
                             {{"files", number(removed)}, {"rule", "keep_hours=" + number(options.output.keepHours)},
                              {"folder", ctx.settings->ReportDirectory}});
          // The files the queue's database keeps go at the same age, looked
          // for once a minute as the folder's are.
          if (options.output.store == config::OutputStore::Queue && options.output.keepHours > 0 &&
              env::now() >= nextStoredSweep) {
            nextStoredSweep = env::now() + std::chrono::minutes(1);
            if (const std::int64_t removed = queue->removeStoredReports(options.output.keepHours); removed > 0)
            serverlog::event(Level::Info, "removed",
                             {{"files", number(removed)}, {"rule", "keep_hours=" + number(options.output.keepHours)},
                                {"folder", "queue database"}});
          }
          run.presence.beat(*queue, std::nullopt);
          if (PendingTestFormat.size() == 3) submitTest(*queue, ctx.programFolder, ctx.status);
          ctx.yield->yield();
          // The pause ends early when another program changes the queue.
          if (QueueRunning == -1)
            ctx.yield->sleep(std::chrono::milliseconds(400),
                             [&](std::chrono::milliseconds ms) { queue->waitForChange(ms); });
        }
        run.presence.stopped(*queue);
        logStop(tally);
        return RunEnd::Stopped;
      } catch (const std::exception& e) {
        const std::optional<ReachFailure> kind = reachFailure(e, opening);
        if (!kind) throw;
        const std::chrono::milliseconds pause = outage.failed(*kind, e.what());
        ctx.status->setStatus(outage.status());
        health::status(outage.status());
        // A stop that came while the queue was in use (inside a report) holds.
        if (running && QueueRunning != -1) break;
        // Stop and Exit clear it, which ends the pause.
        QueueRunning = -1;
        running = true;
        if (!pauseBeforeRetry(ctx, pause)) break;
      }
    }
    logStop(tally);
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
    const std::string url = config::loadConfig(programFolder).queue.url;
    auto queue = queuedb::openServerQueue(queuedb::queueLocation(programFolder, url), queuedb::newServerId(), 30, false);
    submitTest(*queue, programFolder, nullptr);
  } catch (const std::exception&) {
    // A test request that cannot be queued is dropped without a word.
  }
  PendingTestFormat.clear();
}

}  // namespace quorlin::queue
