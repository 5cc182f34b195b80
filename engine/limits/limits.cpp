/*
 * Holds each thread's request to its time, memory, page and output limits. Constructing a
 * RequestBudget makes it the thread's current one, and the free functions work on that pointer,
 * treating null as no limits. Polling stores the first limit passed as a text inside the budget,
 * and checkpoint() and checkPages() turn that text into a LimitError. OutputMeter counts file
 * bytes separately and reports back to the budget only on the thread where that budget is current.
 */
#include "engine/limits/limits.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "engine/cancel/cancel.h"
#include "env/env.h"
#include "posix/unique_fd.h"

namespace quorlin::engine::limits {
namespace {


// The memory is read from /proc, which costs a system call or three; rows
// arrive far faster than that, so it is read at most this often.
constexpr auto kMemoryInterval = std::chrono::milliseconds(5);

thread_local RequestBudget* current = nullptr;

std::string plural(int n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}


}  // namespace

std::int64_t residentBytes() noexcept {
  const posix::UniqueFd statm(::open("/proc/self/statm", O_RDONLY | O_CLOEXEC));
  if (statm.get() < 0) return 0;
  char buf[128];
  const ssize_t n = ::read(statm.get(), buf, sizeof buf - 1);
  if (n <= 0) return 0;
  buf[n] = '\0';
  // "size resident shared ...", in pages.
  char* end = nullptr;
  // This first parse only moves `end` past the size field, so that the next one reads the resident
  // count.
  std::strtoll(buf, &end, 10);
  const long long resident = std::strtoll(end, nullptr, 10);
  return static_cast<std::int64_t>(resident) * ::sysconf(_SC_PAGESIZE);
}

RequestBudget::RequestBudget(const Limits& limits) : limits_(limits) {
  const auto now = env::now();
  deadline_ = now + std::chrono::seconds(limits_.seconds);
  // Due at once, so the first poll measures memory if there is a memory limit.
  nextMemoryCheck_ = now;
  if (limits_.memoryMb > 0) memoryBase_ = residentBytes();
  current = this;
}

RequestBudget::~RequestBudget() {
  // A budget that ends after a newer one took over must leave the newer one in place.
  if (current == this) current = nullptr;
  // What the request freed stays in the allocator's free lists (and keeps
  // the process's resident size) until it is trimmed.
  ::malloc_trim(0);
}

bool RequestBudget::poll() noexcept {
  if (passed_) return true;
  try {
    const auto now = env::now();
    // Time is tested first, so a request past both limits reports the time. Without a time limit
    // deadline_ equals the start, hence the test of seconds.
    if (limits_.seconds > 0 && now >= deadline_) {
      passed_ = "The request ran longer than the limit of " + plural(limits_.seconds, "second", "seconds") +
                " ([limits] seconds in quorlin.conf).";
    } else if (limits_.memoryMb > 0 && now >= nextMemoryCheck_) {
      nextMemoryCheck_ = now + kMemoryInterval;
      // Growth since the start, negative if the process shrank: with a base of 200 MB and a limit
      // of 100, polling trips above 300 MB resident.
      const std::int64_t held = residentBytes() - memoryBase_;
      if (held > static_cast<std::int64_t>(limits_.memoryMb) * 1024 * 1024)
        passed_ = "The request needed more memory than the limit of " + std::to_string(limits_.memoryMb) +
                  " MB ([limits] memory_mb in quorlin.conf).";
    }
  } catch (...) {
    // Only the message can fail to allocate; the limit is passed all the same.
    passed_.emplace();
  }
  return passed_.has_value();
}

bool RequestBudget::pollPages(std::size_t pages) noexcept {
  if (passed_) return true;
  // Reaching the limit is allowed: with a limit of 10, page 10 passes and page 11 fails.
  if (limits_.pages > 0 && pages > static_cast<std::size_t>(limits_.pages)) {
    try {
      passed_ = "The report has more pages than the limit of " + plural(limits_.pages, "page", "pages") +
                " ([limits] pages in quorlin.conf).";
    } catch (...) {
      // An empty text still counts as passed; fail() then puts its general message in its place.
      passed_.emplace();
    }
    return true;
  }
  return poll();
}

void RequestBudget::pass(const std::string& text) noexcept {
  if (passed_) return;
  try {
    passed_ = text;
  } catch (...) {
    passed_.emplace();
  }
}

std::optional<std::chrono::milliseconds> RequestBudget::timeLeft() const noexcept {
  if (limits_.seconds <= 0) return std::nullopt;
  // Rounded up, so 0.4 ms left gives 1 ms; a deadline already behind gives a negative count, which
  // the max lifts to 1 ms.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - env::now());
  return std::max(left, std::chrono::milliseconds(1));
}

std::optional<std::chrono::milliseconds> timeLeft() noexcept {
  return current ? current->timeLeft() : std::nullopt;
}

namespace {
[[noreturn]] void fail(const RequestBudget& budget) {
  const auto& text = budget.passed();
  throw LimitError(text && !text->empty() ? *text : "The request passed one of its limits (quorlin.conf).");
}
}  // namespace

void checkpoint() {
  if (current && current->poll()) fail(*current);
  throwIfCancelled();
}

void checkPages(std::size_t pages) {
  if (current && current->pollPages(pages)) fail(*current);
}

bool passed() noexcept { return current && current->poll(); }

std::size_t rowMemoryBytes() noexcept {
  const int mb = current ? current->limits().rowMemoryMb : Limits{}.rowMemoryMb;
  return mb > 0 ? static_cast<std::size_t>(mb) << 20 : SIZE_MAX;
}

OutputMeter::OutputMeter() noexcept : budget_(current) {
  if (current && current->limits().outputMb > 0) {
    mb_ = current->limits().outputMb;
    // Widened before multiplying, since 2048 MB in bytes would already overflow an int.
    limit_ = static_cast<std::uint64_t>(mb_) * 1024 * 1024;
  }
}

bool OutputMeter::passed() const noexcept { return limit_ > 0 && counted_ > limit_; }

bool OutputMeter::tryAdd(std::uint64_t bytes) noexcept {
  // The bytes stay counted even when refused, so later checks fail too.
  counted_ += bytes;
  return !passed();
}

void OutputMeter::add(std::uint64_t bytes) {
  counted_ += bytes;
  check();
}

void OutputMeter::reached(std::uint64_t size) {
  // Raises the count to `size` but never lowers it: 500 becomes 800 for a size of 800 and stays
  // 500 for 300. A failed exchange reloads `was`, so the loop ends once the count is large enough.
  for (std::uint64_t was = counted_; size > was && !counted_.compare_exchange_weak(was, size);) {
  }
  check();
}

void OutputMeter::check() {
  if (!passed()) return;
  const std::string text = "The report file grew larger than the limit of " + std::to_string(mb_) +
                           " MB ([limits] output_mb in quorlin.conf).";
  // Only the request's own thread may touch its budget.
  if (current && current == budget_) current->pass(text);
  throw LimitError(text);
}

int interruptQuery(void*) noexcept { return passed() || interruptWhenCancelled(nullptr) ? 1 : 0; }

}  // namespace quorlin::engine::limits
