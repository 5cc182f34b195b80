// The C interface over CTamsek: every entry point catches everything, so no
// exception reaches a C caller.
#include "client/tamsek.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "client/ctamsek.h"
#include "engine/formats/formats.h"

// Wraps one CTamsek object in a C handle and translates between C values and statuses and C++
// strings, Variants and exceptions. An entry point that queries the queue checks its arguments,
// calls the object inside guarded, copies a text result out with copyOut, and ends in succeed or
// fail, which set the handle's lastError. The three report calls differ only in their wait limit
// and outcome pointer and meet in makeReport. The object's completion callback reads fn and
// context from the same handle, so a handle must stay at one address while it lives.
struct tamsek {
  quorlin::client::CTamsek object;
  std::string lastError;
  tamsek_set_complete_fn fn = nullptr;
  void* context = nullptr;
};

namespace {

using quorlin::client::Variant;

// Hands the status back so that callers can write return fail(...). Storing the text may itself
// run out of memory, and guarded calls this from its catch handlers, where a new exception would
// go straight to the C caller; hence the inner try.
int fail(tamsek* h, int status, const std::string& text) {
  if (h) {
    try {
      h->lastError = text;
    } catch (...) {
      // The description is lost, but an older call's text must not pass for this one's; the status
      // still tells of the failure.
      h->lastError.clear();
    }
  }
  return status;
}

// Needs a handle that is not null: callers reach it after guarded's check or their own.
int succeed(tamsek* h) {
  h->lastError.clear();
  return TAMSEK_OK;
}

// A malloc'ed copy, so any C caller (or tamsek_free) can release it.
char* copyOut(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  // Thrown inside guarded, this becomes TAMSEK_E_MEMORY. Callers copy the text before they write
  // an out-parameter, so a failure here leaves those untouched.
  if (!p) throw std::bad_alloc();
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// The kind arrives as a plain int, so any number is possible; for an unknown one `out` keeps its
// value and the caller reports the argument.
bool toVariant(const tamsek_value& v, Variant& out) {
  switch (v.kind) {
    case TAMSEK_EMPTY: out = Variant::empty(); return true;
    case TAMSEK_NULL: out = Variant::null(); return true;
    case TAMSEK_TEXT: out = Variant(v.text ? v.text : ""); return true;
    default: return false;
  }
}

// Runs one call on the handle, turning every exception into a status.
template <class Body>
int guarded(tamsek* h, Body&& body) {
  // Without a handle there is nowhere to keep a description, so only the status is returned.
  if (!h) return TAMSEK_E_ARGUMENT;
  try {
    return body();
  } catch (const std::bad_alloc&) {
    // Must come before the std::exception handler: bad_alloc derives from it and would otherwise
    // be reported as TAMSEK_E_FAILED.
    return fail(h, TAMSEK_E_MEMORY, "Out of memory");
  } catch (const std::exception& e) {
    return fail(h, TAMSEK_E_FAILED, e.what());
  } catch (...) {
    return fail(h, TAMSEK_E_FAILED, "Unknown failure");
  }
}

// A wait limit of the C calls: above 0, at most a year. Written so that
// NaN fails the test too.
bool waitInRange(double seconds) { return seconds > 0 && seconds <= 31536000; }
std::chrono::milliseconds limitOf(double seconds) {
  // Rounds up, so a tiny limit never becomes zero: 0.0001 s is 0.1 ms and gives 1 ms. A year is
  // 31536000000 ms, too many for 32 bits but not for 64. Call only after waitInRange, since
  // converting NaN or a huge double to an integer is undefined.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000)));
}

int kindNumber(quorlin::client::OutcomeKind kind) {
  using quorlin::client::OutcomeKind;
  switch (kind) {
    case OutcomeKind::Done: return TAMSEK_DONE;
    case OutcomeKind::Failed: return TAMSEK_REPORT_FAILED;
    case OutcomeKind::Withdrawn: return TAMSEK_WITHDRAWN;
    case OutcomeKind::QueueUnavailable: return TAMSEK_QUEUE_UNAVAILABLE;
  }
  // Reached only by a value outside the four enumerators, which counts as a failed report.
  return TAMSEK_REPORT_FAILED;
}

// `outcome` may be NULL for the calls that give only the text.
int makeReport(tamsek* handle, const tamsek_value* args, int count,
               std::optional<std::chrono::milliseconds> limit, int* outcome, char** result) {
  return guarded(handle, [&] {
    if (!args || !result) return fail(handle, TAMSEK_E_ARGUMENT, "args and result must not be NULL");
    if (count < 6 || count > 16)
      return fail(handle, TAMSEK_E_ARGUMENT, "count must lie between 6 and 16");
    Variant required[6];
    auto p = quorlin::client::CTamsek::omittedParameters();
    // The first six values fill `required`, the others go to `p` from index 0. With count 8,
    // args[6] and args[7] become p[0] and p[1], and the rest of `p` keeps what omittedParameters
    // gave.
    for (int i = 0; i < count; ++i)
      if (!toVariant(args[i], i < 6 ? required[i] : p[static_cast<std::size_t>(i - 6)]))
        return fail(handle, TAMSEK_E_ARGUMENT,
                    "argument " + std::to_string(i + 1) + " has an unknown kind");
    const quorlin::client::Outcome made = handle->object.MakeReportOutcome(
        required[0], required[1], required[2], required[3], required[4], required[5], p, limit);
    *result = copyOut(made.Text);
    // Written after the copy has succeeded, so a lack of memory leaves both out-parameters as they
    // were.
    if (outcome) *outcome = kindNumber(made.Kind);
    return succeed(handle);
  });
}

}  // namespace

extern "C" {

tamsek* tamsek_create(void) {
  try {
    auto h = std::make_unique<tamsek>();
    tamsek* raw = h.get();
    // The callback looks up fn at the time of the notification, so tamsek_set_host works after
    // creation and can be called again. It holds the raw address, which release() does not change.
    h->object = quorlin::client::CTamsek([raw] {
      if (raw->fn) raw->fn(raw->context);
    });
    return h.release();  // owned by the caller until tamsek_destroy
  } catch (...) {
    return nullptr;
  }
}

void tamsek_destroy(tamsek* handle) { std::unique_ptr<tamsek> owned(handle); }

int tamsek_set_host(tamsek* handle, tamsek_set_complete_fn fn, void* context) {
  if (!handle) return TAMSEK_E_ARGUMENT;
  handle->fn = fn;
  handle->context = context;
  return succeed(handle);
}

int tamsek_make_report(tamsek* handle, const tamsek_value* args, int count, char** result) {
  return makeReport(handle, args, count, std::nullopt, nullptr, result);
}

int tamsek_make_report_wait(tamsek* handle, const tamsek_value* args, int count, double wait_seconds,
                            char** result) {
  // Tested before limitOf converts the number. guarded has not run yet, so a null handle is
  // handled here.
  if (!waitInRange(wait_seconds))
    return handle ? fail(handle, TAMSEK_E_ARGUMENT, "wait_seconds must lie above 0 and at most 31536000")
                  : TAMSEK_E_ARGUMENT;
  return makeReport(handle, args, count, limitOf(wait_seconds), nullptr, result);
}

int tamsek_make_report_outcome(tamsek* handle, const tamsek_value* args, int count, double wait_seconds,
                               int* outcome, char** result) {
  // Refused here because makeReport takes a null outcome to mean that none is wanted.
  if (!outcome) return handle ? fail(handle, TAMSEK_E_ARGUMENT, "outcome must not be NULL") : TAMSEK_E_ARGUMENT;
  // Must precede the range test, which rejects 0.
  if (wait_seconds == 0) return makeReport(handle, args, count, std::nullopt, outcome, result);
  if (!waitInRange(wait_seconds))
    return handle ? fail(handle, TAMSEK_E_ARGUMENT, "wait_seconds must be 0 (no limit) or lie above 0 and at most 31536000")
                  : TAMSEK_E_ARGUMENT;
  return makeReport(handle, args, count, limitOf(wait_seconds), outcome, result);
}

int tamsek_cancel_report(tamsek* handle, const char* queue_path, long long sequence, int* outcome, char** result) {
  return guarded(handle, [&] {
    if (!queue_path || !outcome || !result)
      return fail(handle, TAMSEK_E_ARGUMENT, "queue_path, outcome and result must not be NULL");
    // Checked before the narrowing cast: 4294967297 would otherwise turn into 1 and cancel another
    // request.
    if (sequence < INT32_MIN || sequence > INT32_MAX)
      return fail(handle, TAMSEK_E_ARGUMENT, "sequence must lie in -2147483648 .. 2147483647");
    const quorlin::client::Outcome cancelled =
        handle->object.CancelReport(queue_path, static_cast<std::int32_t>(sequence));
    *result = copyOut(cancelled.Text);
    *outcome = kindNumber(cancelled.Kind);
    return succeed(handle);
  });
}

int tamsek_fetch_report(tamsek* handle, const char* queue_path, long long sequence, const char* dest_path,
                        long long* size) {
  return guarded(handle, [&] {
    if (!queue_path || !dest_path) return fail(handle, TAMSEK_E_ARGUMENT, "queue_path and dest_path must not be NULL");
    if (sequence < INT32_MIN || sequence > INT32_MAX)
      return fail(handle, TAMSEK_E_ARGUMENT, "sequence must lie in -2147483648 .. 2147483647");
    const std::int64_t written = handle->object.FetchReport(queue_path, static_cast<std::int32_t>(sequence), dest_path);
    // Set only once FetchReport has returned; if it throws, the caller's size is unchanged.
    if (size) *size = written;
    return succeed(handle);
  });
}

const char* tamsek_outcome_name(int outcome) {
  using quorlin::client::OutcomeKind;
  switch (outcome) {
    case TAMSEK_DONE: return quorlin::client::outcomeKindName(OutcomeKind::Done);
    case TAMSEK_REPORT_FAILED: return quorlin::client::outcomeKindName(OutcomeKind::Failed);
    case TAMSEK_WITHDRAWN: return quorlin::client::outcomeKindName(OutcomeKind::Withdrawn);
    case TAMSEK_QUEUE_UNAVAILABLE: return quorlin::client::outcomeKindName(OutcomeKind::QueueUnavailable);
    default: return "";
  }
}

int tamsek_get_queue_size(tamsek* handle, const char* queue_path, int* size) {
  return guarded(handle, [&] {
    if (!queue_path || !size) return fail(handle, TAMSEK_E_ARGUMENT, "queue_path and size must not be NULL");
    *size = handle->object.GetQueueSize(queue_path);
    return succeed(handle);
  });
}

int tamsek_write_queue_html(tamsek* handle, const char* queue_path, int num_of_recs, char** html) {
  return guarded(handle, [&] {
    if (!queue_path || !html) return fail(handle, TAMSEK_E_ARGUMENT, "queue_path and html must not be NULL");
    // The cast to 16 bits would otherwise wrap: 65546 would list 10 requests.
    if (num_of_recs < -32768 || num_of_recs > 32767)
      return fail(handle, TAMSEK_E_ARGUMENT, "Overflow: num_of_recs must lie in -32768 .. 32767");
    const std::string text =
        handle->object.WriteQueueHTML(queue_path, static_cast<std::int16_t>(num_of_recs));
    *html = copyOut(text);
    return succeed(handle);
  });
}

int tamsek_archive_queue(tamsek* handle, const char* queue_path, int* outcome) {
  return guarded(handle, [&] {
    if (!queue_path || !outcome) return fail(handle, TAMSEK_E_ARGUMENT, "queue_path and outcome must not be NULL");
    *outcome = handle->object.ArchiveQueue(queue_path);
    // succeed clears lastError, so it has to run before the archive's reason is stored there.
    const int status = succeed(handle);
    handle->lastError = handle->object.ArchiveFailure();
    return status;
  });
}

const char* tamsek_last_error(const tamsek* handle) {
  // Points into the handle's own string, so a later call that sets or clears lastError invalidates
  // it.
  return handle ? handle->lastError.c_str() : "no handle (NULL)";
}

void tamsek_free(char* text) { std::free(text); }

const char* tamsek_version(void) { return "1.0"; }

const char* tamsek_content_type(const char* file_name) {
  // The table's media types are whole string literals, so each ends in a NUL.
  return quorlin::formats::mimeTypeOfFile(file_name ? file_name : "").data();
}

}  // extern "C"
