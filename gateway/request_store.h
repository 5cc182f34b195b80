// gateway/request_store.h: Gateway.sqlite, the gateway's own record of the
// requests it queued: who asked, the hash of each download token, and the
// file each completed request was given, as it was when the gateway saw it
// complete.
//
// The file lives beside the queue but apart from it, readable by the
// gateway's user alone: the queue must be open to every page that queues
// requests, the download tokens must not. A download is served only while
// the report file is still the very file noted at completion (same size,
// modification time, inode and device); report names recycle, and a file
// rewritten for another request is known as such.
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

#include "sqlite/sqlite.h"

namespace quorlin::gateway {

inline constexpr const char* kStoreFileName = "Gateway.sqlite";
// The store's table, by which report production knows the store (and any
// copy of it) and refuses it as a request's database: it holds every
// request's download-token hash and client.
inline constexpr std::string_view kRequestsTable = "gateway_requests";

// What identifies one version of a file.
struct FileIdentity {
  std::int64_t size = 0, mtimeNs = 0, inode = 0, device = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the regular file at `path`, not following a symbolic
// link; nullopt when there is none.
std::optional<FileIdentity> identifyFile(const std::string& path);
// The same for an open descriptor.
std::optional<FileIdentity> identifyFile(int fd);

enum class RequestStatus { Waiting, Done, Failed };

struct GatewayRequest {
  std::string tokenSha256;  // of the request's download token
  std::int32_t sequence = 0;
  std::string client, database, report, format;  // database: the short name
  double submitted = 0;                          // seconds since the epoch
  RequestStatus status = RequestStatus::Waiting;
  std::optional<std::string> reportFile, error;  // error: "Report Error: ...", as stored
  std::optional<FileIdentity> file;              // of reportFile at completion
  std::optional<double> completed;
};

class RequestStore {
 public:
  // Opens folder/Gateway.sqlite, creating it (mode 0600) and its table when
  // missing.
  explicit RequestStore(const std::string& folder);

  void add(const GatewayRequest& request);
  std::optional<GatewayRequest> find(const std::string& tokenSha256);
  // Every request still waiting, oldest first.
  std::vector<GatewayRequest> waiting();

  // Records the outcome of a waiting request as the client library gave it
  // (a file name, or a text beginning "Report Error: "), noting the identity
  // of reportFolder/file for a file. Returns the request as stored, and
  // whether this call was the one that completed it (a request completes
  // once; later calls change nothing).
  std::pair<GatewayRequest, bool> complete(const std::string& tokenSha256, const std::string& outcome,
                                           const std::string& reportFolder, double now);

 private:
  std::mutex mutex_;
  sqlite::Database db_;
};

}  // namespace quorlin::gateway
