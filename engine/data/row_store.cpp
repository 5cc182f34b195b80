#include "engine/data/row_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <queue>
#include <stdexcept>

#include "engine/limits/limits.h"
#include "engine/pagestore/page_store.h"

namespace quorlin::engine {
namespace {

enum Tag : unsigned char { kNull, kNumber, kWhole, kText, kDate, kFalse, kTrue, kBytes };
constexpr std::size_t kBlockBytes = 1 << 20;
// A store's first block: a report of a handful of rows touches a few pages,
// not a megabyte; each later block doubles up to kBlockBytes.
constexpr std::size_t kFirstBlockBytes = 4096;

void putDouble(std::string& out, double d) {
  char b[8];
  std::memcpy(b, &d, 8);
  out.append(b, 8);
}

// A whole number that four bytes hold, -0 aside (it would read back as 0).
bool smallWhole(double d) {
  // NaN fails the comparisons and takes the eight-byte form. A number that passes costs 5 bytes
  // with its tag instead of 9.
  return d >= -2147483648.0 && d <= 2147483647.0 && d == std::trunc(d) && !(d == 0 && std::signbit(d));
}

void putLength(std::string& out, std::size_t n) {
  // In 7-bit groups, lowest first.
  do {
    out.push_back(static_cast<char>((n & 0x7F) | (n > 0x7F ? 0x80 : 0)));
    n >>= 7;
  } while (n);
}

void encode(std::string& out, const Value& v, std::vector<std::shared_ptr<const std::string>>& blobs) {
  if (const auto* d = std::get_if<double>(&v)) {
    if (smallWhole(*d)) {
      out.push_back(static_cast<char>(kWhole));
      const auto w = static_cast<std::uint32_t>(static_cast<std::int32_t>(*d));
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(w >> (8 * i)));
    } else {
      out.push_back(static_cast<char>(kNumber));
      putDouble(out, *d);
    }
  } else if (const auto* s = std::get_if<std::string>(&v)) {
    out.push_back(static_cast<char>(kText));
    putLength(out, s->size());
    out.append(*s);
  } else if (const auto* date = std::get_if<DateValue>(&v)) {
    out.push_back(static_cast<char>(kDate));
    putDouble(out, date->serial);
  } else if (const auto* b = std::get_if<bool>(&v)) {
    out.push_back(static_cast<char>(*b ? kTrue : kFalse));
  } else if (const auto* bytes = std::get_if<pages::Bytes>(&v)) {
    // Shared, not copied: a picture decoded from them is known by its bytes.
    out.push_back(static_cast<char>(kBytes));
    putLength(out, blobs.size());
    blobs.push_back(bytes->data);
  } else {
    out.push_back(static_cast<char>(kNull));
  }
}

double getDouble(const unsigned char*& p) {
  double d;
  std::memcpy(&d, p, 8);
  p += 8;
  return d;
}

std::size_t textLength(const unsigned char*& p) {
  std::size_t n = 0;
  for (int shift = 0;; shift += 7) {
    const unsigned char b = *p++;
    n |= static_cast<std::size_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) return n;
  }
}

// The cell at `p`, which then points past it.
Value decode(const unsigned char*& p, const std::vector<std::shared_ptr<const std::string>>& blobs) {
  switch (*p++) {
    case kNumber: return Value{getDouble(p)};
    case kWhole: {
      std::uint32_t w = 0;
      for (int i = 0; i < 4; ++i) w |= static_cast<std::uint32_t>(*p++) << (8 * i);
      return Value{static_cast<double>(static_cast<std::int32_t>(w))};
    }
    case kText: {
      const std::size_t n = textLength(p);
      const char* s = reinterpret_cast<const char*>(p);
      p += n;
      return Value{std::string(s, n)};
    }
    case kDate: return Value{DateValue{getDouble(p)}};
    case kFalse: return Value{false};
    case kTrue: return Value{true};
    case kBytes: return Value{pages::Bytes{blobs[textLength(p)]}};
    default: return Value{};
  }
}

// Moves `p` past the cell it points at, making no value.
void skip(const unsigned char*& p) {
  switch (*p++) {
    case kNumber:
    case kDate: p += 8; return;
    case kWhole: p += 4; return;
    case kText: {
      const std::size_t n = textLength(p);
      p += n;
      return;
    }
    case kBytes: textLength(p); return;
    default: return;
  }
}

// An unnamed file for bytes that do not stay in memory: O_TMPFILE where the
// file system has it, else a file unlinked the moment it is made. Closed,
// and so gone, with the object.
class TempFile {
 public:
  explicit TempFile(const std::string& folder) : folder_(folder) {
    fd_ = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      std::string pattern = folder + "/quorlin-rows.XXXXXX";
      fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
      if (fd_ >= 0) ::unlink(pattern.c_str());
    }
    if (fd_ < 0) fail("make");
  }
  ~TempFile() { ::close(fd_); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  std::uint64_t size() const { return size_; }
  void append(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail("write");
      bytes.remove_prefix(static_cast<std::size_t>(n));
      size_ += static_cast<std::uint64_t>(n);
    }
  }
  // Exactly `n` bytes from `offset`, which with n lie within size().
  void readAt(std::uint64_t offset, char* buf, std::size_t n) const {
    while (n > 0) {
      const ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) fail("read");
      buf += got;
      n -= static_cast<std::size_t>(got);
      offset += static_cast<std::uint64_t>(got);
    }
  }

 private:
  [[noreturn]] void fail(const char* what) const {
    const int err = errno ? errno : EIO;
    throw std::runtime_error("Cannot " + std::string(what) + " a temporary file for a report's rows in '" + folder_ +
                             "': " + std::strerror(err) + ".");
  }
  std::string folder_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

std::size_t budgetOr(std::size_t budget) { return budget ? budget : limits::rowMemoryBytes(); }

std::string folderOr(std::string folder) { return folder.empty() ? pagestore::temporaryFolder() : folder; }

const unsigned char* bytesOf(std::string_view v) { return reinterpret_cast<const unsigned char*>(v.data()); }

}  // namespace

// The rows on disk: the file, the rows appended since the last write, and
// a cache of the file's last-read pages. Reads are mostly in print order
// (a band's rows, a group's aggregate), so a few pages serve them.
struct RowStore::Disk {
  static constexpr std::size_t kPage = 64 * 1024, kPages = 16;
  explicit Disk(const std::string& folder) : file(folder) {}

  std::uint64_t end() const { return file.size() + pending.size(); }
  void flush() {
    file.append(pending);
    pending.clear();
    // The file's last page, if cached, has grown.
    for (Page& p : cache)
      if (p.bytes.size() < kPage) p.index = UINT64_MAX;
  }
  // The bytes [from, to) of the rows, valid until the next call.
  std::string_view read(std::uint64_t from, std::uint64_t to) {
    if (!pending.empty()) flush();
    const std::uint64_t index = from / kPage;
    const auto n = static_cast<std::size_t>(to - from);
    if (to > (index + 1) * kPage) {
      // Across pages (or larger than one): read on its own.
      wide.resize(n);
      file.readAt(from, wide.data(), n);
      return wide;
    }
    Page* page = nullptr;
    for (Page& p : cache)
      if (p.index == index) page = &p;
    if (!page) {
      page =
          &*std::min_element(cache.begin(), cache.end(), [](const Page& a, const Page& b) { return a.used < b.used; });
      page->index = index;
      page->bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kPage, file.size() - index * kPage)));
      file.readAt(index * kPage, page->bytes.data(), page->bytes.size());
    }
    page->used = ++tick;
    return std::string_view(page->bytes).substr(static_cast<std::size_t>(from - index * kPage), n);
  }

  TempFile file;
  std::string pending;
  struct Page {
    std::uint64_t index = UINT64_MAX, used = 0;
    std::string bytes;
  };
  std::array<Page, kPages> cache;
  std::uint64_t tick = 0;
  std::string wide;
};

RowStore::RowStore(std::size_t budgetBytes, std::string tempFolder)
    : budget_(budgetOr(budgetBytes)), folder_(folderOr(std::move(tempFolder))), blobs_(std::make_shared<Blobs>()) {}
RowStore::~RowStore() = default;
RowStore::RowStore(RowStore&&) noexcept = default;
RowStore& RowStore::operator=(RowStore&&) noexcept = default;

bool RowStore::spilled() const { return disk_ != nullptr; }

void RowStore::push_back(const std::vector<Value>& row) {
  scratch_.clear();
  putLength(scratch_, row.size());
  for (const Value& v : row) encode(scratch_, v, *blobs_);
  pushEncoded(scratch_);
}

std::size_t RowStore::nextBlockBytes(std::size_t need) const {
  const std::size_t grown = blocks_.empty() ? kFirstBlockBytes : std::min(blocks_.back().size * 2, kBlockBytes);
  return std::max(grown, need);
}

void RowStore::pushEncoded(std::string_view bytes) {
  const bool full = blocks_.empty() || blocks_.back().size - blocks_.back().used < bytes.size();
  if (!disk_ && full && held_ + nextBlockBytes(bytes.size()) > budget_) spill();
  if (disk_) {
    starts_.push_back(disk_->end());
    disk_->pending.append(bytes);
    if (disk_->pending.size() >= kBlockBytes) disk_->flush();
    return;
  }
  if (full) {
    Block b;
    b.size = nextBlockBytes(bytes.size());
    // Not zero-filled: only the bytes written are ever read.
    b.bytes = std::make_unique_for_overwrite<char[]>(b.size);
    held_ += b.size;
    blocks_.push_back(std::move(b));
  }
  Block& block = blocks_.back();
  std::memcpy(block.bytes.get() + block.used, bytes.data(), bytes.size());
  starts_.push_back(static_cast<std::uint64_t>(blocks_.size() - 1) << 32 | block.used);
  block.used += bytes.size();
}

void RowStore::spill() {
  // Each block's rows keep their offsets within it; the block's place in
  // the file is added.
  auto disk = std::make_unique<Disk>(folder_);
  std::vector<std::uint64_t> base(blocks_.size());
  for (std::size_t b = 0; b < blocks_.size(); ++b) {
    base[b] = disk->file.size();
    disk->file.append({blocks_[b].bytes.get(), blocks_[b].used});
  }
  for (std::uint64_t& s : starts_) s = base[s >> 32] + (s & 0xFFFFFFFFu);
  blocks_.clear();
  blocks_.shrink_to_fit();
  held_ = 0;
  disk_ = std::move(disk);
}

std::string_view RowStore::memoryRow(std::size_t r) const {
  const std::uint64_t s = starts_[r];
  const Block& block = blocks_[s >> 32];
  const std::size_t from = s & 0xFFFFFFFFu;
  // The next row's start ends this one where rows are in the order they
  // were stored; in a sorted store the bytes may run on past the row, which
  // decoding stops at by itself.
  std::size_t to = block.used;
  if (r + 1 < starts_.size() && (starts_[r + 1] >> 32) == (s >> 32) && (starts_[r + 1] & 0xFFFFFFFFu) > from)
    to = starts_[r + 1] & 0xFFFFFFFFu;
  return {block.bytes.get() + from, to - from};
}

std::string_view RowStore::rowBytes(std::size_t r) const {
  if (!disk_) return memoryRow(r);
  return disk_->read(starts_[r], r + 1 < starts_.size() ? starts_[r + 1] : disk_->end());
}

std::vector<Value> RowStore::operator[](std::size_t r) const {
  const unsigned char* p = bytesOf(rowBytes(r));
  const std::size_t cells = textLength(p);
  std::vector<Value> out;
  out.reserve(cells);
  for (std::size_t c = 0; c < cells; ++c) out.push_back(decode(p, *blobs_));
  return out;
}

Value RowStore::cell(std::size_t r, std::size_t column) const {
  const unsigned char* p = bytesOf(rowBytes(r));
  if (column >= textLength(p)) return Value{};
  for (std::size_t c = 0; c < column; ++c) skip(p);
  return decode(p, *blobs_);
}

// One sorted run on disk, read back a buffer at a time while runs merge:
// records of the key's length and bytes, then the row's.
struct RowSorter::Run {
  explicit Run(const std::string& folder) : file(folder) {}

  // Makes the next record current; false after the last.
  bool next() {
    std::uint32_t lengths[2];
    for (int part = 0; part < 2; ++part) {
      if (!take(4)) return false;
      std::memcpy(&lengths[part], buf.data() + at, 4);
      at += 4;
      if (!take(lengths[part])) throw std::runtime_error("A temporary file of a report's rows ended early.");
      (part == 0 ? key : row).assign(buf.data() + at, lengths[part]);
      at += lengths[part];
    }
    return true;
  }

  TempFile file;
  std::size_t bufferBytes = 1 << 16;
  std::string buf;
  std::size_t at = 0;
  std::uint64_t read = 0;
  std::string key, row;

 private:
  // Whether `n` more bytes are (now) in the buffer.
  bool take(std::size_t n) {
    if (buf.size() - at >= n) return true;
    buf.erase(0, at);
    at = 0;
    const auto more = static_cast<std::size_t>(std::min<std::uint64_t>(std::max(bufferBytes, n), file.size() - read));
    const std::size_t old = buf.size();
    buf.resize(old + more);
    file.readAt(read, buf.data() + old, more);
    read += more;
    return buf.size() >= n;
  }
};

RowSorter::RowSorter(std::size_t budgetBytes, std::string tempFolder)
    : budget_(budgetOr(budgetBytes)), folder_(folderOr(std::move(tempFolder))), chunk_(SIZE_MAX, folder_) {}
RowSorter::~RowSorter() = default;

void RowSorter::add(std::string_view key, const std::vector<Value>& row) {
  chunk_.push_back(row);
  keyAt_.emplace_back(keys_.size(), static_cast<std::uint32_t>(key.size()));
  keys_.append(key);
  const std::size_t held = chunk_.held_ + keys_.capacity() + keyAt_.capacity() * sizeof keyAt_[0] +
                           chunk_.starts_.capacity() * sizeof(std::uint64_t);
  if (held > budget_) writeRun();
}

std::vector<std::size_t> RowSorter::chunkOrder() const {
  std::vector<std::size_t> order(keyAt_.size());
  std::iota(order.begin(), order.end(), 0);
  auto keyOf = [&](std::size_t i) { return std::string_view(keys_).substr(keyAt_[i].first, keyAt_[i].second); };
  // std::string_view compares as unsigned bytes; the index keeps ties in order.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const int c = keyOf(a).compare(keyOf(b));
    return c != 0 ? c < 0 : a < b;
  });
  return order;
}

void RowSorter::writeRun() {
  auto run = std::make_unique<Run>(folder_);
  auto put = [&](std::string_view bytes) {
    const auto n = static_cast<std::uint32_t>(bytes.size());
    scratch_.append(reinterpret_cast<const char*>(&n), 4);
    scratch_.append(bytes);
  };
  scratch_.clear();
  for (const std::size_t i : chunkOrder()) {
    put(std::string_view(keys_).substr(keyAt_[i].first, keyAt_[i].second));
    put(chunk_.memoryRow(i));
    if (scratch_.size() >= kBlockBytes) {
      run->file.append(scratch_);
      scratch_.clear();
    }
  }
  run->file.append(scratch_);
  scratch_ = std::string();
  runs_.push_back(std::move(run));
  // The next run starts empty; the BLOB list goes on, as every run's rows
  // number their blobs in it.
  chunk_.blocks_.clear();
  chunk_.starts_ = {};
  chunk_.held_ = 0;
  keys_ = std::string();
  keyAt_ = {};
}

RowStore RowSorter::sorted() {
  if (runs_.empty()) {
    // All in memory: the rows stay where they are, only their order changes.
    const std::vector<std::size_t> order = chunkOrder();
    RowStore out = std::move(chunk_);
    std::vector<std::uint64_t> starts(order.size());
    for (std::size_t p = 0; p < order.size(); ++p) starts[p] = out.starts_[order[p]];
    out.starts_ = std::move(starts);
    // Within the budget already, and never spilled: a file is read by the
    // rows' order of storing.
    out.budget_ = SIZE_MAX;
    keys_ = std::string();
    keyAt_ = {};
    return out;
  }
  if (!chunk_.empty()) writeRun();
  RowStore out(budget_, folder_);
  out.blobs_ = chunk_.blobs_;
  // Each run reads through its share of the budget, within 4 KB .. 1 MB.
  const std::size_t share = std::clamp<std::size_t>(budget_ / 2 / runs_.size(), 4096, kBlockBytes);
  auto later = [&](std::size_t a, std::size_t b) {
    const int c = runs_[a]->key.compare(runs_[b]->key);
    return c != 0 ? c > 0 : a > b;  // equal keys: the earlier run's rows first
  };
  std::priority_queue<std::size_t, std::vector<std::size_t>, decltype(later)> heads(later);
  for (std::size_t i = 0; i < runs_.size(); ++i) {
    runs_[i]->bufferBytes = share;
    if (runs_[i]->next()) heads.push(i);
  }
  std::size_t count = 0;
  while (!heads.empty()) {
    const std::size_t i = heads.top();
    heads.pop();
    out.pushEncoded(runs_[i]->row);
    if (runs_[i]->next()) heads.push(i);
    if (++count % 4096 == 0) limits::checkpoint();
  }
  runs_.clear();
  return out;
}

}  // namespace quorlin::engine
