// gateway/callbacks.h: completion callbacks, the POST a request's caller asked
// for (callbackUrl) once its request is done, failed, withdrawn or cancelled.
//
// The URL is checked when the request is queued: http or https, a host of
// [http] callback_hosts, and, for a host matched only by a "*.domain" entry
// (or "*", any host),
// public addresses alone (a caller must not make the gateway post into the
// machine or its private network). The body is the request's outcome as GET
// /v1/reports/{id} answers it, signed with the client's secret of
// [callback_secrets]: Quorlin-Signature: t=SECONDS,v1=HEX, HEX being the
// HMAC-SHA256 of "SECONDS.BODY". Callbacks wait in Gateway.sqlite, so a
// restart keeps them, and are sent by one thread of their own, tried again
// with a doubling pause until one answer is 2xx or about an hour has passed.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "gateway/request_store.h"

namespace quorlin::gateway {

// A callback URL taken apart, with the address it is to be sent to.
struct CallbackTarget {
  bool https = false;
  std::string host;  // as the URL names it, without brackets
  int port = 0;
  std::string path;     // with its query; "/" when the URL has none
  std::string address;  // numeric, the one checked: the connection goes there
};

// Checks `url` against `allowedHosts` ([http] callback_hosts) and resolves
// its host. Returns the target, or the text of why it is refused (naming
// the field callbackUrl and the rule). Blocks on name resolution; any thread.
std::variant<CallbackTarget, std::string> checkCallbackUrl(std::string_view url,
                                                           const std::vector<std::string>& allowedHosts);

// The value of the Quorlin-Signature header for `body` sent at `timestamp`
// (seconds since the epoch): "t=TIMESTAMP,v1=" and the lower-case hex
// HMAC-SHA256, keyed with the bytes of `secret`, of "TIMESTAMP.BODY". Pure.
std::string callbackSignature(std::string_view secret, long long timestamp, std::string_view body);

// The pause before try `attempt` + 1 after `attempt` failed ones: base,
// doubled each time, at most an hour. Pure.
double callbackPauseSeconds(int attempt, int baseMs);
// Tries after which a callback is given up: with the default base of 1 s
// the last comes about an hour after the first.
inline constexpr int kCallbackTries = 13;

// The thread that delivers the store's pending callbacks. Reads due times
// on env::wallNow(), so a test's clock moves them. Never blocks its callers:
// wake() only notifies. The store must outlive it.
class CallbackSender {
 public:
  CallbackSender(RequestStore& store, std::vector<std::string> allowedHosts,
                 std::map<std::string, std::string> secrets, int retryBaseMs,
                 std::function<void(const std::string&)> log);
  ~CallbackSender();  // stops the thread, waiting for a try under way (bounded by its timeouts)
  CallbackSender(const CallbackSender&) = delete;
  CallbackSender& operator=(const CallbackSender&) = delete;

  // A callback was added to the store: look now. Any thread.
  void wake();

 private:
  void run();
  enum class Try { Delivered, Refused, Forbidden };
  // One try: Delivered on a 2xx answer; else `why` says what happened, and
  // Forbidden means no later try can do better (the URL is no longer
  // allowed, the client has no secret).
  Try deliver(const PendingCallback& c, std::string& why);

  RequestStore& store_;
  const std::vector<std::string> hosts_;
  const std::map<std::string, std::string> secrets_;
  const int baseMs_;
  const std::function<void(const std::string&)> log_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false, woken_ = false;
  std::thread thread_;
};

}  // namespace quorlin::gateway
