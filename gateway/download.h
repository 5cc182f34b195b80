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

#include <optional>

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

}  // namespace quorlin::gateway
