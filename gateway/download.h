// gateway/download.h: which file a download link may serve.
//
// A link serves its request's report only while the file under the
// report's name is the very file made for that request. The server's note
// in the queue (queuedb/report_file_record.h) says which request the file
// now under a name was written for and what it was; the gateway's own note
// (request_store.h) stands in for it only where a server of an earlier
// version completed the request and noted nothing. When neither vouches for
// the file, it is not served: a name may have come round to another
// request while nobody watched. Pure: no files, no queue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/request_store.h"
#include "queuedb/report_file_record.h"

namespace quorlin::gateway {

enum class FileVerdict {
  Serve,      // when the open file has `identity`
  Replaced,   // the name holds another request's file now
  Unvouched,  // no note of the server, none of this gateway: nobody knows whose file it is
};

struct FileCheck {
  FileVerdict verdict = FileVerdict::Unvouched;
  queuedb::FileIdentity identity;  // with Serve
};

// For a done request `r` and the server's note for its file's name
// (nullopt when there is none).
FileCheck checkFile(const GatewayRequest& r, const std::optional<queuedb::RecordedFile>& note);

// The part of a file of `size` bytes that a Range header asks for: one
// range of bytes ("bytes=0-99", "bytes=100-", "bytes=-100"), its last byte
// within the file. Whole (nullopt) for no header and for one this gateway
// does not serve in part (several ranges, another unit, a malformed one),
// which a client takes as the whole file; `satisfiable` false for a range
// that starts past the end.
struct ByteRange {
  std::uint64_t first = 0, length = 0;
  bool satisfiable = true;
};
std::optional<ByteRange> requestedRange(std::string_view header, std::uint64_t size);

// The strong entity tag of request `sequence`'s file of `identity`, quoted
// ("\"17-3f2a-...\""): it changes whenever the bytes under the name may have.
std::string entityTag(std::int64_t sequence, const queuedb::FileIdentity& identity);

// Whether an If-None-Match header names `tag` (or is "*"): the caller
// already holds these bytes and is answered 304. Weak tags ("W/") compare
// by their opaque part, as the weak comparison of HTTP does.
bool matchesNoneMatch(std::string_view header, std::string_view tag);

}  // namespace quorlin::gateway
