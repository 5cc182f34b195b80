/*
 * Writes a report as snapshot bytes and reads them back. encodeSnapshot builds the bytes in memory
 * and SnapshotSink streams them to a file, but both must produce the same sequence: magic and
 * version, document info, pages, band count, bands, checksum. decodeSnapshot takes them in that
 * order, so a change to one of the three has to be made in all. The checksum covers the body,
 * meaning what lies between the version and the checksum itself.
 */
#include "engine/render/snapshot.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include "engine/limits/limits.h"
#include "engine/export/output_file.h"
#include "engine/pictures/pictures.h"

namespace quorlin::render {
namespace {

constexpr char kMagic[8] = {'Q', 'R', 'L', 'N', 'S', 'N', 'P', '\0'};

// FNV-1a, fed piece by piece as the body is written.
class Checksum {
 public:
  // Bytes may arrive in pieces of any size: the state carries over, so adding "ab" equals adding
  // "a" and then "b".
  void add(std::string_view bytes) {
    for (const char c : bytes) {
      // Without the cast a byte from 0x80 on could be sign-extended where char is signed and
      // change the upper bits, giving another sum on such platforms.
      h_ ^= static_cast<unsigned char>(c);
      h_ *= 1099511628211ull;
    }
  }
  std::uint64_t value() const { return h_; }

 private:
  // The starting value is part of the format: with another one, stored snapshots would fail their
  // check.
  std::uint64_t h_ = 1469598103934665603ull;
};

std::string head() {
  pagestore::Encoder w;
  w.bytes().append(kMagic, sizeof kMagic);
  w.u32(kSnapshotVersion);
  return std::move(w.bytes());
}

// The snapshot file as pages arrive: head and pages straight to the file,
// band records to a spool, then their count, the records and the checksum.
class SnapshotSink : public pages::PageSink {
 public:
  explicit SnapshotSink(const std::string& path) : path_(path), out_(path), bands_(path) {}

  void begin(const pages::DocumentInfo& info) override {
    // The page count goes into the file before any page does, so it is kept for finish() to check.
    expected_ = info.pageCount;
    // Written directly and not through body(), since the checksum leaves the magic and version
    // out.
    out_.write(head());
    pagestore::Encoder e;
    pagestore::encodeHead(e, info);
    body(e.bytes());
  }
  void page(pages::Page&& page) override {
    engine::limits::checkpoint();
    encoder_.bytes().clear();
    // One picture numbering serves the whole document, just as decodeSnapshot passes one picture
    // list through its pages in the same order.
    pagestore::encodePage(encoder_, page, pictures_);
    body(encoder_.bytes());
    ++pages_;
  }
  void band(pages::BandRecord&& record) override {
    encoder_.bytes().clear();
    pagestore::encodeBand(encoder_, record);
    // Not summed yet: the checksum must follow the order of the file, where bands come after the
    // pages.
    bands_.write(encoder_.bytes());
    ++bandCount_;
  }
  void finish() override {
    // The promised count is already in the file and is not rewritten, so a mismatch throws before
    // commit().
    if (pages_ != expected_)
      throw std::runtime_error("Cannot write the snapshot '" + path_ + "': it was promised " +
                               std::to_string(expected_) + " pages and given " + std::to_string(pages_) + ".");
    pagestore::Encoder count;
    count.u32(static_cast<std::uint32_t>(bandCount_));
    body(count.bytes());
    bands_.rewind();
    // The spool is copied in pieces of 65536 bytes, so the bands need not fit in memory together;
    // a read of 0 bytes ends the loop.
    std::string chunk(1 << 16, '\0');
    while (const std::size_t n = bands_.read(chunk.data(), chunk.size())) body({chunk.data(), n});
    pagestore::Encoder sum;
    sum.u64(sum_.value());
    out_.write(sum.bytes());
    out_.commit();
  }

 private:
  void body(std::string_view bytes) {
    sum_.add(bytes);
    out_.write(bytes);
  }

  std::string path_;
  exporting::TextOutput out_;
  pagestore::Spool bands_;
  pagestore::Encoder encoder_;
  pagestore::PictureNumbers pictures_;
  Checksum sum_;
  std::size_t expected_ = 0, pages_ = 0, bandCount_ = 0;
};

}  // namespace

std::string encodeSnapshot(const pages::Pages& report) {
  pagestore::Encoder w;
  w.bytes() = head();
  const std::size_t bodyStart = w.bytes().size();
  pagestore::encodeHead(w, pages::documentInfo(report));
  pagestore::PictureNumbers pictures;
  for (const auto& page : report.pages) {
    engine::limits::checkpoint();
    pagestore::encodePage(w, page, pictures);
  }
  w.u32(static_cast<std::uint32_t>(report.bands.size()));
  for (const auto& band : report.bands) pagestore::encodeBand(w, band);
  Checksum sum;
  // Summed before the checksum is appended, and from bodyStart on, which skips the magic and
  // version.
  sum.add(std::string_view(w.bytes()).substr(bodyStart));
  w.u64(sum.value());
  return std::move(w.bytes());
}

pages::Pages decodeSnapshot(const std::string& bytes, const std::string& name) {
  const std::size_t header = sizeof kMagic + 4;
  // The header takes 8 + 4 = 12 bytes and the checksum 8, so anything under 20 bytes is refused.
  // This also keeps the subtractions below from wrapping around.
  if (bytes.size() < header + 8 || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
    throw SnapshotError("The file '" + name + "' is not a Quorlin snapshot.");
  const std::string_view all(bytes);
  try {
    pagestore::Decoder head(all.substr(sizeof kMagic, 4));
    const std::uint32_t version = head.u32();
    // Tested before the checksum, so a newer format is reported as such and not as damage. Older
    // versions pass, and the decoders are told which one they read.
    if (version > kSnapshotVersion || version == 0)
      throw SnapshotError("The snapshot '" + name + "' has format version " + std::to_string(version) +
                          "; this program reads version " + std::to_string(kSnapshotVersion) + ".");
    const std::size_t end = bytes.size() - 8;
    pagestore::Decoder stored(all.substr(end));
    Checksum sum;
    sum.add(all.substr(header, end - header));
    if (stored.u64() != sum.value())
      throw SnapshotError("The snapshot '" + name + "' is damaged (its checksum does not match).");

    pagestore::Decoder r(all.substr(header, end - header));
    const pages::DocumentInfo info = pagestore::decodeHead(r, version);
    pages::Pages p = pages::emptyPages(info);
    pagestore::PictureList pictures;
    for (std::size_t i = 0; i < info.pageCount; ++i) p.pages.push_back(pagestore::decodePage(r, version, pictures));
    p.bands.resize(r.count(13));
    for (auto& band : p.bands) band = pagestore::decodeBand(r, version);
    // Bytes left over after the last band count as damage, even though the checksum matched.
    if (!r.done()) r.damaged();
    return p;
  } catch (const pagestore::DamagedError& e) {
    throw SnapshotError("The snapshot '" + name + "' is damaged" + e.detail() + ".");
  }
}

std::unique_ptr<pages::PageSink> snapshotSink(const std::string& path) { return std::make_unique<SnapshotSink>(path); }

void writeSnapshot(const pages::Pages& report, const std::string& path) { pages::replay(report, *snapshotSink(path)); }

pages::Pages readSnapshot(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot open the snapshot '" + path + "': " + std::strerror(errno) + ".");
  std::ostringstream buf;
  // An empty file leaves the buffer empty, and decodeSnapshot then rejects it as too short.
  buf << in.rdbuf();
  return decodeSnapshot(buf.str(), path);
}

}  // namespace quorlin::render
