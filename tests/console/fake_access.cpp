#include "tests/console/fake_access.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

namespace quorlin::testing {

namespace {

void wait(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void writeFile(const std::string& path, const std::string& what) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << what << "\n";
  if (!out) throw queue::AutomationError("cannot write " + path);
}

class FakeQueryDef : public queue::QueryDef {
 public:
  std::string SQL() const override { return sql_; }
  void setSQL(const std::string& sql) override { sql_ = sql; }
  void Close() override {}

 private:
  std::string sql_;
};

class FakeDatabase : public queue::Database {
 public:
  std::unique_ptr<queue::QueryDef> QueryDefs(const std::string&) override {
    return std::make_unique<FakeQueryDef>();
  }
};

class FakeDoCmd : public queue::DoCmd {
 public:
  explicit FakeDoCmd(FakeEngine& engine) : engine_(engine) {}
  void OpenReport(const std::string& report, int view, const std::string&, int) override {
    wait(engine_.delayMs);
    engine_.log("report " + report + " view " + std::to_string(view));
  }
  void OutputTo(int, const std::string&, const std::string& format,
                const std::string& file) override {
    wait(engine_.delayMs);
    writeFile(file, format);
    engine_.log("output " + file);
  }
  void Close(int, int) override {}
  void TransferSpreadsheet(int, int, const std::string& table, const std::string& file,
                           bool) override {
    wait(engine_.delayMs);
    writeFile(file, table);
    engine_.log("transfer " + file);
  }

 private:
  FakeEngine& engine_;
};

class FakeApplication : public queue::AccessApplication {
 public:
  explicit FakeApplication(FakeEngine& engine) : engine_(engine), doCmd_(engine) {
    ++engine_.created;
    ++engine_.live;
    engine_.maxLive = std::max(engine_.maxLive, engine_.live);
    engine_.log("start");
  }
  ~FakeApplication() override { --engine_.live; }

  void OpenCurrentDatabase(const std::string& path, bool, const std::string&) override {
    engine_.log("open " + path);
  }
  void CloseCurrentDatabase() override { engine_.log("close"); }
  queue::DoCmd& DoCmd() override { return doCmd_; }
  std::unique_ptr<queue::Database> CurrentDb() override { return std::make_unique<FakeDatabase>(); }
  void Quit(int) override {
    ++engine_.quits;
    engine_.log("quit");
  }
  void setVisible(bool visible) override { engine_.visibleCalls.push_back(visible ? "1" : "0"); }

 private:
  FakeEngine& engine_;
  FakeDoCmd doCmd_;
};

}  // namespace

queue::AccessFactory FakeEngine::factory() {
  return [this]() -> std::unique_ptr<queue::AccessApplication> {
    if (failStart) throw queue::AutomationError("The report engine cannot be started");
    return std::make_unique<FakeApplication>(*this);
  };
}

void FakeEngine::log(const std::string& line) const {
  if (logPath.empty()) return;
  std::ofstream(logPath, std::ios::app) << line << "\n";
}

}  // namespace quorlin::testing
