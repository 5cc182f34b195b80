/*
 * Serves HTTP/1 requests through libmicrohttpd on a socket bound in advance, matching each path
 * against a list of regex routes. The library calls back into one function several times per
 * request, which collects headers and body into an Exchange, runs a handler and queues the
 * response. A handler may instead defer: the connection is then suspended until another thread
 * finishes the answer, and a mutex on the shared Parked object settles which side came first. A
 * separate thread shuts down connections that miss their header or body deadline. Routes go in
 * before run(), which blocks until stop(), answers what is parked and ends the daemon.
 */
#include "gateway/http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <microhttpd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>

#include "gateway/cors.h"

namespace quorlin::gateway {

// Names compare without regard to case, and the first of several equal headers wins. An absent
// header and an empty one both give "".
std::string HttpRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  return "";
}

// Unlike header(), the name must match exactly, case included.
std::string HttpRequest::param(const std::string& name) const {
  const auto it = params.find(name);
  return it == params.end() ? "" : it->second;
}

// The source's descriptor becomes -1, so exactly one of the two objects closes the file.
HttpResponse::HttpResponse(HttpResponse&& o) noexcept
    : status(o.status), body(std::move(o.body)), contentType(std::move(o.contentType)),
      headers(std::move(o.headers)), fileFd(std::exchange(o.fileFd, -1)), fileSize(o.fileSize),
      fileOffset(o.fileOffset) {}

HttpResponse& HttpResponse::operator=(HttpResponse&& o) noexcept {
  // Without this test a self-move would close the descriptor it is about to keep.
  if (this != &o) {
    if (fileFd >= 0) ::close(fileFd);
    status = o.status;
    body = std::move(o.body);
    contentType = std::move(o.contentType);
    headers = std::move(o.headers);
    fileFd = std::exchange(o.fileFd, -1);
    fileSize = o.fileSize;
    fileOffset = o.fileOffset;
  }
  return *this;
}

HttpResponse::~HttpResponse() {
  if (fileFd >= 0) ::close(fileFd);
}

void HttpResponse::setContent(std::string content, std::string type) {
  body = std::move(content);
  contentType = std::move(type);
}

// Takes ownership of fd: it is closed by this object unless queue() hands it to the library. The
// size counts the bytes to send from the offset on, not the whole file.
void HttpResponse::setFile(int fd, std::uint64_t size, std::string type, std::uint64_t offset) {
  if (fileFd >= 0) ::close(fileFd);
  fileFd = fd;
  fileSize = size;
  fileOffset = offset;
  contentType = std::move(type);
}

namespace {

using Clock = std::chrono::steady_clock;

// How often the deadlines are looked at: they are generous, so a quarter
// second late is nothing.
constexpr auto kReapInterval = std::chrono::milliseconds(250);

// Owns a descriptor, so that the throws in the HttpServer constructor do not leak it. release()
// hands it on and leaves -1, which the destructor skips.
struct Socket {
  int fd = -1;
  Socket() = default;
  explicit Socket(int f) : fd(f) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

struct Route {
  std::string method;
  std::regex pattern;
  HttpServer::Handler handler;
};

struct Exchange;

// The shared state of a deferred answer: the handler's holder and the
// server both reach it; the connection is resumed once both sides agree.
struct Parked : DeferredAnswer, std::enable_shared_from_this<Parked> {
  // Guards suspended, finished and answer, which the finishing thread and the connection's thread
  // both touch.
  std::mutex mutex;
  MHD_Connection* connection = nullptr;
  bool suspended = false;  // the server parked the connection
  bool finished = false;
  std::optional<HttpResponse> answer;
  std::function<void(const std::shared_ptr<Parked>&)> forget;  // drops it from the server's list

  // Only the first call counts: when stopping has already answered 503, a report that arrives
  // later is dropped. The object must be held by a shared_ptr, as shared_from_this() needs one.
  void finish(HttpResponse response) override {
    bool resume = false;
    {
      std::lock_guard lock(mutex);
      if (finished) return;
      finished = true;
      answer = std::move(response);
      // If the connection is not suspended yet, there is nothing to resume: access() takes the
      // same mutex after the handler, sees finished and sends the answer at once.
      resume = suspended;
    }
    // Called after the mutex is released, because resuming makes an event thread enter access()
    // again, and that locks the same mutex.
    if (resume) MHD_resume_connection(connection);
    // Takes the server's parkedMutex_, so finish() must not be called by a thread that holds it.
    if (forget) forget(shared_from_this());
  }
};

// The caller's address as text ("203.0.113.7", "2001:db8::1"); "" when
// unknown.
std::string peerAddress(MHD_Connection* c) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (!info || !info->client_addr) return "";
  char text[INET6_ADDRSTRLEN] = {};
  const sockaddr* a = info->client_addr;
  const void* raw = a->sa_family == AF_INET6 ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr)
                                             : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(a)->sin_addr);
  // A family that inet_ntop does not know makes it return null, which becomes "".
  return ::inet_ntop(a->sa_family, raw, text, sizeof text) ? text : "";
}

// One request on a connection, from its headers to its answer.
struct Exchange {
  HttpRequest request;
  bool answered = false;  // the server refused it on its headers
  bool bodyTooLarge = false;
  std::shared_ptr<Parked> parked;
};

// Per connection: when it must next have made progress.
struct Watched {
  int fd = -1;
  std::optional<Clock::time_point> deadline;
};

}  // namespace

class HttpServer::Impl {
 public:
  Impl(HttpLimits limits, ErrorBody errorBody) : limits_(limits), errorBody_(std::move(errorBody)) {}

  HttpLimits limits_;
  ErrorBody errorBody_;
  // Owned here from the constructor until run() gives it to the daemon.
  Socket listener_;
  // The family really bound, from which run() decides whether the daemon must be told the socket
  // is IPv6.
  int family_ = AF_INET;
  std::vector<Route> routes_;

  // Guards stopping_, which both run() and reap() wait on through runWake_.
  std::mutex runMutex_;
  std::condition_variable runWake_;
  bool stopping_ = false;

  // Guards watched_, shared by the event threads and the reaper.
  std::mutex watchMutex_;
  std::map<MHD_Connection*, Watched> watched_;

  std::mutex parkedMutex_;
  // Keeps each deferred answer reachable until it is finished, so that run() can answer those
  // still open when it stops.
  std::set<std::shared_ptr<Parked>> parked_;

  HttpResponse refusal(int status, const std::string& text) {
    HttpResponse r;
    // The status is set again afterwards, so whatever the error body callback does to it, the
    // caller gets the one asked for.
    errorBody_(r, status, text);
    r.status = status;
    return r;
  }

  // Replaces the deadline with one counted from now, or lifts it when seconds is nullopt. A
  // connection that is not watched is ignored.
  void setDeadline(MHD_Connection* c, std::optional<unsigned> seconds) {
    std::lock_guard lock(watchMutex_);
    const auto it = watched_.find(c);
    if (it == watched_.end()) return;
    if (seconds) it->second.deadline = Clock::now() + std::chrono::seconds(*seconds);
    else it->second.deadline.reset();
  }

  // Connections past their deadline are shut down: the event loop then sees
  // them end and closes them as any other. Their descriptors stay theirs
  // until the server's close notice, which takes the same lock.
  void reap() {
    // runMutex_ is let go during the sweep, so stop() need not wait for it and the two mutexes are
    // not held together.
    std::unique_lock lock(runMutex_);
    while (!stopping_) {
      lock.unlock();
      {
        const auto now = Clock::now();
        std::lock_guard held(watchMutex_);
        for (auto& [connection, w] : watched_)
          if (w.deadline && *w.deadline <= now) {
            ::shutdown(w.fd, SHUT_RDWR);
            // Cleared so that the next sweeps do not shut the same socket down again while its
            // close is pending.
            w.deadline.reset();
          }
      }
      lock.lock();
      // The predicate is tested before sleeping, so a stop() that came during the sweep ends the
      // loop without another interval.
      runWake_.wait_for(lock, kReapInterval, [this] { return stopping_; });
    }
  }

  // Turns r into a library response; a file takes precedence over a body. With close set, the
  // caller is told that the connection ends after this answer.
  static MHD_Result queue(MHD_Connection* c, HttpResponse& r, bool close) {
    MHD_Response* response = nullptr;
    if (r.fileFd >= 0) {
      // Sends fileSize bytes starting at fileOffset: a size of 100 at offset 900 sends bytes 900
      // to 999. If creation fails, r still owns the descriptor and closes it.
      response = MHD_create_response_from_fd_at_offset64(r.fileSize, r.fileFd, r.fileOffset);
      if (response) r.fileFd = -1;  // the response closes it
    } else {
      // Copied because r often lives on the stack of access() and is gone before the bytes are
      // sent.
      response = MHD_create_response_from_buffer(r.body.size(), r.body.data(), MHD_RESPMEM_MUST_COPY);
    }
    if (!response) return MHD_NO;
    if (!r.contentType.empty()) MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, r.contentType.c_str());
    for (const auto& [name, value] : r.headers) MHD_add_response_header(response, name.c_str(), value.c_str());
    if (close) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    const MHD_Result queued = MHD_queue_response(c, static_cast<unsigned>(r.status), response);
    // Drops only this function's reference; a queued response is kept by the library until it has
    // been sent. If queueing failed, this frees it, along with any file.
    MHD_destroy_response(response);
    return queued;
  }

  // The server's own refusals before the body: framing that two readers
  // could take differently, and a declared body over the limit.
  std::optional<HttpResponse> refuseHeaders(const HttpRequest& req) {
    // Repeated headers can be counted because collectHeader() keeps duplicates rather than merging
    // them.
    int lengths = 0;
    bool chunked = false;
    std::string length;
    for (const auto& [key, value] : req.headers) {
      if (strcasecmp(key.c_str(), "Content-Length") == 0) {
        ++lengths;
        length = value;
      } else if (strcasecmp(key.c_str(), "Transfer-Encoding") == 0) {
        chunked = true;
      }
    }
    if (lengths > 1) return refusal(400, "The request has more than one Content-Length header.");
    if (lengths == 1 && chunked) return refusal(400, "The request has both Content-Length and Transfer-Encoding.");
    if (lengths == 1) {
      // Digits only: "", "+5" and "12a" are refused. access() relies on this when it passes the
      // text to std::stoull, which would throw on text without a number.
      if (length.empty() || length.find_first_not_of("0123456789") != std::string::npos)
        return refusal(400, "The Content-Length header is not a number of bytes.");
    }
    return std::nullopt;
  }

  // Queues `r`, with the CORS headers the caller's origin is due.
  MHD_Result send(MHD_Connection* c, const HttpRequest& req, HttpResponse& r, bool close) {
    for (auto& h : corsHeaders(limits_.corsOrigins, req.header("Origin"), req.method == "OPTIONS"))
      r.setHeader(std::move(h.first), std::move(h.second));
    return queue(c, r, close);
  }

  // Takes the first route, in the order added, whose pattern matches the whole path and whose
  // method fits. A path that matches only under other methods gives 405, one that matches nowhere
  // 404.
  void dispatch(MHD_Connection* c, Exchange& ex, HttpResponse& out) {
    bool pathKnown = false;
    for (const Route& route : routes_) {
      std::smatch m;
      if (!std::regex_match(ex.request.path, m, route.pattern)) continue;
      pathKnown = true;
      if (ex.request.method == "OPTIONS") {
        // A preflight, or a caller asking what the path takes: no handler
        // runs; send() adds the CORS headers of a listed origin.
        out.status = 204;
        out.setHeader("Allow", "GET, HEAD, POST, DELETE, OPTIONS");
        return;
      }
      // HEAD is GET without the body (the library leaves it out).
      const bool head = ex.request.method == "HEAD" && route.method == "GET";
      if (route.method != ex.request.method && !head) continue;
      // matches[0] is the whole path and the groups follow from 1; a group that took no part is
      // "".
      for (const auto& group : m) ex.request.matches.push_back(group.str());
      // Holds ex by reference, so the handler must call it before returning. access() also looks
      // at ex.parked right after dispatch() to decide whether to suspend.
      Defer defer = [this, c, &ex] {
        auto parked = std::make_shared<Parked>();
        parked->connection = c;
        parked->forget = [this](const std::shared_ptr<Parked>& p) {
          std::lock_guard lock(parkedMutex_);
          parked_.erase(p);
        };
        {
          std::lock_guard lock(parkedMutex_);
          parked_.insert(parked);
        }
        ex.parked = parked;
        return std::static_pointer_cast<DeferredAnswer>(parked);
      };
      try {
        route.handler(ex.request, out, defer);
      } catch (const std::exception& e) {
        // Once deferred, out is no longer sent, so the error has to go through the parked answer.
        // If the handler had already finished it, this does nothing and the earlier answer stands.
        if (ex.parked) ex.parked->finish(refusal(500, e.what()));
        else out = refusal(500, e.what());
      }
      return;
    }
    out = pathKnown ? refusal(405, "") : refusal(404, "");
  }

  // Called repeatedly for one request: first with the headers and an empty context, then for each
  // piece of body, then with a size of 0 at the end, and once more after a deferred answer resumes
  // it. The Exchange in *context carries the state between calls.
  MHD_Result access(MHD_Connection* c, const char* url, const char* method, const char* upload, size_t* uploadSize,
                    void** context) {
    if (!*context) {
      // The headers are in: from now on the body's deadline.
      auto ex = std::make_unique<Exchange>();
      ex->request.method = method;
      ex->request.path = url;
      ex->request.peer = peerAddress(c);
      MHD_get_connection_values(c, MHD_HEADER_KIND, &collectHeader, &ex->request.headers);
      MHD_get_connection_values(c, MHD_GET_ARGUMENT_KIND, &collectParam, &ex->request.params);
      setDeadline(c, limits_.bodySeconds);
      if (auto refused = refuseHeaders(ex->request)) {
        setDeadline(c, std::nullopt);
        ex->answered = true;
        const MHD_Result r = send(c, ex->request, *refused, true);
        *context = ex.release();
        return r;
      }
      // A body declared too large is read and dropped, within its deadline,
      // so that the caller, still sending, reads the 413 rather than a reset.
      const std::string length = ex->request.header("Content-Length");
      // At most 18 digits reach std::stoull, and 999999999999999999 fits in 64 bits, so it cannot
      // overflow. Without a Content-Length, as with a chunked body, the size is checked only as
      // pieces arrive.
      ex->bodyTooLarge = !length.empty() && (length.size() > 18 || std::stoull(length) > limits_.maxBodyBytes);
      *context = ex.release();
      return MHD_YES;
    }
    Exchange& ex = *static_cast<Exchange*>(*context);
    // The refusal is already queued, so further bytes are only marked as consumed; a second
    // response must not be queued.
    if (ex.answered) {
      *uploadSize = 0;
      return MHD_YES;
    }
    if (*uploadSize != 0) {
      // Counted on the bytes received, whatever the body's type.
      if (!ex.bodyTooLarge && ex.request.body.size() + *uploadSize > limits_.maxBodyBytes) {
        ex.bodyTooLarge = true;
        ex.request.body.clear();
        ex.request.body.shrink_to_fit();
      }
      if (!ex.bodyTooLarge) ex.request.body.append(upload, *uploadSize);
      *uploadSize = 0;
      return MHD_YES;
    }
    // Must come before the dispatch below, or a resumed request would run its handler a second
    // time.
    if (ex.parked) {
      // Resumed: the deferred answer is there.
      std::lock_guard lock(ex.parked->mutex);
      if (!ex.parked->answer) return MHD_YES;
      return send(c, ex.request, *ex.parked->answer, false);
    }
    // The body is complete, so the reaper no longer limits this connection while the handler works
    // or the answer is sent.
    setDeadline(c, std::nullopt);
    if (ex.bodyTooLarge) {
      HttpResponse r = refusal(413, "");
      return send(c, ex.request, r, true);
    }
    HttpResponse out;
    dispatch(c, ex, out);
    if (!ex.parked) return send(c, ex.request, out, false);
    // Held across the check and the suspension. finish() therefore runs either before, and is seen
    // here as finished, or after, and finds suspended set; otherwise an answer could land in
    // between and the connection would never be resumed.
    std::lock_guard lock(ex.parked->mutex);
    if (ex.parked->finished) return send(c, ex.request, *ex.parked->answer, false);
    MHD_suspend_connection(c);
    ex.parked->suspended = true;
    return MHD_YES;
  }

  static MHD_Result collectHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
    static_cast<std::vector<std::pair<std::string, std::string>>*>(cls)->emplace_back(key, value ? value : "");
    return MHD_YES;
  }
  static MHD_Result collectParam(void* cls, MHD_ValueKind, const char* key, const char* value) {
    // emplace keeps the first of repeated parameters: "?id=1&id=2" gives "1". A parameter without
    // a value is stored as "".
    static_cast<std::map<std::string, std::string>*>(cls)->emplace(key, value ? value : "");
    return MHD_YES;
  }

  static MHD_Result onAccess(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                             const char* upload, size_t* uploadSize, void** context) {
    // An exception must not travel into the C library that makes this call.
    try {
      return static_cast<Impl*>(cls)->access(c, url, method, upload, uploadSize, context);
    } catch (...) {
      return MHD_NO;  // closes the connection
    }
  }

  static void onCompleted(void* cls, MHD_Connection* c, void** context, MHD_RequestTerminationCode) {
    // Takes back the Exchange that access() released; the pointer is null if the request ended
    // before access() ran. A Parked that its holder still shares outlives it.
    std::unique_ptr<Exchange> ex(static_cast<Exchange*>(*context));
    *context = nullptr;
    // The next request's headers are due within their deadline.
    static_cast<Impl*>(cls)->setDeadline(c, static_cast<Impl*>(cls)->limits_.headerSeconds);
  }

  static void onConnection(void* cls, MHD_Connection* c, void**, MHD_ConnectionNotificationCode code) {
    Impl& self = *static_cast<Impl*>(cls);
    // The lock is also held while an entry is erased, so the reaper cannot shut down a descriptor
    // number that has been closed and given to another connection.
    std::lock_guard lock(self.watchMutex_);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
      const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
      if (info)
        self.watched_[c] = {info->connect_fd, Clock::now() + std::chrono::seconds(self.limits_.headerSeconds)};
    } else {
      self.watched_.erase(c);
    }
  }
};

// Binds and listens at once, so a bad address or a taken port throws here rather than in run(),
// and early callers wait in the backlog. An empty host means all local addresses; of several
// addresses found, the first is used.
HttpServer::HttpServer(const std::string& host, int port, HttpLimits limits, ErrorBody errorBody)
    : impl_(std::make_unique<Impl>(limits, std::move(errorBody))) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) throw std::runtime_error("the address '" + host + "' is not known: " + gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  Socket s(::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol));
  if (s.fd < 0) throw std::runtime_error(std::string("no socket: ") + std::strerror(errno));
  // Rebinding a port whose old connections linger is allowed; sharing a
  // port another socket listens on is not (no SO_REUSEPORT).
  const int on = 1;
  ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(s.fd, found->ai_addr, found->ai_addrlen) != 0) {
    // Saved first, since building the message strings could change errno.
    const int e = errno;
    if (e == EADDRINUSE) throw std::runtime_error("the port " + service + " is already in use by another program");
    if (e == EADDRNOTAVAIL) throw std::runtime_error("the address '" + host + "' is not this machine's");
    throw std::runtime_error(std::string("it cannot be bound: ") + std::strerror(e));
  }
  if (::listen(s.fd, SOMAXCONN) != 0) throw std::runtime_error(std::string("cannot listen: ") + std::strerror(errno));
  // Asked back from the system because port 0 lets it choose a free one; port_ then holds the real
  // number.
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&bound), &length);
  port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  impl_->family_ = bound.ss_family;
  impl_->listener_.fd = s.release();
}

// Defined here, where Impl is complete, as unique_ptr needs the full type to delete it.
HttpServer::~HttpServer() = default;

// The list has no lock and the event threads read it, so routes must be added before run(). A
// malformed pattern throws std::regex_error.
void HttpServer::route(const std::string& method, const std::string& pattern, Handler handler) {
  impl_->routes_.push_back({method, std::regex(pattern), std::move(handler)});
}

// Good for one run: the listener is given away and stopping_ stays set once stop() has been
// called. A stop() that came before makes it start the daemon and wind down straight away.
bool HttpServer::run() {
  Impl& impl = *impl_;
  unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME;
  if (impl.family_ == AF_INET6) flags |= MHD_USE_IPv6;
  const HttpLimits& l = impl.limits_;
  MHD_Daemon* daemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &Impl::onAccess, &impl,
      MHD_OPTION_LISTEN_SOCKET, impl.listener_.fd,
      MHD_OPTION_THREAD_POOL_SIZE, std::max(l.threads, 1u),
      MHD_OPTION_CONNECTION_LIMIT, std::max(l.maxConnections, 1u),
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, l.maxPerAddress,
      MHD_OPTION_CONNECTION_TIMEOUT, l.idleSeconds,
      MHD_OPTION_LISTEN_BACKLOG_SIZE, static_cast<unsigned>(SOMAXCONN),
      MHD_OPTION_NOTIFY_COMPLETED, &Impl::onCompleted, &impl,
      MHD_OPTION_NOTIFY_CONNECTION, &Impl::onConnection, &impl,
      MHD_OPTION_END);
  if (!daemon) return false;
  impl.listener_.release();  // the daemon closes it when it stops
  std::thread reaper([&impl] { impl.reap(); });
  {
    // The calling thread only waits here; requests are handled on the daemon's own threads.
    std::unique_lock lock(impl.runMutex_);
    impl.runWake_.wait(lock, [&impl] { return impl.stopping_; });
  }
  reaper.join();
  // Parked connections are answered before the daemon ends them all.
  std::set<std::shared_ptr<Parked>> parked;
  {
    // Copied because finish() erases its entry from parked_ under this same mutex: finishing
    // inside the lock would deadlock, and the loop's iterator would be lost.
    std::lock_guard lock(impl.parkedMutex_);
    parked = impl.parked_;
  }
  for (const auto& p : parked) p->finish(impl.refusal(503, "The gateway is stopping."));
  MHD_stop_daemon(daemon);
  return true;
}

void HttpServer::stop() {
  {
    // Set under the mutex so that a waiter between its test and its sleep cannot miss the wake-up.
    std::lock_guard lock(impl_->runMutex_);
    impl_->stopping_ = true;
  }
  // Both the thread in run() and the reaper may be waiting, so one notification would not do.
  impl_->runWake_.notify_all();
}

}  // namespace quorlin::gateway
