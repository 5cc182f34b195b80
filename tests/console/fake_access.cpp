#include "tests/console/fake_access.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>

#include <csignal>
#include <unistd.h>


namespace quorlin::testing {

namespace {

class SlowDoCmd : public queue::DoCmd {
 public:
  SlowDoCmd(queue::DoCmd& inner, FakeEngine& engine) : inner_(inner), engine_(engine) {}
  void OpenReport(const std::string& report, int view, const std::string& where,
                  int mode) override {
    // The test hook for an engine that brings the whole program down.
    if (!engine_.crashOnReport.empty() && report == engine_.crashOnReport) {
      // Logged before the kill, because SIGKILL cannot be caught and no later line or destructor
      // runs.
      engine_.log("crash");
      ::kill(::getpid(), SIGKILL);
    }
    wait();
    inner_.OpenReport(report, view, where, mode);
  }
  void OutputTo(int type, const std::string& name, const std::string& format,
                const std::string& file) override {
    // The delay applies per call: with delayMs 6000, an OpenReport followed by an OutputTo asks
    // for 6000 ms twice.
    wait();
    inner_.OutputTo(type, name, format, file);
    // Reached only if the inner export returned; one that throws leaves no line, so these lines
    // count finished exports.
    engine_.log("output " + file);
  }
  void Close(int type, int save) override { inner_.Close(type, save); }
  void TransferSpreadsheet(int transfer, int type, const std::string& table,
                           const std::string& file, bool names) override {
    wait();
    inner_.TransferSpreadsheet(transfer, type, table, file, names);
    engine_.log("transfer " + file);
  }
  void TransferText(int transfer, const std::string& spec, const std::string& table, const std::string& file,
                    bool names) override {
    wait();
    inner_.TransferText(transfer, spec, table, file, names);
    engine_.log("transfer " + file);
  }

 private:
  void wait() const { standInWork(std::chrono::milliseconds(engine_.delayMs)); }
  queue::DoCmd& inner_;
  FakeEngine& engine_;
};

class CountedApplication : public queue::AccessApplication {
 public:
  explicit CountedApplication(FakeEngine& engine)
      : engine_(engine), inner_(makeStandInAccess(engine.standIn)),
        doCmd_(inner_->DoCmd(), engine) {
    ++engine_.created;
    ++engine_.live;
    // Keeps the peak: a second application created before the first is destroyed makes it 2, and
    // it stays 2 when live drops back to 1.
    engine_.maxLive = std::max(engine_.maxLive, engine_.live);
    engine_.log("start");
  }
  ~CountedApplication() override { --engine_.live; }

  void OpenCurrentDatabase(const std::string& path, bool exclusive,
                           const std::string& password) override {
    inner_->OpenCurrentDatabase(path, exclusive, password);
  }
  void CloseCurrentDatabase() override { inner_->CloseCurrentDatabase(); }
  queue::DoCmd& DoCmd() override { return doCmd_; }
  std::unique_ptr<queue::Database> CurrentDb() override { return inner_->CurrentDb(); }
  void Quit(int option) override {
    inner_->Quit(option);
    ++engine_.quits;
    engine_.log("quit");
  }
  void setVisible(bool visible) override {
    inner_->setVisible(visible);
    engine_.visibleCalls.push_back(visible ? "1" : "0");
  }
  void beginRequest(const queue::RequestTerms& terms) override { inner_->beginRequest(terms); }
  void endRequest() noexcept override { inner_->endRequest(); }
  engine::RequestFacts requestFacts() const override { return inner_->requestFacts(); }

 private:
  FakeEngine& engine_;
  std::unique_ptr<queue::AccessApplication> inner_;
  // Declared after inner_ because it is built from inner_->DoCmd() and keeps that reference.
  SlowDoCmd doCmd_;
};

}  // namespace

queue::AccessFactory FakeEngine::factory() {
  return [this]() -> std::unique_ptr<queue::AccessApplication> {
    // Read at each call, so a test can change failStart between starts; a refused start leaves the
    // counters alone.
    if (failStart) throw queue::AutomationError("The report engine cannot be started");
    return std::make_unique<CountedApplication>(*this);
  };
}

void FakeEngine::log(const std::string& line) const {
  if (logPath.empty()) return;
  // The temporary stream closes at the end of this statement, which flushes the line before log
  // returns.
  std::ofstream(logPath, std::ios::app) << line << "\n";
}

}  // namespace quorlin::testing
