// gateway/http_server.h: the gateway's HTTP layer, an event-driven server
// (libmicrohttpd on epoll) that holds idle, slow and waiting connections
// without a thread each.
//
// Routes map a method and a path pattern to a handler that fills a
// response. A handler that must wait (a POST waiting for its report) defers
// its answer: the connection is then parked, holding no thread, until the
// deferred answer is finished from any thread. The server enforces the
// deadlines and caps of HttpLimits itself, refuses requests whose framing is
// ambiguous (two Content-Length headers, or one beside chunked encoding)
// and bodies over the limit, before any handler runs.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorlin::gateway {

// What a caller sent, as a handler sees it.
struct HttpRequest {
  std::string method;
  std::string path;  // without the query string
  std::string peer;  // the caller's address, for the log
  std::vector<std::pair<std::string, std::string>> headers;
  std::map<std::string, std::string> params;  // the query string's arguments
  std::string body;
  std::vector<std::string> matches;  // [0] the whole path, then the pattern's groups

  // The first header of that name (any case), "" when none.
  std::string header(const std::string& name) const;
  bool hasParam(const std::string& name) const { return params.count(name) != 0; }
  std::string param(const std::string& name) const;
};

// What a handler answers: a body in memory, or an open file streamed.
struct HttpResponse {
  int status = 200;
  std::string body;
  std::string contentType;
  std::vector<std::pair<std::string, std::string>> headers;
  int fileFd = -1;  // when >= 0: the answer is fileSize bytes of this file from fileOffset, which the response owns
  std::uint64_t fileSize = 0, fileOffset = 0;

  HttpResponse() = default;
  HttpResponse(HttpResponse&& other) noexcept;
  HttpResponse& operator=(HttpResponse&& other) noexcept;
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;
  ~HttpResponse();

  void setContent(std::string content, std::string type);
  void setHeader(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
  // Takes ownership of fd (closed when the answer is sent or dropped).
  void setFile(int fd, std::uint64_t size, std::string type, std::uint64_t offset = 0);
};

// An answer a handler gave later. finish() may be called from any thread,
// once; later calls are ignored. The server finishes every unfinished one
// with 503 when it stops.
class DeferredAnswer {
 public:
  virtual ~DeferredAnswer() = default;
  virtual void finish(HttpResponse response) = 0;
};

// The server's deadlines and caps, from [http] (config/config.h).
struct HttpLimits {
  std::size_t maxBodyBytes = 256 * 1024;
  unsigned threads = 16;             // threads that run handlers and move bytes
  unsigned headerSeconds = 10;       // a request's headers must arrive within this
  unsigned bodySeconds = 30;         // its body within this after its headers
  unsigned idleSeconds = 5;          // a connection silent this long is closed
  unsigned maxConnections = 4096;    // connections at once; more wait unaccepted
  unsigned maxPerAddress = 256;      // connections at once from one client address; 0: no cap
  // Origins whose pages may read the answers (cors.h); an OPTIONS preflight
  // on a known path is answered 204, with CORS headers for these alone.
  std::vector<std::string> corsOrigins;
};

class HttpServer {
 public:
  // The handler fills `response`; or calls `defer` (at most once), keeps
  // what it returns and finishes it later, leaving `response` unused.
  using Defer = std::function<std::shared_ptr<DeferredAnswer>()>;
  using Handler = std::function<void(const HttpRequest&, HttpResponse&, const Defer& defer)>;
  // Fills the answer to a request the server refused itself (a status of
  // 400, 404, 405, 413, 500, 503) with `text` naming why.
  using ErrorBody = std::function<void(HttpResponse&, int status, const std::string& text)>;

  // Binds host:port (port 0: a free one) without sharing it: a port another
  // program listens on is refused. Throws std::runtime_error saying why.
  HttpServer(const std::string& host, int port, HttpLimits limits, ErrorBody errorBody);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Before run(). `pattern` is an ECMAScript regex the whole path must match.
  void route(const std::string& method, const std::string& pattern, Handler handler);

  int port() const { return port_; }

  // Serves until stop(); returns false when the server could not start.
  bool run();
  // Any thread, any time; run() returns soon after.
  void stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = -1;
};

}  // namespace quorlin::gateway
