// engine/render/snapshot.h: "Snapshot Format", a report frozen as laid out.
//
// A snapshot file holds the whole page model (pages, items, band records) in
// a binary format of Quorlin's own: the magic "QRLNSNP\0", a format version,
// the body in little-endian fields, and an FNV-1a checksum of the body.
// Reading it back gives exactly the Pages that were written, so the tools
// can turn a snapshot into PDF or PNG pages at any later time. The body's
// fields are engine/pagestore's encoding; its version is the format's.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "engine/pages/page_sink.h"
#include "engine/pages/pages.h"
#include "engine/pagestore/page_store.h"

namespace quorlin::render {

inline constexpr unsigned kSnapshotVersion = pagestore::kFormatVersion;

// A file that is not a snapshot, is damaged or comes from a newer version.
class SnapshotError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The snapshot bytes of `report`.
std::string encodeSnapshot(const pages::Pages& report);
// Pages from snapshot bytes, parsed as readSnapshot parses a file; throws
// SnapshotError (`name` names the source).
pages::Pages decodeSnapshot(const std::string& bytes, const std::string& name = "snapshot");

// Writes the snapshot atomically (temporary file, then rename). Throws
// std::runtime_error when the file cannot be written.
void writeSnapshot(const pages::Pages& report, const std::string& path);
// The same file written as the pages come: each page goes to the file at
// once, the band records (which the format puts after the last page) to a
// spool beside it until finish(). Creating it creates the temporary file and
// throws std::runtime_error when that fails.
std::unique_ptr<pages::PageSink> snapshotSink(const std::string& path);
// Hands a snapshot file to `sink` as the layout would: begin, each page and
// the records of the bands that begin on it, finish; a page at a time, so a
// snapshot of any length is read in about the memory of one page. The whole
// file is checked before the first call to the sink, so a damaged file
// reaches no sink. Throws SnapshotError (damage, not a snapshot, a newer
// version), std::runtime_error (cannot read) or what the sink throws, and
// then leaves the sink unfinished.
void readSnapshot(const std::string& path, pages::PageSink& sink);
// The whole model of a snapshot file, for callers that need every page at
// once; throws as above.
pages::Pages readSnapshot(const std::string& path);

}  // namespace quorlin::render
