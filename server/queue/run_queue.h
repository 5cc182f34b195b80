// server/queue/run_queue.h: the polling loop and its module-wide values.
//
// RunQueue runs on the user-interface thread inside the Start handler and
// returns when the run ends: after the pass in which QueueRunning was
// cleared, or at the first failure, shown as "ERROR: " + description.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "server/queue/access.h"
#include "server/settings/settings.h"

namespace quorlin::queue {

// -1 while the loop is to go on, 0 otherwise. Cleared by Stop and by closing
// the main window; set by the loop once the queue database is open.
extern std::int16_t QueueRunning;
// "" or the three-letter format code of a test request the console asked for.
extern std::string PendingTestFormat;

// Where the loop writes its status texts (the console's lblStatus).
class StatusLine {
 public:
  virtual ~StatusLine() = default;
  virtual void setStatus(const std::string& text) = 0;
};

// The loop's turns to the window system, and its pause between passes.
class Yield {
 public:
  virtual ~Yield() = default;
  // Lets the window system handle every pending event.
  virtual void yield() = 0;
  // The pause after each pass; nothing is handled meanwhile.
  virtual void sleep(std::chrono::milliseconds ms);
};

// What one run needs from the server around it.
struct QueueContext {
  std::string programFolder;               // holds Reportqueue.mdb, Reportqueuearchive.mdb
  settings::ServerSettings* settings = nullptr;  // read anew where each value is used
  AccessFactory startAccess;               // creates the report engine's application
  StatusLine* status = nullptr;
  Yield* yield = nullptr;
};

// One run of the loop. Never throws.
void RunQueue(QueueContext& ctx);

// Inserts the test request for rptTest of the archive database with format
// PendingTestFormat, then clears PendingTestFormat. Drops the request
// silently on any failure.
void SubmitTestRequest(const std::string& programFolder);

}  // namespace quorlin::queue
