// engine/pagestore/page_store.h: pages and band records as compact bytes,
// and a spool on disk that holds them while a report is written.
//
// The encoding is the snapshot file's (engine/render/snapshot.h), field for
// field: little-endian integers, doubles as their bits, texts as a length
// and their UTF-8 bytes. The snapshot writes its body with it, and a writer
// whose file begins with what only the last page tells (the Rich Text font
// and colour tables) keeps its pages in a Spool meanwhile, so that neither
// holds the whole report in memory.
//
// Threads: objects of this module are used by one thread at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/limits/limits.h"
#include "engine/pages/page_sink.h"
#include "engine/pages/pages.h"

namespace quorlin::pagestore {

// The version of the encoding, which is the snapshot format's. Version 2
// added the border width of text items and each band control's decimal
// places, top and height; version 1 bytes still decode, their text borders
// being 15 twips wide as they were drawn then. Version 3 added images, each
// picture's bytes stored with the first image that shows it and decoded
// again on reading, path items (a chart's wedges and lines), the report's
// author, the hyperlinks of text items and band controls and each page's
// outline entries; older bytes decode without them.
inline constexpr unsigned kFormatVersion = 3;

// Appends fields to a byte string.
class Encoder {
 public:
  void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u32(std::uint32_t v);
  void u64(std::uint64_t v);
  void i32(int v) { u32(static_cast<std::uint32_t>(v)); }
  void f64(double v);
  void str(const std::string& s);
  void color(const pages::Color& c);
  void optColor(const std::optional<pages::Color>& c);
  void rect(const pages::Rect& r);

  std::string& bytes() { return out_; }

 private:
  std::string out_;
};

// The numbers of the pictures written so far in one run of pages: a
// picture's bytes go with its first image, later images name its number.
// Holds every picture it numbers, so no address is reused for another.
class PictureNumbers {
 public:
  // The picture's number, and whether this is its first image.
  std::pair<std::uint32_t, bool> number(const std::shared_ptr<const pages::Picture>& picture);

 private:
  std::map<const pages::Picture*, std::pair<std::uint32_t, std::shared_ptr<const pages::Picture>>> numbers_;
};

// The pictures read so far in one run of pages, by number.
using PictureList = std::vector<std::shared_ptr<const pages::Picture>>;

// The report's name, caption, author, margins and page count: what a
// snapshot's body begins with.
void encodeHead(Encoder& e, const pages::DocumentInfo& info);
// Pages of one run share `pictures` from the first page to the last.
void encodePage(Encoder& e, const pages::Page& page, PictureNumbers& pictures);
void encodeBand(Encoder& e, const pages::BandRecord& band);

// Bytes that do not decode: `detail()` is "" or a parenthesised reason for
// people (" (a position of ... twips cannot be painted)").
class DamagedError : public std::runtime_error {
 public:
  explicit DamagedError(std::string detail = {}) : std::runtime_error("damaged" + detail), detail_(std::move(detail)) {}
  const std::string& detail() const { return detail_; }

 private:
  std::string detail_;
};

// Bytes that end before what they hold does: damage in a whole record, but
// in a window over part of a file only a sign to read further.
class ShortError : public DamagedError {
 public:
  ShortError() = default;
};

// Reads fields from `bytes`, which must outlive it. Every read past the end,
// and every count larger than the rest could hold throws ShortError, every
// position no page could hold DamagedError, so damaged bytes never cause a huge
// allocation or a coordinate that overflows a painter.
class Decoder {
 public:
  explicit Decoder(std::string_view bytes) : b_(bytes) {}

  std::uint8_t u8();
  std::uint32_t u32();
  std::uint64_t u64();
  int i32() { return static_cast<int>(u32()); }
  double f64();
  std::string str();
  // A count of things each at least `minBytes` long.
  std::uint32_t count(std::size_t minBytes);
  pages::Color color();
  std::optional<pages::Color> optColor();
  // A position or size in twips, within +-10,000,000 (about 170 metres).
  int coord();
  pages::Rect rect();
  bool done() const { return at_ == b_.size(); }
  // How many bytes have been read.
  std::size_t position() const { return at_; }
  [[noreturn]] static void damaged() { throw DamagedError(); }

 private:
  void need(std::size_t n) const {
    if (b_.size() - at_ < n) throw ShortError();
  }
  std::string_view b_;
  std::size_t at_ = 0;
};

// `version` is the kFormatVersion the bytes were written in. Pages of one
// run share `pictures` as they were encoded; a picture whose bytes do not
// decode (engine/pictures) is damage.
pages::DocumentInfo decodeHead(Decoder& d, unsigned version);
pages::Page decodePage(Decoder& d, unsigned version, PictureList& pictures);
pages::BandRecord decodeBand(Decoder& d, unsigned version);

// The folder for temporary files that are not beside an output (a report's
// rows past their memory, a workbook's cell records): $TMPDIR, else /tmp.
std::string temporaryFolder();

// An anonymous temporary file beside `besidePath` (on the file system the
// output goes to, not in memory): records are appended, then read back once
// from the first. The file has no name from the start, so nothing is left
// behind whatever happens to the process. Throws std::runtime_error naming
// `besidePath` when the folder cannot take it or a write fails. What it
// holds is part of the report being written, so it is held to the
// request's output limit as the file is (limits::OutputMeter): a write that
// would pass it throws limits::LimitError and is not made.
class Spool {
 public:
  explicit Spool(const std::string& besidePath);
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Appends bytes as they are, or as one record (its length first).
  void write(std::string_view bytes);
  void writeRecord(std::string_view bytes);
  std::uint64_t size() const { return size_; }

  // Ends writing; reads start at the first byte.
  void rewind();
  // Up to `n` bytes into `buf`; 0 at the end.
  std::size_t read(char* buf, std::size_t n);
  // The next record into `out`; false after the last.
  bool readRecord(std::string& out);

 private:
  static constexpr std::size_t kBufferBytes = 1 << 20;
  std::string path_;
  std::unique_ptr<char[]> buffer_;  // the stream's; outlives it (closed first)
  std::FILE* fp_ = nullptr;
  std::uint64_t size_ = 0;
  engine::limits::OutputMeter meter_;
};

// Pages kept in a Spool, in order.
class PageSpool {
 public:
  explicit PageSpool(const std::string& besidePath) : spool_(besidePath) {}
  void put(const pages::Page& page);
  // After the last put: the pages again, one at a time; false after the last.
  bool next(pages::Page& page);

 private:
  Spool spool_;
  Encoder encoder_;
  std::string record_;
  bool reading_ = false;
  PictureNumbers numbers_;
  PictureList pictures_;
};

}  // namespace quorlin::pagestore
