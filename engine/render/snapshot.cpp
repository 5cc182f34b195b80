#include "engine/render/snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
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


// Where a snapshot's bytes come from: a file or bytes in memory. Both are
// read the same way, so one parser serves the file and the bytes.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::uint64_t size() const = 0;
  // Exactly `n` bytes from `offset` into `buf`; throws std::runtime_error.
  virtual void read(std::uint64_t offset, char* buf, std::size_t n) const = 0;
};

class BytesSource : public Source {
 public:
  explicit BytesSource(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  void read(std::uint64_t offset, char* buf, std::size_t n) const override {
    std::memcpy(buf, bytes_.data() + offset, n);
  }

 private:
  std::string_view bytes_;
};

class FileSource : public Source {
 public:
  explicit FileSource(const std::string& path) : path_(path), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) fail();
    size_ = static_cast<std::uint64_t>(st.st_size);
  }
  ~FileSource() override {
    if (fd_ >= 0) ::close(fd_);
  }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  std::uint64_t size() const override { return size_; }
  void read(std::uint64_t offset, char* buf, std::size_t n) const override {
    while (n > 0) {
      const ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) fail();
      if (got == 0) throw SnapshotError("The snapshot '" + path_ + "' is damaged (it ended while being read).");
      buf += got;
      n -= static_cast<std::size_t>(got);
      offset += static_cast<std::uint64_t>(got);
    }
  }

 private:
  [[noreturn]] void fail() const {
    throw std::runtime_error("Cannot open the snapshot '" + path_ + "': " + std::strerror(errno) + ".");
  }
  std::string path_;
  int fd_;
  std::uint64_t size_ = 0;
};

// The body's fields from `begin` to `end` of a source, a window at a time:
// what is decoded needs only the window it lies in, so a snapshot of any
// length is read in about the memory of its largest page. Items carry no
// length of their own, so an item that runs past the window is decoded
// again once the window has grown to hold it.
class BodyReader {
 public:
  BodyReader(const Source& source, std::uint64_t begin, std::uint64_t end)
      : source_(source), next_(begin), end_(end) {}

  // What `decode(Decoder&)` gives from the next bytes. Bytes that the
  // window cuts off (ShortError) only grow the window, so `decode` must
  // undo its own effects before it is called again (see page()); other
  // damage is thrown at once, before more of the file is read.
  template <class Decode>
  auto next(Decode&& decode) {
    for (;;) {
      pagestore::Decoder d(std::string_view(window_).substr(at_));
      try {
        auto value = decode(d);
        at_ += d.position();
        return value;
      } catch (const pagestore::ShortError&) {
        if (next_ == end_) throw;
        grow();
      }
    }
  }
  pages::Page page(unsigned version, pagestore::PictureList& pictures) {
    const std::size_t known = pictures.size();
    return next([&](pagestore::Decoder& d) {
      pictures.resize(known);
      return pagestore::decodePage(d, version, pictures);
    });
  }
  // The count of band records, each at least 13 bytes, that the rest of the
  // body must hold: checked against the source, not the window, which
  // holds a few records at a time.
  std::uint32_t bandCount() {
    const std::uint32_t n = next([](pagestore::Decoder& d) { return d.u32(); });
    if (n > (end_ - position()) / 13) pagestore::Decoder::damaged();
    return n;
  }
  // Where the next field begins in the source.
  std::uint64_t position() const { return next_ - (window_.size() - at_); }
  bool done() const { return next_ == end_ && at_ == window_.size(); }

 private:
  static constexpr std::size_t kWindow = 1 << 20;

  // Keeps the unread bytes and reads at least as many more again.
  void grow() {
    window_.erase(0, at_);
    at_ = 0;
    const std::size_t want = std::max(kWindow, window_.size());
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(want, end_ - next_));
    const std::size_t old = window_.size();
    window_.resize(old + n);
    source_.read(next_, window_.data() + old, n);
    next_ += n;
  }

  const Source& source_;
  std::string window_;
  std::size_t at_ = 0;
  std::uint64_t next_, end_;
};

// The FNV-1a checksum of the bytes [begin, end) of a source, a megabyte at
// a time.
std::uint64_t checksumOf(const Source& source, std::uint64_t begin, std::uint64_t end) {
  Checksum sum;
  std::string chunk(1 << 20, '\0');
  while (begin < end) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), end - begin));
    source.read(begin, chunk.data(), n);
    sum.add(std::string_view(chunk.data(), n));
    begin += n;
  }
  return sum.value();
}

constexpr std::size_t kHeader = sizeof kMagic + 4;

// Hands the snapshot in `source` to `sink`. Two passes check the whole body
// first, so that nothing reaches the sink from a damaged file: its checksum
// (so that damage never steers the decoding), then that every page and
// record decodes, which finds where the band records begin. The last pass
// hands over each page followed by the records of the bands that begin on
// it, read from two places of the body at once.
void streamSnapshot(const Source& source, const std::string& name, pages::PageSink& sink) {
  char head[kHeader];
  if (source.size() < kHeader + 8) throw SnapshotError("The file '" + name + "' is not a Quorlin snapshot.");
  source.read(0, head, kHeader);
  if (std::memcmp(head, kMagic, sizeof kMagic) != 0)
    throw SnapshotError("The file '" + name + "' is not a Quorlin snapshot.");
  unsigned version = 0;
  std::uint64_t bandsAt = 0;
  const std::uint64_t end = source.size() - 8;
  try {
    pagestore::Decoder v(std::string_view(head + sizeof kMagic, 4));
    version = v.u32();
    if (version > kSnapshotVersion || version == 0)
      throw SnapshotError("The snapshot '" + name + "' has format version " + std::to_string(version) +
                          "; this program reads version " + std::to_string(kSnapshotVersion) + ".");
    char tail[8];
    source.read(end, tail, 8);
    const std::uint64_t stored = pagestore::Decoder(std::string_view(tail, 8)).u64();

    if (stored != checksumOf(source, kHeader, end))
      throw SnapshotError("The snapshot '" + name + "' is damaged (its checksum does not match).");

    BodyReader check(source, kHeader, end);
    const pages::DocumentInfo stated =
        check.next([&](pagestore::Decoder& d) { return pagestore::decodeHead(d, version); });
    {
      pagestore::PictureList pictures;
      for (std::size_t i = 0; i < stated.pageCount; ++i) {
        engine::limits::checkpoint();
        check.page(version, pictures);
      }
    }
    bandsAt = check.position();
    const std::uint32_t bandCount = check.bandCount();
    for (std::uint32_t i = 0; i < bandCount; ++i)
      check.next([&](pagestore::Decoder& d) { return pagestore::decodeBand(d, version); });
    if (!check.done()) pagestore::Decoder::damaged();

    BodyReader pagesIn(source, kHeader, bandsAt), bandsIn(source, bandsAt, end);
    const pages::DocumentInfo info =
        pagesIn.next([&](pagestore::Decoder& d) { return pagestore::decodeHead(d, version); });
    const std::uint32_t bands = bandsIn.bandCount();
    pagestore::PictureList pictures;
    sink.begin(info);
    std::size_t given = 0;
    auto givePagesUpTo = [&](std::size_t upTo) {
      for (; given < upTo && given < info.pageCount; ++given) {
        engine::limits::checkpoint();
        sink.page(pagesIn.page(version, pictures));
      }
    };
    // As replay() orders a whole model: a band after the page it names.
    for (std::uint32_t i = 0; i < bands; ++i) {
      pages::BandRecord record = bandsIn.next([&](pagestore::Decoder& d) { return pagestore::decodeBand(d, version); });
      givePagesUpTo(static_cast<std::size_t>(record.page < 0 ? 0 : record.page) + 1);
      sink.band(std::move(record));
    }
    givePagesUpTo(info.pageCount);
    sink.finish();
  } catch (const pagestore::DamagedError& e) {
    throw SnapshotError("The snapshot '" + name + "' is damaged" + e.detail() + ".");
  }
}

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
  pages::CollectingSink sink;
  streamSnapshot(BytesSource(bytes), name, sink);
  return sink.take();
}

std::unique_ptr<pages::PageSink> snapshotSink(const std::string& path) { return std::make_unique<SnapshotSink>(path); }

void writeSnapshot(const pages::Pages& report, const std::string& path) { pages::replay(report, *snapshotSink(path)); }

void readSnapshot(const std::string& path, pages::PageSink& sink) { streamSnapshot(FileSource(path), path, sink); }

pages::Pages readSnapshot(const std::string& path) {
  pages::CollectingSink sink;
  readSnapshot(path, sink);
  return sink.take();
}

}  // namespace quorlin::render
