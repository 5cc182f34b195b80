// gateway/request_store.h: Gateway.sqlite, the gateway's own record of the
// requests it queued: who asked, the hash of each download token, and what
// each request came to; and the completion callbacks still to be delivered
// (callbacks.h), so that a restart keeps them.
//
// The file lives beside the queue but apart from it, readable by the
// gateway's user alone: the queue must be open to every page that queues
// requests, the download tokens must not.
//
// Which file a download may serve is the server's note in the queue
// (queuedb/report_file_record.h). The store keeps a note of its own only as
// the stand-in for a server of an earlier version, which notes nothing: the
// identity of the file as this gateway saw it the moment the request
// completed, and only when the gateway that queued the request saw the
// completion itself. A completion first seen after a restart of the gateway
// may be long past, its name already taken by another request's file, so
// the store notes nothing for it.
//
// Threads: safe from any thread (one connection under a mutex). Failures:
// throws sqlite::DbError.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "queuedb/report_file_record.h"
#include "sqlite/sqlite.h"

namespace quorlin::gateway {

inline constexpr const char* kStoreFileName = "Gateway.sqlite";
// The store's table, by which report production knows the store (and any
// copy of it) and refuses it as a request's database: it holds every
// request's download-token hash and client.
inline constexpr std::string_view kRequestsTable = "gateway_requests";

enum class RequestStatus { Waiting, Done, Failed };

struct GatewayRequest {
  std::string tokenSha256;  // of the request's download token
  std::int32_t sequence = 0;
  std::string client, database, report, format;  // database: the short name
  double submitted = 0;                          // seconds since the epoch
  RequestStatus status = RequestStatus::Waiting;
  std::optional<std::string> reportFile, error;  // error: "Report Error: ...", as stored
  // Of reportFile, as this gateway saw it complete (see above).
  std::optional<queuedb::FileIdentity> file;
  std::optional<double> completed;
  std::optional<std::string> callbackUrl;  // checked when the request was queued
};

// A callback still to be delivered (callbacks.h).
struct PendingCallback {
  std::int64_t id = 0;  // given by the store
  std::string url, client, body;
  int attempts = 0;    // tries made so far
  double lastTry = 0;  // seconds since the epoch: the last try, or the completion before any
};

class RequestStore {
 public:
  // Opens folder/Gateway.sqlite, creating it (mode 0600) and its table when
  // missing; a table of an earlier version gains its new column.
  explicit RequestStore(const std::string& folder);

  // Records a request this gateway queued just now.
  void add(const GatewayRequest& request);
  std::optional<GatewayRequest> find(const std::string& tokenSha256);
  // The request with `sequence` queued by `client` (by any client when
  // `client` is empty), the newest when the queue's numbers came round.
  std::optional<GatewayRequest> findBySequence(std::int32_t sequence, const std::string& client);
  // The `count` requests of `client` with the highest Sequence, highest first.
  std::vector<GatewayRequest> newestOf(const std::string& client, int count);
  // Every request still waiting, oldest first.
  std::vector<GatewayRequest> waiting();

  // Records the outcome of a waiting request as the client library gave it
  // (a file name, or a text beginning "Report Error: "), with the identity
  // of reportFolder/file for a file when this store's own gateway queued
  // the request (see above). Returns the request as stored, and whether
  // this call was the one that completed it (a request completes once;
  // later calls change nothing).
  std::pair<GatewayRequest, bool> complete(const std::string& tokenSha256, const std::string& outcome,
                                           const std::string& reportFolder, double now);

  // At most `count` completed requests whose completion (seconds since the
  // epoch) lies before `before`, oldest first; waiting ones never.
  std::vector<GatewayRequest> completedBefore(double before, int count);
  // Removes the records of the requests with these token hashes.
  void remove(const std::vector<std::string>& tokenSha256s);

  // The callbacks still to be delivered, kept across restarts: one added
  // (its id ignored), all of them (few: each lasts about an hour at most),
  // one tried once more in vain, one done with (delivered, or given up).
  void addCallback(const PendingCallback& callback);
  std::vector<PendingCallback> pendingCallbacks();
  void retryCallback(std::int64_t id, int attempts, double lastTry);
  void removeCallback(std::int64_t id);

 private:
  std::mutex mutex_;
  sqlite::Database db_;
  // This run of the gateway: the requests it queued carry it.
  const std::string run_;
};

}  // namespace quorlin::gateway
