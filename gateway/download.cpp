#include "gateway/download.h"

namespace quorlin::gateway {

FileCheck checkFile(const GatewayRequest& r, const std::optional<queuedb::RecordedFile>& note) {
  if (!note) {
    // Written by a server of an earlier version (or before the server's
    // notes began): only a completion this gateway saw itself vouches.
    if (r.file) return {FileVerdict::Serve, *r.file};
    return {FileVerdict::Unvouched, {}};
  }
  if (note->sequence != r.sequence) return {FileVerdict::Replaced, {}};
  // The gateway saw the completion after the server noted it: a difference
  // means the file was replaced in between.
  if (r.file && *r.file != note->identity) return {FileVerdict::Replaced, {}};
  return {FileVerdict::Serve, note->identity};
}

}  // namespace quorlin::gateway
