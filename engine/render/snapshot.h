// engine/render/snapshot.h: "Snapshot Format", a report frozen as laid out.
//
// A snapshot file holds the whole page model (pages, items, band records) in
// a binary format of Quorlin's own: the magic "QRLNSNP\0", a format version,
// the body in little-endian fields, and an FNV-1a checksum of the body.
// Reading it back gives exactly the Pages that were written, so the tools
// can turn a snapshot into PDF or PNG pages at any later time.
#pragma once

#include <stdexcept>
#include <string>

#include "engine/pages/pages.h"

namespace quorlin::render {

// Version 2 added the border width of text items and each band control's
// decimal places, top and height; version 1 files still read, their text
// borders being 15 twips wide as they were drawn then. Version 3 added
// images, each picture's bytes stored with the first image that shows it
// and decoded again on reading, path items (a chart's wedges and lines),
// the report's author, the hyperlinks of text items and band controls and
// each page's outline entries; older files read without them.
inline constexpr unsigned kSnapshotVersion = 3;

// A file that is not a snapshot, is damaged or comes from a newer version.
class SnapshotError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The snapshot bytes of `report`.
std::string encodeSnapshot(const pages::Pages& report);
// Pages from snapshot bytes; throws SnapshotError (`name` names the source).
pages::Pages decodeSnapshot(const std::string& bytes, const std::string& name = "snapshot");

// Writes the snapshot atomically (temporary file, then rename). Throws
// std::runtime_error when the file cannot be written.
void writeSnapshot(const pages::Pages& report, const std::string& path);
// Reads a snapshot file; throws SnapshotError or std::runtime_error.
pages::Pages readSnapshot(const std::string& path);

}  // namespace quorlin::render
