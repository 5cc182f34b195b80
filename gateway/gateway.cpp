#include "gateway/gateway.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "client/ctamsek.h"
#include "env/env.h"
#include "config/config.h"
#include "engine/formats/formats.h"
#include "gateway/callbacks.h"
#include "gateway/catalog.h"
#include "gateway/client_pool.h"
#include "gateway/download.h"
#include "gateway/http_server.h"
#include "gateway/metrics.h"
#include "gateway/openapi.h"
#include "gateway/redact.h"
#include "gateway/report_request.h"
#include "gateway/request_store.h"
#include "gateway/tokens.h"
#include "pgsql/pgsql.h"
#include "queuedb/client_queue.h"
#include "queuedb/commit_watch.h"
#include "queuedb/housekeeping.h"
#include "queuedb/queue_request.h"
#include "server/settings/settings.h"
#include "sqlite/sqlite.h"

namespace quorlin::gateway {
namespace {

using nlohmann::json;

// The longest pause between looks for completed requests (those nobody
// waits for, 202, and those a parked POST waits for): the sooner a file is
// noted, the less a recycled name can slip in between.
// The pause a 202 suggests before the next poll (Retry-After): most reports
// take a second or so; a poll sooner mostly finds the same answer.
constexpr int kRetryAfterSeconds = 1;

// How often completions of requests nobody waits for (202) are looked for:
// the sooner a file is noted, the less a recycled name can slip in between.
constexpr auto kWatchInterval = std::chrono::milliseconds(50);
constexpr int kDefaultQueueRows = 20;
constexpr int kMostQueueRows = 200;

void log(const std::string& line) {
  std::fprintf(stderr, "quorlin serve: %s\n", line.c_str());
  std::fflush(stderr);
}

// Wall-clock seconds since the epoch, so that times kept in the request store can be subtracted
// from one another.
double now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class LogSink : public settings::MessageSink {
 public:
  void showMessage(const std::string& text) override { log(text); }
};

// Texts a caller sent (in an error about its body) may hold bytes that are
// not UTF-8: they are shown replaced, never a reason to fail.
void answer(HttpResponse& res, int status, const json& body) {
  res.status = status;
  res.setContent(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void refuse(HttpResponse& res, int status, const std::string& error) { answer(res, status, {{"error", error}}); }

// What a caller is told while the queue cannot be reached: no text of the
// database's (which names its socket or host), only what it means.
constexpr const char* kQueueUnavailable =
    "The queue is unavailable just now; requests queued before wait in it and are answered once it is back.";

// A failure of the queue itself (unreachable, busy, damaged), as opposed to
// one of a request.
bool isQueueFailure(const std::exception& e) {
  return dynamic_cast<const pgsql::PgError*>(&e) || dynamic_cast<const sqlite::DbError*>(&e);
}

// address:port, the address possibly in brackets (IPv6).
std::pair<std::string, int> listenAddress(const std::string& listen) {
  // The last colon separates the port, since an IPv6 address has colons of its own: "[::1]:8480"
  // splits into "[::1]" and 8480, and the brackets come off below.
  const std::size_t colon = listen.rfind(':');
  int port = -1;
  if (colon != std::string::npos) {
    const char* first = listen.data() + colon + 1;
    const char* last = listen.data() + listen.size();
    auto [end, ec] = std::from_chars(first, last, port);
    // Digits must fill the whole rest of the text, so "8480x" and an empty port both end as -1.
    if (ec != std::errc() || end != last || first == last) port = -1;
  }
  // Also catches a missing colon, which left port at -1, before the substr below relies on one.
  // Port 0 passes and means any free port.
  if (port < 0 || port > 65535)
    throw std::runtime_error("[http] listen must be address:port, such as 127.0.0.1:8480, not '" + listen + "'.");
  std::string host = listen.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, port};
}

const char* statusName(RequestStatus s) {
  switch (s) {
    case RequestStatus::Waiting: return "waiting";
    case RequestStatus::Done: return "done";
    case RequestStatus::Failed: return "failed";
  }
  // Reached only by a value outside the enumeration.
  return "";
}

// A caller waiting for its report, parked until the watcher answers it.
struct Waiter {
  GatewayRequest row;
  std::string token;  // the download token, given only in this answer
  std::chrono::steady_clock::time_point deadline;
  std::chrono::milliseconds waited;  // from its start to the deadline, named if it is withdrawn
  std::shared_ptr<DeferredAnswer> answer;
};

using client::Outcome;
using client::OutcomeKind;

}  // namespace

class Gateway::Impl {
 public:
  explicit Impl(const std::string& programFolder)
      : folder_(programFolder),
        config_(config::loadConfig(programFolder)),
        store_(programFolder),
        callbacks_(store_, config_.http.callbackHosts, config_.callbackSecrets, config_.http.callbackRetryMs, log) {
    // The queue the folder's servers work on: [queue] url, else its own file.
    queuePath_ = queuedb::queueLocation(programFolder, config_.queue.url);
    for (const std::string& problem : config_.problems) log(problem);
    LogSink sink;
    settings::LoadSettings(programFolder, settings_, sink);
    for (const auto& [name, path] : config_.databases) redact_.add(path, "[database " + name + "]");
    redact_.add(settings_.ReportDirectory, "[report folder]");
    redact_.add(programFolder, "[program folder]");
    redact_.add(queuePath_, "[queue]");
    for (const config::HttpClient& c : config_.clients) clients_[c.tokenSha256] = c;
    baseUrl_ = config_.http.baseUrl;
    while (!baseUrl_.empty() && baseUrl_.back() == '/') baseUrl_.pop_back();

    const auto [host, port] = listenAddress(config_.http.listen);
    const config::HttpOptions& o = config_.http;
    HttpLimits limits;
    limits.maxBodyBytes = static_cast<std::size_t>(o.maxBodyKb) * 1024;
    limits.threads = static_cast<unsigned>(o.threads);
    limits.headerSeconds = static_cast<unsigned>(o.headerSeconds);
    limits.bodySeconds = static_cast<unsigned>(o.bodySeconds);
    limits.idleSeconds = static_cast<unsigned>(o.idleSeconds);
    limits.maxConnections = static_cast<unsigned>(o.maxConnections);
    limits.maxPerAddress = static_cast<unsigned>(o.maxConnectionsPerAddress);
    limits.corsOrigins = o.corsOrigins;
    try {
      http_ = std::make_unique<HttpServer>(host, port, limits, [this](HttpResponse& res, int status,
                                                                       const std::string& text) {
        serverRefusal(res, status, text);
      });
    } catch (const std::exception& e) {
      throw std::runtime_error("Cannot listen on " + config_.http.listen + " ([http] listen): " + e.what() + ".");
    }
    routes();
  }

  int port() const { return http_->port(); }

  bool run() {
    std::thread watcher([this] { watch(); });
    const bool ok = http_->run();
    {
      std::lock_guard lock(watchMutex_);
      stopping_ = true;
    }
    watchWake_.notify_all();
    watcher.join();
    return ok;
  }

  void stop() { http_->stop(); }

 private:
  void routes() {
    using R = const HttpRequest&;
    using A = HttpResponse&;
    using D = const HttpServer::Defer&;
    http_->route("POST", "/v1/reports", [this](R req, A res, D defer) { postReport(req, res, defer); });
    http_->route("GET", R"(/v1/reports/(\d+))", [this](R req, A res, D) { getReport(req, res); });
    http_->route("DELETE", R"(/v1/reports/(\d+))", [this](R req, A res, D) { cancelReport(req, res); });
    // The routes that read the queue answer 503 while it cannot be read.
    auto readsQueue = [](auto handler) {
      return [handler](R req, A res, D) {
        try {
          handler(req, res);
        } catch (const std::exception& e) {
          if (!isQueueFailure(e)) throw;
          log("the queue could not be read: " + std::string(e.what()));
          res = HttpResponse();
          refuse(res, 503, kQueueUnavailable);
        }
      };
    };
    http_->route("GET", R"(/v1/files/([A-Za-z0-9_-]+))", readsQueue([this](R req, A res) { getFile(req, res); }));
    http_->route("GET", "/v1/databases", [this](R req, A res, D) { getDatabases(req, res); });
    http_->route("GET", R"(/v1/databases/([^/]+)/reports)", [this](R req, A res, D) { getCatalog(req, res); });
    http_->route("GET", "/v1/queue", readsQueue([this](R req, A res) { getQueue(req, res); }));
    http_->route("GET", "/v1/queue.html", readsQueue([this](R req, A res) { getQueueHtml(req, res); }));
    http_->route("GET", "/metrics", readsQueue([this](R, A res) {
      res.setContent(metrics_.text(metricsState()), "text/plain; version=0.0.4; charset=utf-8");
    }));
    http_->route("GET", "/v1/openapi.json", [](R, A res, D) {
      res.setContent(openApiDocument(), "application/json");
    });
  }

  // The answers the HTTP layer gives itself, in the JSON of every other
  // error; a handler's failure is logged, and the caller told only that.
  void serverRefusal(HttpResponse& res, int status, const std::string& text) {
    switch (status) {
      case 413:
        return refuse(res, 413, "The body is larger than " + std::to_string(config_.http.maxBodyKb) +
                                    " KB ([http] max_body_kb).");
      case 404: return refuse(res, 404, "There is nothing here; GET /v1/openapi.json lists what there is.");
      case 405: return refuse(res, 405, "This path does not take that method; GET /v1/openapi.json lists them.");
      case 500:
        log("a request failed: " + text);
        return refuse(res, 500, "The gateway failed to answer; its log says why.");
      default: return refuse(res, status, text);
    }
  }

  // The client whose bearer token the request carries; refuses it otherwise.
  const config::HttpClient* authenticate(const HttpRequest& req, HttpResponse& res) {
    const std::string header = req.header("Authorization");
    constexpr std::string_view kBearer = "Bearer ";
    if (header.rfind(kBearer, 0) == 0) {
      const auto it = clients_.find(tokenSha256(std::string_view(header).substr(kBearer.size())));
      if (it != clients_.end()) return &it->second;
    }
    // Counted and told, one line each, never with the token.
    metrics_.rejectedToken(header.empty());
    log("refused " + req.method + " " + req.path + " from " + (req.peer.empty() ? "an unknown address" : req.peer) +
        ": " + (header.empty() ? "no bearer token" : "a bearer token that is not one of this gateway's"));
    res.setHeader("WWW-Authenticate", "Bearer");
    refuse(res, 401, header.empty() ? "The request carries no bearer token (Authorization: Bearer TOKEN)."
                                    : "The bearer token is not one of this gateway's.");
    return nullptr;
  }

  std::string url(const std::string& path) const { return baseUrl_ + path; }

  // A request as its caller sees it. The download link, whose token is
  // the only key to the report, goes only into the answer of the POST that
  // queued it (`downloadToken`); the status URL is the request's number,
  // read with the bearer token, so no log of URLs holds the key.
  json describe(const GatewayRequest& r, const std::optional<std::string>& downloadToken,
               bool queueUnavailable = false) const {
    json j = {{"id", r.sequence}, {"status", statusName(r.status)}, {"report", r.report},
              {"database", r.database}, {"format", r.format},
              {"statusUrl", url("/v1/reports/" + std::to_string(r.sequence))}};
    if (r.status == RequestStatus::Done) j["file"] = r.reportFile.value_or("");
    if (downloadToken && r.status != RequestStatus::Failed) j["download"] = url("/v1/files/" + *downloadToken);
    if (r.status == RequestStatus::Failed) j["error"] = redact_(r.error.value_or(""));
    // Still waiting, as far as anyone can tell: its outcome is read once the queue is back.
    if (r.status == RequestStatus::Waiting && queueUnavailable) j["queue"] = "unavailable";
    return j;
  }

  void answerRequest(HttpResponse& res, const GatewayRequest& r, const std::optional<std::string>& downloadToken,
                     bool queueUnavailable = false) {
    const json body = describe(r, downloadToken, queueUnavailable);
    if (r.status == RequestStatus::Waiting) {
      // Where to poll, and how soon a poll is worth making.
      res.setHeader("Location", body["statusUrl"].get<std::string>());
      res.setHeader("Retry-After", std::to_string(kRetryAfterSeconds));
    }
    answer(res, r.status == RequestStatus::Waiting ? 202 : 200, body);
  }

  // Records an outcome the queue gave (done, failed or withdrawn: never one
  // of a queue that could not be read); counts it once.
  GatewayRequest complete(const GatewayRequest& r, const Outcome& outcome) {
    auto [stored, first] = store_.complete(r.tokenSha256, outcome.Text, settings_.ReportDirectory, now());
    if (first) {
      const bool failed = stored.status == RequestStatus::Failed;
      metrics_.completed(failed, stored.completed.value_or(now()) - stored.submitted);
      if (failed)
        log("request " + std::to_string(r.sequence) + " of " + r.client + " " +
            client::outcomeKindName(outcome.Kind) + ": " + outcome.Text);
      if (stored.callbackUrl) queueCallback(stored);
    }
    return stored;
  }

  // The caller's callback for a request that completed just now: its
  // outcome as GET /v1/reports/{id} gives it, due at once (callbacks.h).
  void queueCallback(const GatewayRequest& r) {
    PendingCallback c;
    c.url = *r.callbackUrl;
    c.client = r.client;
    c.body = describe(r, std::nullopt).dump(-1, ' ', false, json::error_handler_t::replace);
    c.lastTry = std::chrono::duration<double>(env::wallNow().time_since_epoch()).count();
    try {
      store_.addCallback(c);
      callbacks_.wake();
    } catch (const std::exception& e) {
      log("the callback of request " + std::to_string(r.sequence) + " of " + r.client + " could not be kept: " + e.what());
    }
  }

  // The queue as the watcher last found it; a look that fails says so too.
  void queueFound(bool available, const std::string& why = "") {
    if (queueDown_.exchange(!available) == !available) return;
    log(available ? std::string("the queue is available again") : "the queue is unavailable: " + why);
  }

  // A waiting request looked at once more; `unavailable` tells whether the
  // queue could not be read. Never waits long on a queue known to be down.
  GatewayRequest refresh(const GatewayRequest& r, bool& unavailable) {
    unavailable = false;
    if (r.status != RequestStatus::Waiting) return r;
    if (queueDown_) {
      unavailable = true;
      return r;
    }
    client::CTamsek tamsek;
    const auto outcome = tamsek.LookUpReportOutcome(queuePath_, r.sequence);
    if (!outcome) return r;
    if (outcome->Kind == OutcomeKind::QueueUnavailable) {
      unavailable = true;
      return r;
    }
    return complete(r, *outcome);
  }

  // Whether `caller` may name the database `name` (and [databases] has it).
  bool mayName(const config::HttpClient& caller, const std::string& name) const {
    return config_.databases.count(name) &&
           std::any_of(caller.databases.begin(), caller.databases.end(),
                       [&](const std::string& d) { return d == "*" || d == name; });
  }

  // The databases the caller may name, each with its catalog's URL.
  void getDatabases(const HttpRequest& req, HttpResponse& res) {
    const config::HttpClient* caller = authenticate(req, res);
    if (!caller) return;
    json list = json::array();
    for (const auto& [name, path] : config_.databases)
      if (mayName(*caller, name)) list.push_back({{"name", name}, {"reports", url("/v1/databases/" + name + "/reports")}});
    answer(res, 200, {{"databases", list}});
  }

  // The reports of one of them, and what each takes (catalog.h).
  void getCatalog(const HttpRequest& req, HttpResponse& res) {
    const config::HttpClient* caller = authenticate(req, res);
    if (!caller) return;
    const std::string name = req.matches[1];
    if (!mayName(*caller, name))
      return refuse(res, 403, "The database '" + name + "' is not one this client may name.");
    std::vector<std::string> unreadable;
    json catalog;
    try {
      catalog = reportCatalog(config_.databases.at(name), unreadable);
    } catch (const std::exception& e) {
      log("the catalog of the database " + name + " could not be read: " + e.what());
      return refuse(res, 503, "The database '" + name + "' could not be read; the gateway's log says why.");
    }
    for (const std::string& why : unreadable)
      log("the catalog of the database " + name + " leaves out a report the engine cannot read: " + why);
    catalog["database"] = name;
    answer(res, 200, catalog);
  }

  void postReport(const HttpRequest& req, HttpResponse& res, const HttpServer::Defer& defer) {
    const config::HttpClient* caller = authenticate(req, res);
    if (!caller) return;
    auto parsed = parseReportRequest(req.body, settings_.QueryDelimiter);
    if (auto* error = std::get_if<std::string>(&parsed)) return refuse(res, 400, *error);
    const ReportRequest& r = std::get<ReportRequest>(parsed);
    const auto database = config_.databases.find(r.database);
    if (!mayName(*caller, r.database)) return refuse(res, 403, "The database '" + r.database + "' is not one this client may name.");
    if (!r.queryText.empty() && !caller->may(config::Right::Author))
      return refuse(res, 403, "The client '" + caller->name + "' has the right request, which runs the stored "
                              "reports with values alone; a query's text or a where condition needs the right "
                              "author ([tokens] of quorlin.conf).");
    if (r.callbackUrl) {
      if (!config_.callbackSecrets.count(caller->name))
        return refuse(res, 400, "The field 'callbackUrl' needs a secret to sign callbacks with, and this client has none "
                                "([callback_secrets]; quorlin token secret " + caller->name + ").");
      const auto checked = checkCallbackUrl(*r.callbackUrl, config_.http.callbackHosts);
      if (auto* why = std::get_if<std::string>(&checked)) return refuse(res, 400, *why);
    }

    std::array<client::Variant, 10> p;
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = client::Variant(r.values[i]);
    const auto submitted =
        submitters_.lend()->SubmitReport(queuePath_, database->second, r.report, r.queryName, r.queryText, r.format, p);
    if (submitted.Sequence < 0) {
      log("a request of " + caller->name + " could not be queued: " + submitted.Error);
      // Nothing is queued: the queue failed (the body was checked already).
      return refuse(res, 503, redact_(submitted.Error));
    }
    const std::string token = newToken();
    GatewayRequest row;
    row.tokenSha256 = tokenSha256(token);
    row.sequence = submitted.Sequence;
    row.client = caller->name;
    row.database = r.database;
    row.report = r.report;
    row.format = r.format;
    row.callbackUrl = r.callbackUrl;
    row.submitted = now();
    if (!r.wait) {
      store_.add(row);
      return answerRequest(res, row, token);
    }

    // The caller waits parked, holding no thread: the watcher answers it
    // when the request completes, or withdraws it when its time is up. The
    // waiter is known before its row, so no pass of the watcher can take
    // the row for one nobody waits on and complete it unanswered.
    const double limit = std::min(r.waitSeconds.value_or(config_.http.waitSeconds),
                                  static_cast<double>(config_.http.waitSeconds));
    const std::chrono::milliseconds waited(static_cast<long long>(limit * 1000));
    {
      std::lock_guard lock(watchMutex_);
      waiters_.emplace(row.tokenSha256, Waiter{row, token, std::chrono::steady_clock::now() + waited, waited, defer()});
    }
    try {
      // Its caller hears of it only once it completes, and that commit syncs.
      store_.add(row, RequestStore::Durable::Later);
    } catch (...) {
      std::lock_guard lock(watchMutex_);
      waiters_.erase(row.tokenSha256);
      throw;
    }
  }

  // The caller's request numbered `id` (an administrator's: any the gateway
  // queued); none for a number that is not one, or another client's.
  std::optional<GatewayRequest> callersRequest(const std::string& id, const config::HttpClient& caller) {
    std::int32_t sequence = 0;
    const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), sequence);
    if (ec != std::errc() || end != id.data() + id.size()) return std::nullopt;
    return store_.findBySequence(sequence, caller.admin() ? "" : caller.name);
  }

  // The status of a request the caller queued (an administrator: any the
  // gateway queued). A ?key= of the status URLs of earlier versions is
  // ignored: the bearer token and the number are the whole proof.
  void getReport(const HttpRequest& req, HttpResponse& res) {
    const config::HttpClient* caller = authenticate(req, res);
    if (!caller) return;
    const std::string id = req.matches[1];
    const std::optional<GatewayRequest> row = callersRequest(id, *caller);
    // The same answer whether the request is another client's or none.
    if (!row) return refuse(res, 404, "This client has no request " + id + ".");
    bool unavailable = false;
    const GatewayRequest now = refresh(*row, unavailable);
    answerRequest(res, now, std::nullopt, unavailable);
  }

  // Cancels a request the caller queued: one waiting, or under way (its
  // server stops), is withdrawn; answered with the final state, as is a
  // POST still parked on it.
  void cancelReport(const HttpRequest& req, HttpResponse& res) {
    const config::HttpClient* caller = authenticate(req, res);
    if (!caller) return;
    const std::string id = req.matches[1];
    const std::optional<GatewayRequest> row = callersRequest(id, *caller);
    if (!row) return refuse(res, 404, "This client has no request " + id + ".");
    if (row->status != RequestStatus::Waiting) return answerRequest(res, *row, std::nullopt);
    if (queueDown_) return refuse(res, 503, kQueueUnavailable);
    client::CTamsek tamsek;
    const Outcome outcome = tamsek.CancelReport(queuePath_, row->sequence);
    if (outcome.Kind == OutcomeKind::QueueUnavailable) {
      log("request " + id + " could not be cancelled: " + outcome.Text);
      return refuse(res, 503, kQueueUnavailable);
    }
    const GatewayRequest done = complete(*row, outcome);
    std::optional<Waiter> waiter;
    {
      std::lock_guard lock(watchMutex_);
      if (const auto it = waiters_.find(row->tokenSha256); it != waiters_.end()) {
        waiter = std::move(it->second);
        waiters_.erase(it);
      }
    }
    if (waiter) {
      HttpResponse parked;
      answerRequest(parked, done, waiter->token);
      waiter->answer->finish(std::move(parked));
    }
    answerRequest(res, done, std::nullopt);
  }

  void getFile(const HttpRequest& req, HttpResponse& res) {
    const std::string token = req.matches[1];
    const auto found = store_.find(tokenSha256(token));
    if (!found) return refuse(res, 404, "There is no report for this download link.");
    bool unavailable = false;
    const GatewayRequest r = refresh(*found, unavailable);
    const std::string id = std::to_string(r.sequence);
    if (r.status == RequestStatus::Waiting) {
      json body = {{"error", "The report of request " + id + " is not ready yet."}, {"status", "waiting"}};
      if (unavailable) body["queue"] = "unavailable";
      return answer(res, 409, body);
    }
    if (r.status == RequestStatus::Failed)
      return answer(res, 404, {{"error", "Request " + id + " failed, so it has no file: " + redact_(r.error.value_or(""))},
                               {"status", "failed"}});
    const std::string file = r.reportFile.value_or("");
    const FileCheck check = checkFile(r, queuedb::openClientQueue(queuePath_, false)->recordedFile(file));
    if (check.verdict == FileVerdict::Unvouched)
      return refuse(res, 410, "The report of request " + id + " is no longer served: the server that made it "
                              "noted no identity for its file, and this gateway did not see it complete, so "
                              "the file now under its name may be another request's. Ask for the report again.");
    int fd = check.verdict == FileVerdict::Serve
                 ? ::open((settings_.ReportDirectory + "/" + file).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)
                 : -1;
    // Checked on the open file, so what is sent is what was checked.
    auto opened = fd < 0 ? std::nullopt : queuedb::identifyFile(fd);
    if ((!opened || *opened != check.identity) && fd >= 0) {
      ::close(fd);
      fd = -1;
    }
    // Not in this machine's folder: the copy the queue's database keeps of
    // this very request's file, when its servers keep one.
    if (fd < 0 && (fd = storedReport(r.sequence, file)) >= 0) opened = queuedb::identifyFile(fd);
    if (fd < 0) {
      return refuse(res, 410, "The report of request " + id + " is gone: its file was removed or its name now "
                              "holds another request's report.");
    }
    res.setHeader("Content-Disposition", "attachment; filename=\"" + file + "\"");
    res.setHeader("X-Content-Type-Options", "nosniff");
    res.setHeader("Content-Security-Policy", "sandbox");
    res.setHeader("Cache-Control", "private, no-store");
    res.setHeader("Accept-Ranges", "bytes");
    const std::string tag = entityTag(r.sequence, *opened);
    res.setHeader("ETag", tag);
    if (matchesNoneMatch(req.header("If-None-Match"), tag)) {
      ::close(fd);
      res.status = 304;
      return;
    }
    const auto size = static_cast<std::uint64_t>(opened->size);
    const std::optional<ByteRange> range = requestedRange(req.header("Range"), size);
    if (range && !range->satisfiable) {
      ::close(fd);
      res = HttpResponse();
      res.setHeader("Content-Range", "bytes */" + std::to_string(size));
      return refuse(res, 416, "The range asked for starts past the end of the file of " + std::to_string(size) +
                                  " bytes.");
    }
    if (range) {
      res.status = 206;
      res.setHeader("Content-Range", "bytes " + std::to_string(range->first) + "-" +
                                         std::to_string(range->first + range->length - 1) + "/" + std::to_string(size));
      return res.setFile(fd, range->length, std::string(formats::mimeTypeOfFile(file)), range->first);
    }
    res.setFile(fd, size, std::string(formats::mimeTypeOfFile(file)));
  }

  // An unnamed temporary file holding the report file the queue's database
  // keeps for request `sequence` under the name `file`, read from its
  // start; -1 when it keeps none. Copied out whole before it is served, so
  // a slow client holds no transaction of the queue open.
  int storedReport(std::int32_t sequence, const std::string& file) {
    if (!pgsql::isUri(queuePath_)) return -1;
    const int fd = ::open(std::filesystem::temp_directory_path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("no temporary file for a stored report: " + std::string(strerror(errno)));
    try {
      if (queuedb::openClientQueue(queuePath_, false)->fetchStoredReport(sequence, fd, file) &&
          ::lseek(fd, 0, SEEK_SET) == 0)
        return fd;
    } catch (...) {
      ::close(fd);
      throw;
    }
    ::close(fd);
    return -1;
  }

  // The newest `rows` requests of the queue.
  int queueRows(const HttpRequest& req) const {
    if (!req.hasParam("rows")) return kDefaultQueueRows;
    int rows = 0;
    const std::string v = req.param("rows");
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), rows);
    if (ec != std::errc() || end != v.data() + v.size() || rows < 1) return -1;
    return std::min(rows, kMostQueueRows);
  }

  // The short name of a requester database, "" for one not configured.
  std::string shortName(const std::string& path) const {
    // Paths are compared letter by letter, so the same file written differently counts as not
    // configured.
    for (const auto& [name, p] : config_.databases)
      if (p == path) return name;
    return "";
  }

  // The newest `rows` requests the caller may see, highest first: every
  // request of the queue for an administrator, else those the caller queued
  // here (still in the queue, and still the same request: a number that came
  // round in a queue made anew is not the caller's).
  std::vector<queuedb::ListedRequest> visibleRequests(const config::HttpClient& caller, int rows) {
    auto queue = queuedb::openClientQueue(queuePath_, false);
    queue->checkIntact();
    if (caller.admin()) return queue->newest(rows);
    std::map<std::int64_t, GatewayRequest> mine;
    std::vector<std::int64_t> sequences;
    for (GatewayRequest& r : store_.newestOf(caller.name, rows)) {
      sequences.push_back(r.sequence);
      mine.emplace(r.sequence, std::move(r));
    }
    if (sequences.empty()) return {};
    std::vector<queuedb::ListedRequest> listed;
    for (queuedb::ListedRequest& l : queue->listed(sequences)) {
      const GatewayRequest& r = mine.at(l.sequence);
      const auto database = config_.databases.find(r.database);
      if (l.reportName == r.report && database != config_.databases.end() && l.databasePath == database->second)
        listed.push_back(std::move(l));
    }
    return listed;
  }

  // What hides the server's paths in what is shown of `listed`, in every
  // form alike: the gateway's labels, and "[database]" for a database not
  // in [databases] (one a page named through the client library).
  PathRedactor redactorFor(const std::vector<queuedb::ListedRequest>& listed) const {
    PathRedactor redact = redact_;
    for (const queuedb::ListedRequest& r : listed)
      if (r.databasePath && shortName(*r.databasePath).empty()) redact.add(*r.databasePath, "[database]");
    return redact;
  }

  void getQueue(const HttpRequest& req, HttpResponse& res) {
    const config::HttpClient* caller = authenticate(req, res);
    if (!caller) return;
    const int rows = queueRows(req);
    if (rows < 0) return refuse(res, 400, "rows must be a whole number of 1 or more.");
    const QueueState state = queueState();
    const std::vector<queuedb::ListedRequest> listed = visibleRequests(*caller, rows);
    const PathRedactor redact = redactorFor(listed);
    json requests = json::array();
    for (const queuedb::ListedRequest& r : listed) {
      const std::string name = shortName(r.databasePath.value_or(""));
      json j = {{"id", r.sequence}, {"report", redact(r.reportName.value_or(""))},
                {"database", name.empty() ? json(nullptr) : json(name)}, {"format", r.reportFormat.value_or("")},
                {"status", !r.complete ? "waiting" : !r.reportFile ? "failed" : "done"},
                {"timeStamp", r.timeStamp ? json(*r.timeStamp) : json(nullptr)}};
      if (r.complete && r.reportFile) j["file"] = *r.reportFile;
      if (r.complete && !r.reportFile) j["error"] = redact(r.errorMessage.value_or(""));
      requests.push_back(std::move(j));
    }
    answer(res, 200, {{"waiting", state.waiting}, {"oldestWaitingSeconds", state.oldestWaitingSeconds},
                      {"done", state.done}, {"failed", state.failed}, {"requests", requests}});
  }

  void getQueueHtml(const HttpRequest& req, HttpResponse& res) {
    const config::HttpClient* caller = authenticate(req, res);
    if (!caller) return;
    const int rows = queueRows(req);
    if (rows < 0) return refuse(res, 400, "rows must be a whole number of 1 or more.");
    const std::vector<queuedb::ListedRequest> listed = visibleRequests(*caller, rows);
    client::CTamsek tamsek;
    res.setContent(redactorFor(listed).html(tamsek.QueueHTMLOf(listed)), "text/html; charset=utf-8");
  }

  QueueState queueState() {
    QueueState state;
    const queuedb::QueueCounts counts = queuedb::openClientQueue(queuePath_, false)->counts();
    state.done = static_cast<long>(counts.done);
    state.failed = static_cast<long>(counts.failed);
    const std::vector<std::int64_t>& waiting = counts.waiting;
    state.waiting = static_cast<long>(waiting.size());
    // The queue keeps no time of queueing: the gateway knows it for its own
    // requests, and for others the moment it first saw them waiting.
    std::map<std::int64_t, double> queued;
    for (const GatewayRequest& r : store_.waiting()) queued.emplace(r.sequence, r.submitted);
    const double t = now();
    std::lock_guard lock(seenMutex_);
    std::map<std::int64_t, double> seen;
    double oldest = t;
    for (std::int64_t s : waiting) {
      const auto mine = queued.find(s);
      const auto before = firstSeen_.find(s);
      const double since = mine != queued.end() ? mine->second : before != firstSeen_.end() ? before->second : t;
      seen[s] = since;
      oldest = std::min(oldest, since);
    }
    firstSeen_ = std::move(seen);
    state.oldestWaitingSeconds = waiting.empty() ? 0 : t - oldest;
    return state;
  }

  // The queue's state with what only /metrics tells: the servers alive and
  // the execution log's totals.
  QueueState metricsState() {
    QueueState state = queueState();
    for (const queuedb::ServerPresence& s : queuedb::readServers(queuePath_, queuedb::kAliveSeconds))
      state.serversAlive += s.alive ? 1 : 0;
    state.log = queuedb::readLogTotals(queuePath_, kRenderSecondsBounds);
    return state;
  }

  // Answers a waiting caller with its request's outcome.
  void answerWaiter(const Waiter& w, const Outcome& outcome) {
    HttpResponse res;
    answerRequest(res, complete(w.row, outcome), w.token);
    w.answer->finish(std::move(res));
  }

  // The waiting callers whose time is up while the queue cannot be read:
  // their requests cannot be withdrawn, so they are told the request waits
  // (202, with its links) and it stays queued, its outcome read once the
  // queue is back.
  void answerDueWhileUnavailable() {
    std::vector<Waiter> due;
    {
      std::lock_guard lock(watchMutex_);
      const auto now = std::chrono::steady_clock::now();
      for (auto it = waiters_.begin(); it != waiters_.end();) {
        if (it->second.deadline > now) {
          ++it;
          continue;
        }
        due.push_back(std::move(it->second));
        it = waiters_.erase(it);
      }
    }
    // Their links are given now, so their records must be on the disk.
    if (!due.empty()) {
      try {
        store_.durable();
      } catch (const std::exception& e) {
        log(std::string("the records of waiting requests could not be written out to ") + kStoreFileName + ": " +
            e.what());
      }
    }
    for (const Waiter& w : due) {
      HttpResponse res;
      answerRequest(res, w.row, w.token, true);
      w.answer->finish(std::move(res));
    }
  }

  // One pass over the watcher's one connection: the completions of the
  // requests this gateway queued are noted (the sooner, the less a recycled
  // name can slip in between), waiting callers answered, and those whose
  // time is up withdrawn. One count of the queue tells which are still
  // waiting, so a pass costs one look however many wait. A failure of the
  // queue ends the pass and changes no request; a failure of one request's
  // look completes that request alone.
  // Returns whether it read the queue.
  bool watchPass(queuedb::ClientQueue& queue) {
    const std::vector<GatewayRequest> pending = store_.waiting();
    if (pending.empty()) return false;
    const std::vector<std::int64_t> waiting = queue.counts().waiting;
    const std::set<std::int64_t> stillWaiting(waiting.begin(), waiting.end());
    const auto now = std::chrono::steady_clock::now();
    for (const GatewayRequest& r : pending) {
      std::optional<Waiter> waiter;
      {
        std::lock_guard lock(watchMutex_);
        if (stopping_) return true;
        const auto it = waiters_.find(r.tokenSha256);
        if (it != waiters_.end()) waiter = it->second;
      }
      const bool due = waiter && waiter->deadline <= now;
      if (stillWaiting.count(r.sequence) && !due) continue;
      std::optional<Outcome> outcome;
      try {
        // Withdrawn when due, unless the server completed it first.
        outcome = due ? client::withdrawOutcome(queue, r.sequence, waiter->waited)
                      : client::lookUpOutcome(queue, r.sequence);
      } catch (const std::exception& e) {
        if (isQueueFailure(e)) throw;
        outcome = Outcome{OutcomeKind::Failed, client::kReportErrorPrefix + std::string(e.what())};
      }
      if (!outcome) continue;
      if (!waiter) {
        complete(r, *outcome);
        continue;
      }
      {
        std::lock_guard lock(watchMutex_);
        waiters_.erase(r.tokenSha256);
      }
      answerWaiter(*waiter, *outcome);
    }
    return true;
  }

  // How long the record of a completed request is kept, in seconds: as
  // long as the server keeps its file ([output] keep_hours), else [http]
  // keep_days; 0 for ever.
  double keepSeconds() const {
    if (config_.output.keepHours > 0) return config_.output.keepHours * 3600.0;
    return config_.http.keepDays * 86400.0;
  }

  // The report file of record `r` when it is still the one the request
  // produced: as this gateway noted it, else as the server's note in the
  // queue says. A later request's file under a recycled name is not it.
  std::optional<std::string> ownFile(const GatewayRequest& r, std::unique_ptr<queuedb::ClientQueue>& queue) {
    if (r.status != RequestStatus::Done || !r.reportFile || r.reportFile->empty() ||
        r.reportFile->find('/') != std::string::npos || *r.reportFile == "." || *r.reportFile == "..")
      return std::nullopt;
    const std::string path = settings_.ReportDirectory + "/" + *r.reportFile;
    const std::optional<queuedb::FileIdentity> now = queuedb::identifyFile(path);
    if (!now) return std::nullopt;
    std::optional<queuedb::FileIdentity> noted = r.file;
    if (!noted) {
      if (!queue) queue = queuedb::openClientQueue(queuePath_, false);
      if (const auto note = queue->recordedFile(*r.reportFile); note && note->sequence == r.sequence)
        noted = note->identity;
    }
    if (noted != now) return std::nullopt;
    return path;
  }

  // Removes the records of the requests completed longer ago than
  // keepSeconds(), each with its report file while that is still the
  // request's own; then gives the store's free pages back. One line in the
  // log for each run that removed something.
  void prune() {
    const double keep = keepSeconds();
    if (keep <= 0) return;
    const double before = now() - keep;
    std::unique_ptr<queuedb::ClientQueue> queue;
    std::int64_t records = 0, files = 0;
    for (;;) {
      const std::vector<GatewayRequest> old = store_.completedBefore(before, 1000);
      std::vector<std::string> tokens;
      for (const GatewayRequest& r : old) {
        std::error_code ec;
        if (const auto path = ownFile(r, queue); path && std::filesystem::remove(*path, ec)) ++files;
        tokens.push_back(r.tokenSha256);
      }
      store_.remove(tokens);
      records += static_cast<std::int64_t>(old.size());
      if (old.size() < 1000) break;
    }
    if (records == 0) return;
    const bool byFiles = config_.output.keepHours > 0;
    const int age = byFiles ? config_.output.keepHours : config_.http.keepDays;
    log("removed " + std::to_string(records) + " record" + (records == 1 ? "" : "s") + " of requests completed more than " +
        std::to_string(age) + (byFiles ? " hours" : " days") + " ago (" +
        (byFiles ? "[output] keep_hours" : "[http] keep_days") + ") from " + kStoreFileName + ", with " +
        std::to_string(files) + " report file" + (files == 1 ? "" : "s") + " they named");
    const queuedb::FreedPages freed =
        queuedb::giveBackFreePages(folder_ + "/" + kStoreFileName, "gateway's request store");
    if (freed.pages > 0)
      log("gave back " + std::to_string(freed.pages) + " free page" + (freed.pages == 1 ? "" : "s") + " of " +
          kStoreFileName);
  }

  void watch() {
    // One connection, listening on a PostgreSQL queue: a pass follows each
    // commit of another program to the queue (a server completing a
    // request), so a waiting caller is answered at once; the interval is
    // the longest pause, and the pause without wake-ups. While the queue
    // cannot be reached, every pass tries to reach it again.
    std::unique_ptr<queuedb::ClientQueue> queue;
    // Housekeeping at the start and then hourly: records age by the hour.
    std::optional<std::chrono::steady_clock::time_point> pruned;
    std::unique_lock lock(watchMutex_);
    while (!stopping_) {
      lock.unlock();
      try {
        if (!queue) queue = queuedb::openClientQueue(queuePath_, queuedb::clientWakeUps());
        queue->markSeen();
        if (watchPass(*queue)) queueFound(true);
        if (!pruned || std::chrono::steady_clock::now() - *pruned >= std::chrono::hours(1)) {
          pruned = std::chrono::steady_clock::now();
          try {
            prune();
          } catch (const std::exception& e) {
            log(std::string("removing old records from ") + kStoreFileName + " failed: " + e.what());
          }
        }
      } catch (const std::exception& e) {
        queue.reset();
        queueFound(false, e.what());
        answerDueWhileUnavailable();
      }
      if (queue) queue->waitForChange(kWatchInterval);
      lock.lock();
      if (!queue) watchWake_.wait_for(lock, kWatchInterval, [this] { return stopping_; });
    }
  }

  std::string folder_, queuePath_;
  config::Config config_;
  settings::ServerSettings settings_;
  std::map<std::string, config::HttpClient> clients_;  // by token hash
  PathRedactor redact_;
  std::string baseUrl_;
  RequestStore store_;
  CallbackSender callbacks_;  // after the store, which it uses
  ClientPool submitters_;  // the POSTs' queue connections
  Metrics metrics_;
  std::unique_ptr<HttpServer> http_;

  std::mutex watchMutex_;
  std::condition_variable watchWake_;
  bool stopping_ = false;
  std::map<std::string, Waiter> waiters_;  // by token hash: the POSTs waiting for their report
  std::atomic<bool> queueDown_{false};     // the watcher's last look at the queue failed

  // Guards firstSeen_, which maps a queue number to the time, in epoch seconds, from which its
  // wait is counted.
  std::mutex seenMutex_;
  std::map<std::int64_t, double> firstSeen_;
};

Gateway::Gateway(const std::string& programFolder) : impl_(std::make_unique<Impl>(programFolder)) {}
// Defined here because unique_ptr needs the complete Impl to destroy it.
Gateway::~Gateway() = default;
int Gateway::port() const { return impl_->port(); }
bool Gateway::run() { return impl_->run(); }
void Gateway::stop() { impl_->stop(); }

int serve(const std::string& programFolder) {
  // What the queue's PostgreSQL server says beside its results is part of
  // the gateway's log.
  pgsql::setNoticeLog([](std::string_view line) { log("PostgreSQL " + std::string(line)); });
  // The signals are taken by one thread of ours, before any other starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Each connection is a descriptor: take all the system allows, so
  // [http] max_connections is the limit rather than a default of 1024.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  std::optional<Gateway> gateway;
  try {
    gateway.emplace(programFolder);
  } catch (const std::exception& e) {
    log(e.what());
    return 1;
  }
  std::atomic<bool> done = false;
  std::thread stopper([&] {
    int signal = 0;
    while (!done) {
      timespec pause{0, 200 * 1000 * 1000};
      signal = sigtimedwait(&signals, nullptr, &pause);
      if (signal > 0) break;
    }
    gateway->stop();
  });
  log("listening on port " + std::to_string(gateway->port()) + " for the queue in " + programFolder);
  const bool ok = gateway->run();
  done = true;
  stopper.join();
  log("stopped");
  return ok ? 0 : 1;
}

}  // namespace quorlin::gateway
