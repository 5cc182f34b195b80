// gateway/gateway.h: quorlin serve, the HTTP gateway to the report queue.
//
// A client of the queue like any page (it queues and waits through the
// client library), so that pages in any language, on any machine, can ask
// for reports over HTTP: POST /v1/reports, GET /v1/reports/{id},
// GET /v1/files/{token}, the catalog (GET /v1/databases and
// /v1/databases/{db}/reports, catalog.h), GET /v1/queue, /v1/queue.html,
// /metrics and /v1/openapi.json (openapi.json beside this file describes
// them all); OPTIONS on each answers CORS preflights ([http] cors_origins).
// Callers name databases by the short names of [databases] and prove who
// they are with a bearer token of [tokens]; each token sees only the
// requests it queued, unless its line gives it the right admin; the right
// request runs stored reports with values alone (config.h, Right). No request names a
// file path, and no answer shows one (the log on standard error has them).
// A download link serves only the file the server noted for its request
// (queuedb/report_file_record.h, download.h).
//
// Threads: connections wait for events on the HTTP layer's threads
// ([http] threads, http_server.h), which run the handlers; a POST waiting
// for its report is parked, holding none, and answered by the gateway's
// watcher thread, which also notes 202 requests' completions. Completion
// callbacks are sent by a thread of their own (callbacks.h), so a slow
// receiver holds up neither. stop() may be called from any thread.
#pragma once

#include <memory>
#include <string>

namespace quorlin::gateway {

class Gateway {
 public:
  // Reads programFolder's quorlin.conf ([http], [databases], [tokens], and
  // [queue] url: the queue, else Reportqueue.mdb in programFolder) and
  // REPORTS.DAT (the report folder, the query delimiter), opens
  // Gateway.sqlite there and binds to [http] listen (a port of 0 takes a
  // free one). Throws std::runtime_error, saying why, when the listen
  // address is unusable or taken, or Gateway.sqlite cannot be opened.
  explicit Gateway(const std::string& programFolder);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // The port it is bound to.
  int port() const;

  // Serves until stop() is called; returns false when serving failed.
  bool run();
  void stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// quorlin serve: a Gateway on programFolder until SIGTERM or SIGINT, with
// a line on standard error once it listens. Returns the exit status.
int serve(const std::string& programFolder);

}  // namespace quorlin::gateway
