// tests/queue/engines.h: the two engines the queue runs over, the stand-in
// and Quorlin's report engine, so one suite holds both to the automation
// interface's contract.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/app/test_report.h"
#include "queuedb/queue_request.h"
#include "server/queue/engine_access.h"
#include "tests/support/stand_in_access.h"
#include "tests/support/temp_dir.h"

namespace quorlin::testing {

struct EngineKind {
  const char* name;
  // A new instance; the stand-in records into `log`, the engine ignores it.
  std::unique_ptr<queue::AccessApplication> (*make)(StandInLog& log);
};

inline const EngineKind kEngines[] = {
    {"StandIn", [](StandInLog& log) { return makeStandInAccess(log); }},
    // A print must never reach the printers of the user running the tests.
    {"Engine", [](StandInLog&) {
       return queue::makeEngineAccess(
           [](const engine::PdfWriterFn&) { throw std::runtime_error("The tests have no printer."); });
     }},
};

inline std::string engineName(const ::testing::TestParamInfo<EngineKind>& info) { return info.param.name; }
inline void PrintTo(const EngineKind& kind, std::ostream* os) { *os << kind.name; }

// The program folder's two databases, with rptTest stored in the archive as
// `quorlin setup` stores it; returns the archive's path. Both engines read it.
inline std::string makeRequesterFolder(const std::string& folder) {
  makeQueueDatabases(folder);
  const std::string archive = folder + "/" + std::string(queuedb::kArchiveFileName);
  engine::installTestReport(archive);
  return archive;
}

// Paths that name no database, each failing to open in its own way. A FIFO is
// left out: reading one may block the test for good.
struct UnopenablePath {
  const char* what;
  std::string path;
};

inline std::vector<UnopenablePath> unopenablePaths(const TempDir& dir) {
  const std::string text = dir.file("notes.txt");
  std::ofstream(text) << "These are notes, not a database.\nThey run over more than one line.\n";
  std::filesystem::create_directory(dir.file("folder.mdb"));
  return {
      {"missing file", dir.file("missing.mdb")},
      {"directory", dir.file("folder.mdb")},
      {"non-SQLite file", text},
      {"empty path", ""},
      {"5,000-character path", dir.file(std::string(5000 - dir.path().size() - 1, 'x'))},
  };
}

}  // namespace quorlin::testing
