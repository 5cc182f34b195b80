/*
 * Checks callback URLs, signs callback bodies and delivers the store's pending callbacks from one
 * background thread. run() picks the callback due soonest; deliver() puts its URL through
 * checkCallbackUrl() again, signs the body and posts it to the address that check returned. The
 * outcome goes back to the store, as a removal or a new try count and time, and the next pass
 * reads the store afresh. The mutex guards just the stopping and woken flags and is released
 * during store and network work, so wake() does not wait for a delivery.
 */
#include "gateway/callbacks.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <memory>

#include <httplib.h>

#include "env/env.h"

namespace quorlin::gateway {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // Taken as unsigned char because std::tolower is undefined for negative values other than EOF,
  // which bytes above 0x7F are where char is signed.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Loopback, link-local, private, shared, unspecified, multicast and
// reserved ranges: none of them a receiver on the public network.
bool isPublic(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const std::uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
    const auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
    return !(in(0x00000000, 8) || in(0x0A000000, 8) || in(0x64400000, 10) || in(0x7F000000, 8) ||
             in(0xA9FE0000, 16) || in(0xAC100000, 12) || in(0xC0000000, 24) || in(0xC0A80000, 16) ||
             in(0xC6120000, 15) || in(0xE0000000, 3));
  }
  if (sa->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    const unsigned char* b = a.s6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a) || IN6_IS_ADDR_V4COMPAT(&a)) {
      sockaddr_in v4{};
      v4.sin_family = AF_INET;
      std::copy(b + 12, b + 16, reinterpret_cast<unsigned char*>(&v4.sin_addr));
      return isPublic(reinterpret_cast<const sockaddr*>(&v4));
    }
    return !(IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_LINKLOCAL(&a) ||
             IN6_IS_ADDR_SITELOCAL(&a) || IN6_IS_ADDR_MULTICAST(&a) || (b[0] & 0xFE) == 0xFC ||
             (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B) ||  // NAT64
             (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8));   // documentation
  }
  // A family other than IPv4 and IPv6 counts as not public.
  return false;
}

std::string numeric(const sockaddr* sa, socklen_t length) {
  // NI_NUMERICHOST keeps this from a reverse lookup. On failure the result is empty, and
  // checkCallbackUrl() goes on to the next address.
  std::array<char, NI_MAXHOST> text{};
  if (::getnameinfo(sa, length, text.data(), text.size(), nullptr, 0, NI_NUMERICHOST) != 0) return {};
  return text.data();
}

std::string refusal(const std::string& rule) { return "The field 'callbackUrl' " + rule; }

}  // namespace

std::variant<CallbackTarget, std::string> checkCallbackUrl(std::string_view url,
                                                           const std::vector<std::string>& allowedHosts) {
  CallbackTarget t;
  const std::string scheme = lower(url.substr(0, url.find("://")));
  if (url.find("://") == std::string_view::npos || (scheme != "http" && scheme != "https"))
    return refusal("must be an http:// or https:// URL.");
  t.https = scheme == "https";
  if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c <= ' ' || c == 0x7F; }))
    return refusal("must not hold spaces or control characters.");
  std::string_view rest = url.substr(scheme.size() + 3);
  const std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, end);
  std::string_view path = rest.substr(end);
  // A fragment is not part of an HTTP request, so it is cut off before the path is kept.
  path = path.substr(0, std::min(path.find('#'), path.size()));
  t.path = path.empty() ? "/" : path.front() == '?' ? "/" + std::string(path) : std::string(path);
  // Comes before the split at ':', which would otherwise take "user" as the host of
  // "user:pw@host".
  if (authority.find('@') != std::string_view::npos) return refusal("must not carry a user name or password.");
  std::string_view portText;
  // An IPv6 address holds colons itself, so its port is looked for only after the closing bracket.
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return refusal("has an unclosed '[' in its host.");
    t.host = std::string(authority.substr(1, close - 1));
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return refusal("must be host or host:port after its scheme.");
      portText = authority.substr(close + 2);
    }
  } else {
    const std::size_t colon = authority.find(':');
    t.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
  }
  t.host = lower(t.host);
  if (t.host.empty()) return refusal("names no host.");
  t.port = t.https ? 443 : 80;
  // The second test catches "host:", whose port text is empty: from_chars then reports an error
  // instead of the default port standing. Comparing `p` with the end refuses trailing text, as in
  // "80x".
  if (!portText.empty() || authority.ends_with(':')) {
    const auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), t.port);
    if (ec != std::errc() || p != portText.data() + portText.size() || t.port < 1 || t.port > 65535)
      return refusal("has a port that is not a number from 1 to 65535.");
  }

  // An exact entry lifts the public-address rule below and a wildcard does not, so the loop runs
  // through all entries: an exact one may follow a wildcard that matched. "*.example.com" is
  // compared as ".example.com", so "a.example.com" matches, while "example.com" and
  // "badexample.com" do not.
  bool listed = false, underListed = false;
  for (const std::string& entry : allowedHosts) {
    const std::string e = lower(entry);
    if (e == t.host) listed = true;
    else if (e == "*") underListed = true;
    else if (e.starts_with("*.") && t.host.size() > e.size() - 1 && t.host.ends_with(e.substr(1))) underListed = true;
  }
  if (!listed && !underListed)
    return refusal(allowedHosts.empty() ? "cannot be used: this gateway lists no callback hosts ([http] callback_hosts)."
                                        : "names the host '" + t.host + "', which is not one of [http] callback_hosts.");

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(t.host.c_str(), nullptr, &hints, &found) != 0 || !found)
    return refusal("names the host '" + t.host + "', which cannot be resolved.");
  // Frees the address list on every return below, the refusals included.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  for (const addrinfo* a = found; a; a = a->ai_next) {
    // A host matched only by "*.domain" must not lead into the machine or
    // its private network, by any of its addresses.
    if (!listed && !isPublic(a->ai_addr))
      return refusal("names the host '" + t.host +
                     "', which resolves to a loopback, link-local or private address; only a host listed by "
                     "its own name in [http] callback_hosts may.");
    // The first address that converts is the one used, but the loop goes on, since a later address
    // can still refuse the host.
    if (t.address.empty()) t.address = numeric(a->ai_addr, a->ai_addrlen);
  }
  if (t.address.empty()) return refusal("names the host '" + t.host + "', which cannot be resolved.");
  return t;
}

std::string callbackSignature(std::string_view secret, long long timestamp, std::string_view body) {
  const std::string stamp = std::to_string(timestamp);
  // The time stamp is signed along with the body, so a receiver can tell when either was changed.
  const std::string signed_ = stamp + "." + std::string(body);
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(signed_.data()),
       signed_.size(), mac.data(), &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // High half of the byte first: 0xAF becomes "af".
    hex += kHex[mac[i] >> 4];
    hex += kHex[mac[i] & 15];
  }
  return "t=" + stamp + ",v1=" + hex;
}

double callbackPauseSeconds(int attempt, int baseMs) {
  // With a base of 1000 ms, attempt 1 gives 1 s, attempt 2 gives 2 s and attempt 12 gives 2048 s;
  // attempt 13 would give 4096 s and is held at 3600. The clamp keeps the exponent from 0 to 30,
  // so attempt 0 gives the base too.
  return std::min(3600.0, baseMs / 1000.0 * std::ldexp(1.0, std::clamp(attempt - 1, 0, 30)));
}

CallbackSender::CallbackSender(RequestStore& store, std::vector<std::string> allowedHosts,
                               std::map<std::string, std::string> secrets, int retryBaseMs,
                               std::function<void(const std::string&)> log)
    : store_(store),
      hosts_(std::move(allowedHosts)),
      secrets_(std::move(secrets)),
      baseMs_(retryBaseMs),
      log_(std::move(log)),
      thread_([this] { run(); }) {}

CallbackSender::~CallbackSender() {
  {
    // Set under the mutex, so the change cannot fall between run()'s look at the flags and its
    // wait, where the notification would be lost.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void CallbackSender::wake() {
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  wake_.notify_all();
}

CallbackSender::Try CallbackSender::deliver(const PendingCallback& c, std::string& why) {
  const auto secret = secrets_.find(c.client);
  if (secret == secrets_.end()) {
    why = "the client has no secret in [callback_secrets] any more";
    return Try::Forbidden;
  }
  // Resolved and checked again at each try, and sent to the address
  // checked: a name that changed its address since is judged anew.
  auto checked = checkCallbackUrl(c.url, hosts_);
  if (auto* refused = std::get_if<std::string>(&checked)) {
    why = *refused;
    return Try::Forbidden;
  }
  const CallbackTarget& t = std::get<CallbackTarget>(checked);
  // checkCallbackUrl() took the brackets off an IPv6 host; a URL with a port needs them back.
  const std::string host = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
  httplib::Client http((t.https ? "https://" : "http://") + host + ":" + std::to_string(t.port));
  // The connection uses the checked address without a second lookup, while the URL keeps the
  // host's name.
  http.set_hostname_addr_map({{t.host, t.address}});
  // A redirect would lead to a URL that was not checked, so a 3xx answer counts as a failed try.
  http.set_follow_location(false);
  http.set_connection_timeout(10);
  http.set_read_timeout(30);
  http.set_write_timeout(30);
  if (t.https) http.enable_server_certificate_verification(true);
  // Read at each try, so a retry carries a new time stamp and signature.
  const long long stamp =
      std::chrono::duration_cast<std::chrono::seconds>(env::wallNow().time_since_epoch()).count();
  const httplib::Headers headers = {{"Quorlin-Signature", callbackSignature(secret->second, stamp, c.body)},
                                    {"User-Agent", "quorlin-serve"}};
  const auto res = http.Post(t.path, headers, c.body, "application/json");
  if (!res) {
    why = "no answer (" + httplib::to_string(res.error()) + ")";
    return Try::Refused;
  }
  if (res->status >= 200 && res->status < 300) return Try::Delivered;
  why = "answered " + std::to_string(res->status);
  return Try::Refused;
}

void CallbackSender::run() {
  const auto wallSeconds = [] {
    return std::chrono::duration<double>(env::wallNow().time_since_epoch()).count();
  };
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // Cleared before the store is read: a wake() during the read or a delivery sets it again, and
    // the wait below then ends at once instead of missing the new callback.
    woken_ = false;
    lock.unlock();
    // The one due soonest; the pauses are those of the settings in force,
    // so a restart with another base applies it to the callbacks kept.
    std::optional<PendingCallback> next;
    double due = 0;
    try {
      for (PendingCallback& c : store_.pendingCallbacks()) {
        // A callback not yet tried is due at its lastTry; after three failures with a base of 1000
        // ms it is due 4 s after it.
        const double at = c.lastTry + (c.attempts == 0 ? 0 : callbackPauseSeconds(c.attempts, baseMs_));
        if (!next || at < due) {
          due = at;
          next = std::move(c);
        }
      }
    } catch (const std::exception& e) {
      log_(std::string("reading the pending callbacks failed: ") + e.what());
    }
    const double now = wallSeconds();
    if (next && due <= now) {
      std::string why;
      // Stays Refused when deliver() throws, so an exception counts as a failed try and is retried
      // like one.
      Try outcome = Try::Refused;
      try {
        outcome = deliver(*next, why);
      } catch (const std::exception& e) {
        why = e.what();
      }
      const std::string what = "the callback " + std::to_string(next->id) + " of " + next->client;
      try {
        const int tries = next->attempts + 1;
        if (outcome == Try::Delivered) {
          store_.removeCallback(next->id);
        } else if (tries >= kCallbackTries || outcome == Try::Forbidden) {
          log_(what + " is given up after " + std::to_string(tries) + " tr" + (tries == 1 ? "y" : "ies") + ": " + why);
          store_.removeCallback(next->id);
        } else {
          const double pause = callbackPauseSeconds(tries, baseMs_);
          std::array<char, 32> seconds{};
          // to_chars writes no terminating zero, so the text is taken up to the returned pointer.
          const auto written = std::to_chars(seconds.data(), seconds.data() + seconds.size(), pause).ptr;
          log_(what + " failed: " + why + "; trying again in " + std::string(seconds.data(), written) + " s");
          // The clock is read again, so the pause runs from the end of this try and not from its
          // start.
          store_.retryCallback(next->id, tries, wallSeconds());
        }
      } catch (const std::exception& e) {
        log_("noting " + what + " failed: " + e.what());
      }
      lock.lock();
      // No wait here: other callbacks may be due already, and the loop condition looks at
      // stopping_ between two deliveries.
      continue;
    }
    lock.lock();
    // The due time is read on the Env's clock, which a test may move: look
    // again at least every quarter second rather than sleep until it.
    const auto pause = next ? std::chrono::duration<double>(std::clamp(due - now, 0.0, 0.25))
                            : std::chrono::duration<double>(0.25);
    wake_.wait_for(lock, pause, [this] { return stopping_ || woken_; });
  }
}

}  // namespace quorlin::gateway
