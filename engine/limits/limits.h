// engine/limits/limits.h: what one request may cost, and the checks the
// engine's stages make against it.
//
// A request's budget is set up once around the whole request (RequestBudget)
// and is then seen by every stage on that thread: SQLite's progress handler
// on the requester's connection, the row reader, layout and pagination, the
// painters. Keeping it ambient means the stages' own signatures stay about
// reports, and a stage run outside a request (the report tools, tests) has no
// budget and is never stopped.
//
// Threads: the budget belongs to the thread that made it; the checks read
// only that thread's budget. Failure: a check that finds a limit passed
// throws LimitError, whose text names the limit and its key in quorlin.conf;
// once passed, a budget stays passed, so every later check of the request
// throws the same error.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace quorlin::engine::limits {

// What one request may cost; 0 means no limit.
struct Limits {
  int seconds = 0;   // wall time of the whole request, its SQL included
  int pages = 0;     // pages of one report
  int memoryMb = 0;  // memory the request may hold beyond what the process held when it began
  // Not a limit but a bound: the rows a report keeps in memory for sorting
  // and grouping before they go to temporary files (engine/data/row_store.h).
  int rowMemoryMb = 64;
  // The size one report file may reach, and each file its writer keeps on
  // disk for it meanwhile (OutputMeter).
  int outputMb = 0;
};

class LimitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The budget of the request that runs on this thread while the object lives.
// Not copyable. The latest one made on a thread is the one checked, until it
// ends; an earlier one is not checked again. Its destructor hands the memory the request freed back to the
// system, so a finished request does not leave the process large.
class RequestBudget {
 public:
  explicit RequestBudget(const Limits& limits);
  ~RequestBudget();
  RequestBudget(const RequestBudget&) = delete;
  RequestBudget& operator=(const RequestBudget&) = delete;

  // Measures now; records the first limit passed. Never throws (SQLite's
  // progress handler calls it). True once any limit was passed.
  bool poll() noexcept;
  // The page count `pages` a report is about to reach; records the page
  // limit when it is passed. Never throws.
  bool pollPages(std::size_t pages) noexcept;
  // Records a limit passed elsewhere (OutputMeter) as this request's, when
  // none was passed before. Never throws.
  void pass(const std::string& text) noexcept;
  // The text of the limit passed, if any.
  const std::optional<std::string>& passed() const { return passed_; }
  const Limits& limits() const { return limits_; }
  // The time left before the time limit (at least 1 ms); nothing when there
  // is no time limit.
  std::optional<std::chrono::milliseconds> timeLeft() const noexcept;

 private:
  Limits limits_;
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::steady_clock::time_point nextMemoryCheck_;
  std::int64_t memoryBase_ = 0;
  std::optional<std::string> passed_;
};

// The bytes written to one file of a request against its output limit
// (Limits::outputMb): the report file, and each file a writer keeps on
// disk for it meanwhile (a spool, the cells of a workbook). Writers count
// the bytes before they write them, so a file never grows past the limit,
// however large one write would be. Made on the request's thread, a meter
// keeps the limit it found there, so the writer may count on a thread of
// its own; a limit passed is recorded as the request's (RequestBudget::pass)
// when it is checked on the request's thread. Outside a request, or with
// no output limit, it counts without a limit. Used by one thread at a time.
class OutputMeter {
 public:
  OutputMeter() noexcept;
  OutputMeter(const OutputMeter&) = delete;
  OutputMeter& operator=(const OutputMeter&) = delete;

  // Counts `bytes` about to be written; throws LimitError naming [limits]
  // output_mb when the file would pass the limit (the caller then does
  // not write them).
  void add(std::uint64_t bytes);
  // The same for a caller that cannot throw (a C library's callback):
  // false when the file would pass the limit.
  bool tryAdd(std::uint64_t bytes) noexcept;
  // The size a file written by a library of its own has reached; throws as
  // add() when it passes the limit.
  void reached(std::uint64_t size);
  // Throws as add() once the counted bytes passed the limit.
  void check();
  bool passed() const noexcept;

 private:
  std::uint64_t limit_ = 0;  // 0: none
  int mb_ = 0;
  std::atomic<std::uint64_t> counted_ = 0;
  const RequestBudget* budget_ = nullptr;
};

// The engine's one polling point, for loops over rows, bands and pages:
// throws LimitError when this thread's request has passed a limit, and
// engine::Cancelled when the request was cancelled (engine/cancel, whose
// pump it runs when due). Outside a request and a cancel scope it does
// nothing. Cheap (a clock read; memory is measured at most every few ms).
void checkpoint();
// The same for a report about to have `pages` pages.
void checkPages(std::size_t pages);
// True when this thread's request has passed a limit. Never throws.
bool passed() noexcept;
// The time this thread's request has left (at least 1 ms), for a database
// server that stops a statement by itself; nothing outside a request or
// when it has no time limit. Never throws.
std::optional<std::chrono::milliseconds> timeLeft() noexcept;

// A callback for sqlite3_progress_handler (SQLite keeps one per connection):
// nonzero, which interrupts the statement, once a limit has passed or the
// request was cancelled. Never throws.
int interruptQuery(void*) noexcept;

// The row memory of this thread's request (Limits::rowMemoryMb) in bytes,
// the default's outside a request; 0 would mean "no bound", and is given as
// the largest size. Never throws.
std::size_t rowMemoryBytes() noexcept;

// The process's resident memory in bytes, 0 when it cannot be read.
std::int64_t residentBytes() noexcept;

}  // namespace quorlin::engine::limits
