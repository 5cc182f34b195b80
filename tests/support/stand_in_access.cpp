/*
 * Plays the report application for the queue's tests without rendering anything. A StandInLog both
 * scripts it (known reports and queries, failures to raise, work time, page count) and records
 * what was called, so it must outlive the objects made here, which hold references to it. The
 * application owns the open state and shares it with its DoCmd. Between beginRequest and
 * endRequest a cancel scope and a budget are in place, and the simulated work passes checkpoints
 * as it waits.
 */
#include "tests/support/stand_in_access.h"

#include <filesystem>
#include <fstream>
#include <optional>

#include "env/env.h"
#include "platform/printers.h"
#include "server/queue/outcome.h"
#include "sqlite/sqlite.h"

namespace quorlin::testing {
namespace {

using queue::AutomationError;

// What one instance has open, shared by the application and its DoCmd.
struct OpenState {
  std::optional<sqlite::Database> db;
  // Set by a report opened in preview; OutputTo with an empty name relies on it.
  std::optional<std::string> activeReport;

  void requireDatabase() const {
    if (!db) throw AutomationError("There is no current database; open one first.");
  }
  void closeAll() {
    activeReport.reset();
    db.reset();
  }
};

// The work of one report or export: the gate, then its time.
void doWork(const StandInLog& log) {
  // A gate is a path: the work is held until a file exists there, which lets a test decide when it
  // goes on. Waiting through standInWork keeps the checkpoints running meanwhile.
  if (!log.gate.empty())
    while (!std::filesystem::exists(log.gate)) standInWork(std::chrono::milliseconds(10));
  standInWork(std::chrono::milliseconds(log.workMs));
}

// Turns the engine's errors into automation errors, as the engine's own
// automation layer does.
template <typename F>
void automate(F&& f) {
  try {
    f();
  } catch (const AutomationError&) {
    // Passed on unchanged, so the kind it was thrown with is kept rather than derived again below.
    throw;
  } catch (const std::exception& e) {
    throw AutomationError(e.what(), queue::outcomeKindOf(e));
  }
}

class StandInQueryDef : public queue::QueryDef {
 public:
  StandInQueryDef(StandInLog& log, std::string name) : log_(log), name_(std::move(name)) {}
  // A query whose SQL was never set reads as an empty text, and the lookup adds that entry to the
  // log.
  std::string SQL() const override { return log_.querySql[name_]; }
  void setSQL(const std::string& sql) override {
    // Tested before anything is recorded, so a scripted failure leaves neither a call nor a
    // changed SQL text in the log.
    if (auto f = log_.failOn.find("setSQL"); f != log_.failOn.end()) throw AutomationError(f->second);
    log_.calls.push_back("setSQL " + name_ + " = " + sql);
    // Kept in the log and not in this object, so another QueryDef of the same name, or the test
    // itself, sees the new text.
    log_.querySql[name_] = sql;
  }
  void Close() override {}

 private:
  StandInLog& log_;
  std::string name_;
};

class StandInDatabase : public queue::Database {
 public:
  explicit StandInDatabase(StandInLog& log) : log_(log) {}
  std::unique_ptr<queue::QueryDef> QueryDefs(const std::string& name) override {
    if (!log_.queries.count(name))
      throw AutomationError("The query '" + name + "' does not exist.", queuedb::OutcomeKind::ReportMissing);
    return std::make_unique<StandInQueryDef>(log_, name);
  }

 private:
  StandInLog& log_;
};

class StandInDoCmd : public queue::DoCmd {
 public:
  StandInDoCmd(StandInLog& log, OpenState& state) : log_(log), state_(state) {}
  void OpenReport(const std::string& name, int view, const std::string& where, int) override {
    // The order decides what the log shows: a scripted failure is not recorded, while a call
    // refused for want of a database or a report is.
    check("OpenReport");
    log_.calls.push_back("OpenReport " + name + " view=" + std::to_string(view) + " where=" + where);
    state_.requireDatabase();
    if (!log_.reports.count(name)) throw AutomationError("The report '" + name + "' does not exist.", queuedb::OutcomeKind::ReportMissing);
    work();
    // A preview writes no file; it only becomes the active report for a later OutputTo.
    if (view == queue::acViewPreview) {
      state_.activeReport = name;
    } else {
      // Printing goes to the user's default printer, as the engine's does.
      platform::printToDefaultPrinter(
          [&](const std::string& pdf) { std::ofstream(pdf) << "%PDF-1.4\n% " << name << "\nstartxref\n0\n%%EOF\n"; },
          [](const std::string&) {});
    }
  }
  void OutputTo(int, const std::string& name, const std::string& format, const std::string& file) override {
    check("OutputTo");
    log_.calls.push_back("OutputTo " + format + " " + file);
    if (name.empty() && !state_.activeReport)
      throw AutomationError("There is no active report to output; open one in preview first.");
    work();
    // The file holds just the format's name, enough for a test to tell which output was asked for.
    std::ofstream(file) << format;
  }
  void Close(int, int) override {
    log_.calls.push_back("Close");
    state_.activeReport.reset();
  }
  void TransferSpreadsheet(int, int, const std::string& table, const std::string& file, bool) override {
    check("TransferSpreadsheet");
    log_.calls.push_back("TransferSpreadsheet " + table + " " + file);
    state_.requireDatabase();
    if (!log_.queries.count(table)) throw AutomationError("The table or query '" + table + "' does not exist.", queuedb::OutcomeKind::ReportMissing);
    // Exports have no pages, so they take the time alone and skip the page limit that work()
    // applies.
    doWork(log_);
    std::ofstream(file) << table;
  }
  void TransferText(int, const std::string&, const std::string& table, const std::string& file, bool) override {
    check("TransferText");
    log_.calls.push_back("TransferText " + table + " " + file);
    state_.requireDatabase();
    if (!log_.queries.count(table)) throw AutomationError("The table or query '" + table + "' does not exist.", queuedb::OutcomeKind::ReportMissing);
    doWork(log_);
    std::ofstream(file) << table;
  }

 private:
  // A report's work: its time, then its pages against the page limit, each
  // failing as the engine's do.
  void work() {
    // Wrapped so that an error raised at a checkpoint or by the page limit reaches the caller as
    // an AutomationError.
    automate([&] {
      doWork(log_);
      engine::limits::checkPages(static_cast<std::size_t>(log_.pages));
    });
  }
  void check(const std::string& op) {
    // The script maps an operation's name to the message it fails with.
    if (auto f = log_.failOn.find(op); f != log_.failOn.end()) throw AutomationError(f->second);
  }
  StandInLog& log_;
  OpenState& state_;
};

class StandInApplication : public queue::AccessApplication {
 public:
  explicit StandInApplication(StandInLog& log) : log_(log), cmd_(log, state_) { ++log_.instances; }
  void OpenCurrentDatabase(const std::string& path, bool, const std::string&) override {
    log_.calls.push_back("OpenCurrentDatabase " + path);
    // A second open is refused and leaves the first database as it was.
    if (state_.db) throw AutomationError("The database '" + state_.db->path() + "' is already open; close it first.");
    try {
      state_.db.emplace(path, sqlite::OpenMode::ReadOnly);
    } catch (const sqlite::DbError& e) {
      throw AutomationError(e.what());
    }
  }
  void CloseCurrentDatabase() override {
    log_.calls.push_back("CloseCurrentDatabase");
    if (!state_.db) throw AutomationError("There is no current database to close.");
    state_.closeAll();
  }
  queue::DoCmd& DoCmd() override { return cmd_; }
  std::unique_ptr<queue::Database> CurrentDb() override {
    state_.requireDatabase();
    return std::make_unique<StandInDatabase>(log_);
  }
  void Quit(int) override {
    // Quitting needs no open database, unlike CloseCurrentDatabase, which throws without one.
    state_.closeAll();
    ++log_.quits;
  }
  void setVisible(bool v) override { log_.visible = v; }
  void beginRequest(const queue::RequestTerms& terms) override {
    // Ends a request still open, so scopes never overlap; with none open this does nothing and
    // records nothing.
    endRequest();
    log_.calls.push_back("beginRequest");
    log_.requests.push_back(terms.values);
    scope_.emplace(terms.cancel ? *terms.cancel : neverCancelled_, terms.pump, terms.pumpInterval);
    budget_.emplace(terms.limits);
  }
  // The stand-in measures nothing.
  engine::RequestFacts requestFacts() const override { return {}; }
  void endRequest() noexcept override {
    if (!scope_) return;
    // Released in the reverse of the order in which beginRequest set them up.
    budget_.reset();
    scope_.reset();
    log_.calls.push_back("endRequest");
  }

 private:
  StandInLog& log_;
  // Declared before cmd_, which keeps a reference to it.
  OpenState state_;
  StandInDoCmd cmd_;
  const engine::Cancel neverCancelled_;
  // Holds a value exactly while a request is open; endRequest tests it, so calling that twice is
  // harmless.
  std::optional<engine::CancelScope> scope_;
  std::optional<engine::limits::RequestBudget> budget_;
};

}  // namespace

void standInWork(std::chrono::milliseconds duration) {
  const auto end = env::now() + duration;
  // Even a duration of zero passes one checkpoint. Waiting in slices of 5 ms lets a longer one be
  // stopped midway: if the clock moves by just the time slept, 12 ms takes three sleeps and four
  // checkpoints, the last after the final sleep.
  engine::limits::checkpoint();
  while (env::now() < end) {
    env::sleepFor(std::chrono::milliseconds(5));
    engine::limits::checkpoint();
  }
}

std::unique_ptr<queue::AccessApplication> makeStandInAccess(StandInLog& log) {
  return std::make_unique<StandInApplication>(log);
}

}  // namespace quorlin::testing
