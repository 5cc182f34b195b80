/*
 * Turns report heads, pages and band records into bytes and back, and keeps such bytes in an
 * unnamed temporary file. Each encode function writes its fields in a fixed order that the
 * matching decode function repeats, leaving out what an older version did not store.
 * PictureNumbers on the writing side and PictureList on the reading side arrive at the same
 * picture numbers only if the pages of a run are decoded in the order they were encoded. PageSpool
 * joins the two halves: put encodes a page into one Spool record, and the first next rewinds and
 * starts decoding, so every put must come before it.
 */
#include "engine/pagestore/page_store.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "engine/pictures/pictures.h"

namespace quorlin::pagestore {

// A TMPDIR that is set but empty counts as unset, so the result is never an empty path.
std::string temporaryFolder() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

namespace {

// The tags are part of the stored bytes: encodePage writes them and decodePage switches on them,
// so renumbering one would make bytes already written unreadable. A new kind of item needs a new
// number and a case on both sides.
enum ItemTag : std::uint8_t { kText = 1, kLine = 2, kBox = 3, kImage = 4, kPath = 5 };
enum ValueTag : std::uint8_t { kNull = 0, kNumber = 1, kString = 2, kDate = 3, kBool = 4 };

// Far beyond any page, and far enough below INT_MAX that sums and scalings
// of a few coordinates stay in range.
constexpr int kMaxCoordinate = 10'000'000;

void writeValue(Encoder& w, const pages::Value& v) {
  if (auto* d = std::get_if<double>(&v)) {
    w.u8(kNumber);
    w.f64(*d);
  } else if (auto* s = std::get_if<std::string>(&v)) {
    w.u8(kString);
    w.str(*s);
  } else if (auto* dt = std::get_if<pages::DateValue>(&v)) {
    w.u8(kDate);
    w.f64(dt->serial);
  } else if (auto* b = std::get_if<bool>(&v)) {
    w.u8(kBool);
    w.u8(*b ? 1 : 0);
  } else {
    // Whatever the tests above do not name is stored as null, so a new alternative of pages::Value
    // needs its own branch here and its own tag in readValue.
    w.u8(kNull);
  }
}

pages::Value readValue(Decoder& r) {
  switch (r.u8()) {
    case kNull: return {};
    case kNumber: return r.f64();
    case kString: return r.str();
    case kDate: return pages::DateValue{r.f64()};
    case kBool: return r.u8() != 0;
    default: r.damaged();
  }
}

}  // namespace

// Little-endian whatever the machine, appended at once: a page is mostly
// these numbers, and a byte at a time each would check the room again.
void Encoder::u32(std::uint32_t v) {
  char b[4];
  // The lowest byte goes first: 300 is 0x12C and becomes 2C 01 00 00.
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>(v >> (8 * i));
  out_.append(b, sizeof b);
}
void Encoder::u64(std::uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
  out_.append(b, sizeof b);
}
void Encoder::f64(double v) {
  // Copying the bits keeps the number exact, with no rounding on the way out or back, and memcpy
  // is the permitted way to see a double as an integer.
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  u64(bits);
}
void Encoder::str(const std::string& s) {
  // The length counts bytes, not characters, and no terminator is written, so the text may hold
  // zero bytes.
  u32(static_cast<std::uint32_t>(s.size()));
  out_.append(s);
}
void Encoder::color(const pages::Color& c) {
  u8(c.r);
  u8(c.g);
  u8(c.b);
}
void Encoder::optColor(const std::optional<pages::Color>& c) {
  // A missing color takes one byte and a present one four. The decoder takes a flag other than 0
  // or 1 as damage.
  u8(c ? 1 : 0);
  if (c) color(*c);
}
void Encoder::rect(const pages::Rect& r) {
  i32(r.x);
  i32(r.y);
  i32(r.width);
  i32(r.height);
}

// The map's size is read before the insertion, so the first picture gets 0, the next 1 and so on
// without gaps. A picture already in the map keeps its number and comes back with false. Pictures
// are told apart by address: two objects with equal bytes get two numbers, and the bytes are
// stored twice.
std::pair<std::uint32_t, bool> PictureNumbers::number(const std::shared_ptr<const pages::Picture>& picture) {
  const auto [at, added] =
      numbers_.try_emplace(picture.get(), static_cast<std::uint32_t>(numbers_.size()), picture);
  return {at->second.first, added};
}

// Writes the current layout only. The order must stay that of decodeHead, which expects the author
// in third place from version 3 on.
void encodeHead(Encoder& w, const pages::DocumentInfo& info) {
  w.str(info.reportName);
  w.str(info.caption);
  w.str(info.author);
  w.i32(info.marginLeft);
  w.i32(info.marginTop);
  w.i32(info.marginRight);
  w.i32(info.marginBottom);
  w.u32(static_cast<std::uint32_t>(info.pageCount));
}

void encodePage(Encoder& w, const pages::Page& page, PictureNumbers& pictures) {
  w.i32(page.widthTwips);
  w.i32(page.heightTwips);
  w.u32(static_cast<std::uint32_t>(page.items.size()));
  for (const auto& item : page.items) {
    if (auto* t = std::get_if<pages::TextItem>(&item)) {
      w.u8(kText);
      w.rect(t->rect);
      w.str(t->text);
      w.u32(static_cast<std::uint32_t>(t->lines.size()));
      for (const auto& l : t->lines) w.str(l);
      w.str(t->font.family);
      w.f64(t->font.pointSize);
      // Bit 0 is bold, bit 1 italic and bit 2 underline, so bold underlined text stores 1 | 4 = 5.
      w.u8(static_cast<std::uint8_t>((t->font.bold ? 1 : 0) | (t->font.italic ? 2 : 0) | (t->font.underline ? 4 : 0)));
      w.color(t->color);
      w.optColor(t->background);
      w.optColor(t->border);
      w.i32(t->borderWidthTwips);
      w.u8(static_cast<std::uint8_t>(t->align));
      w.str(t->hyperlink);
    } else if (auto* l = std::get_if<pages::LineItem>(&item)) {
      w.u8(kLine);
      w.i32(l->x1);
      w.i32(l->y1);
      w.i32(l->x2);
      w.i32(l->y2);
      w.color(l->color);
      w.i32(l->widthTwips);
    } else if (auto* b = std::get_if<pages::BoxItem>(&item)) {
      w.u8(kBox);
      w.rect(b->rect);
      w.optColor(b->fill);
      w.optColor(b->border);
      w.i32(b->borderWidthTwips);
    } else if (auto* p = std::get_if<pages::ImageItem>(&item)) {
      w.u8(kImage);
      w.rect(p->rect);
      w.rect(p->drawn);
      // No flag says whether bytes follow. The decoder sees it from the number, which for a new
      // picture equals the count of those it already holds. One PictureNumbers must therefore
      // serve exactly one run of pages.
      const auto [number, first] = pictures.number(p->picture);
      w.u32(number);
      if (first) w.str(p->picture->bytes);
    } else if (auto* path = std::get_if<pages::PathItem>(&item)) {
      w.u8(kPath);
      w.u8(path->closed ? 1 : 0);
      w.u32(static_cast<std::uint32_t>(path->points.size()));
      for (const pages::Point& pt : path->points) {
        w.i32(pt.x);
        w.i32(pt.y);
      }
      w.optColor(path->fill);
      w.optColor(path->stroke);
      w.i32(path->strokeWidthTwips);
    }
  }
  // Written as 0 for a page without an outline too, since the decoder expects the count on every
  // page of version 3.
  w.u32(static_cast<std::uint32_t>(page.outline.size()));
  for (const auto& e : page.outline) {
    w.i32(e.level);
    w.str(e.title);
    w.i32(e.y);
  }
}

// The section is stored as the number of its enumerator, so reordering SectionKind would change
// the meaning of bytes already written.
void encodeBand(Encoder& w, const pages::BandRecord& band) {
  w.u8(static_cast<std::uint8_t>(band.section));
  w.i32(band.groupLevel);
  w.i32(band.page);
  w.u32(static_cast<std::uint32_t>(band.controls.size()));
  for (const auto& c : band.controls) {
    w.str(c.name);
    w.u8(c.isLabel ? 1 : 0);
    writeValue(w, c.value);
    w.str(c.formatted);
    w.str(c.numberFormat);
    w.i32(c.left);
    w.i32(c.width);
    w.i32(c.decimalPlaces);
    w.i32(c.top);
    w.i32(c.height);
    w.str(c.hyperlink);
  }
}

std::uint8_t Decoder::u8() {
  need(1);
  return static_cast<std::uint8_t>(b_[at_++]);
}
std::uint32_t Decoder::u32() {
  need(4);
  std::uint32_t v = 0;
  // The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended over the
  // higher bits.
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(b_[at_++])) << (8 * i);
  return v;
}
std::uint64_t Decoder::u64() {
  need(8);
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(b_[at_++])) << (8 * i);
  return v;
}
double Decoder::f64() {
  std::uint64_t bits = u64();
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}
std::string Decoder::str() {
  std::uint32_t n = u32();
  // Checked before the string is built, so a false length throws ShortError instead of asking for
  // up to 4 GB.
  need(n);
  std::string s(b_.substr(at_, n));
  at_ += n;
  return s;
}
std::uint32_t Decoder::count(std::size_t minBytes) {
  std::uint32_t n = u32();
  // Dividing what is left avoids a product that could overflow. With 30 bytes left and minBytes
  // 12, a count of 2 passes and 3 throws.
  if (minBytes && n > (b_.size() - at_) / minBytes) throw ShortError();
  return n;
}
pages::Color Decoder::color() {
  pages::Color c;
  c.r = u8();
  c.g = u8();
  c.b = u8();
  return c;
}
std::optional<pages::Color> Decoder::optColor() {
  std::uint8_t has = u8();
  if (has > 1) damaged();
  if (!has) return std::nullopt;
  return color();
}
int Decoder::coord() {
  const int v = i32();
  if (v < -kMaxCoordinate || v > kMaxCoordinate)
    throw DamagedError(" (a position of " + std::to_string(v) + " twips cannot be painted)");
  return v;
}
pages::Rect Decoder::rect() {
  pages::Rect r;
  r.x = coord();
  r.y = coord();
  r.width = coord();
  r.height = coord();
  return r;
}

pages::DocumentInfo decodeHead(Decoder& r, unsigned version) {
  pages::DocumentInfo info;
  info.reportName = r.str();
  info.caption = r.str();
  if (version >= 3) info.author = r.str();
  info.marginLeft = r.coord();
  info.marginTop = r.coord();
  info.marginRight = r.coord();
  info.marginBottom = r.coord();
  // A page takes at least 12 bytes in any version: width, height and the count of its items, four
  // bytes each.
  info.pageCount = r.count(12);
  return info;
}

// Reads the fields in the order encodePage wrote them and appends each new picture to `pictures`.
// A throw part way can leave the list longer than it was before the call, so a caller that tries
// the same page again must first cut the list back.
pages::Page decodePage(Decoder& r, unsigned version, PictureList& pictures) {
  pages::Page page;
  page.widthTwips = r.coord();
  page.heightTwips = r.coord();
  std::uint32_t items = r.count(1);
  // Each item has at least its tag byte, so the count, and with it this reservation, is bounded by
  // the bytes left.
  page.items.reserve(items);
  for (std::uint32_t i = 0; i < items; ++i) {
    switch (r.u8()) {
      case kText: {
        pages::TextItem t;
        t.rect = r.rect();
        t.text = r.str();
        t.lines.resize(r.count(4));
        for (auto& l : t.lines) l = r.str();
        t.font.family = r.str();
        t.font.pointSize = r.f64();
        std::uint8_t flags = r.u8();
        t.font.bold = flags & 1;
        t.font.italic = flags & 2;
        t.font.underline = flags & 4;
        t.color = r.color();
        t.background = r.optColor();
        t.border = r.optColor();
        // Version 1 bytes hold no width here, so the item keeps the one it was constructed with.
        if (version >= 2) {
          t.borderWidthTwips = r.i32();
          if (t.borderWidthTwips < 1) r.damaged();
        }
        std::uint8_t align = r.u8();
        // The cast below checks nothing, so a number without an enumerator has to be stopped here.
        if (align > 2) r.damaged();
        t.align = static_cast<pages::HAlign>(align);
        if (version >= 3) t.hyperlink = r.str();
        page.items.emplace_back(std::move(t));
        break;
      }
      case kLine: {
        pages::LineItem l;
        l.x1 = r.coord();
        l.y1 = r.coord();
        l.x2 = r.coord();
        l.y2 = r.coord();
        l.color = r.color();
        l.widthTwips = r.coord();
        page.items.emplace_back(l);
        break;
      }
      case kBox: {
        pages::BoxItem b;
        b.rect = r.rect();
        b.fill = r.optColor();
        b.border = r.optColor();
        b.borderWidthTwips = r.coord();
        page.items.emplace_back(b);
        break;
      }
      case kImage: {
        // Images and paths came with version 3; in older bytes their tags can only be damage.
        if (version < 3) r.damaged();
        pages::ImageItem image;
        image.rect = r.rect();
        image.drawn = r.rect();
        const std::uint32_t id = r.u32();
        // The next unused number announces a new picture whose bytes follow. A smaller number
        // refers back to one already read, and a larger one would index past the list.
        if (id == pictures.size()) {
          // Decoded by the one decoder, not taken on trust from the bytes.
          try {
            pictures.push_back(pictures::decodePicture(r.str()));
          } catch (const pictures::PictureError& e) {
            throw DamagedError(" (a picture " + std::string(e.what()) + ")");
          }
        } else if (id > pictures.size()) {
          r.damaged();
        }
        image.picture = pictures[id];
        page.items.emplace_back(std::move(image));
        break;
      }
      case kPath: {
        if (version < 3) r.damaged();
        pages::PathItem path;
        const std::uint8_t closed = r.u8();
        if (closed > 1) r.damaged();
        path.closed = closed == 1;
        path.points.resize(r.count(8));
        for (pages::Point& pt : path.points) {
          pt.x = r.coord();
          pt.y = r.coord();
        }
        path.fill = r.optColor();
        path.stroke = r.optColor();
        path.strokeWidthTwips = r.coord();
        page.items.emplace_back(std::move(path));
        break;
      }
      default: r.damaged();
    }
  }
  if (version >= 3) {
    // An entry takes at least 12 bytes: the level, the length of its title and y.
    page.outline.resize(r.count(12));
    for (auto& e : page.outline) {
      e.level = r.i32();
      if (e.level < 0) r.damaged();
      e.title = r.str();
      e.y = r.coord();
    }
  }
  return page;
}

pages::BandRecord decodeBand(Decoder& r, unsigned version) {
  pages::BandRecord band;
  std::uint8_t section = r.u8();
  // ReportFooter serves as the highest section number, so a section added after it must move this
  // bound.
  if (section > static_cast<std::uint8_t>(pages::SectionKind::ReportFooter)) r.damaged();
  band.section = static_cast<pages::SectionKind>(section);
  band.groupLevel = r.i32();
  band.page = r.i32();
  // 22 bytes is the smallest control, that of version 1: three text lengths (12), the label byte,
  // the value's tag, left and width (8). Later versions only add to it.
  band.controls.resize(r.count(22));
  for (auto& c : band.controls) {
    c.name = r.str();
    c.isLabel = r.u8() != 0;
    c.value = readValue(r);
    c.formatted = r.str();
    c.numberFormat = r.str();
    c.left = r.coord();
    c.width = r.coord();
    if (version >= 2) {  // version 1 kept no decimal places and no vertical place
      c.decimalPlaces = r.i32();
      c.top = r.coord();
      c.height = r.coord();
    }
    if (version >= 3) c.hyperlink = r.str();
  }
  return band;
}

namespace {
std::runtime_error spoolError(const std::string& path, int err) {
  return std::runtime_error("Cannot write the file '" + path + "': " + std::strerror(err));
}
}  // namespace

// mkstemp writes the name it chose over the X's, so the pattern must be a writable string. The
// open descriptor keeps the file usable after its name is removed, and its space is freed once the
// stream is closed.
Spool::Spool(const std::string& besidePath) : path_(besidePath) {
  std::string pattern = besidePath + ".XXXXXX";
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) throw spoolError(path_, errno);
  ::unlink(pattern.c_str());
  fp_ = ::fdopen(fd, "w+b");
  if (!fp_) {
    // Kept before close, which may change errno.
    const int err = errno;
    ::close(fd);
    throw spoolError(path_, err);
  }
  // Records come a band at a time, some tens of bytes each: a large buffer
  // keeps them from costing a system call every few kilobytes.
  buffer_ = std::make_unique<char[]>(kBufferBytes);
  // The buffer has to be set before the first read or write on the stream.
  std::setvbuf(fp_, buffer_.get(), _IOFBF, kBufferBytes);
}

Spool::~Spool() {
  // Runs before the members are destroyed, as closing may still flush what lies in buffer_.
  if (fp_) std::fclose(fp_);
}

void Spool::write(std::string_view bytes) {
  // The meter may throw, so it comes before the write, and size_ grows only after the write has
  // succeeded.
  meter_.add(bytes.size());
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), fp_) != bytes.size()) throw spoolError(path_, errno);
  size_ += bytes.size();
}

void Spool::writeRecord(std::string_view bytes) {
  char length[4];
  const auto n = static_cast<std::uint32_t>(bytes.size());
  for (int i = 0; i < 4; ++i) length[i] = static_cast<char>(n >> (8 * i));
  // The length counts towards size_ and the output limit as well: a record of 10 bytes takes 14.
  write({length, 4});
  write(bytes);
}

void Spool::rewind() {
  // A stream used both ways must be flushed or repositioned between writing and reading. The flush
  // also brings out a write error, such as a full disk, that the buffer had hidden until now.
  if (std::fflush(fp_) != 0 || std::fseek(fp_, 0, SEEK_SET) != 0) throw spoolError(path_, errno);
}

std::size_t Spool::read(char* buf, std::size_t n) {
  const std::size_t got = std::fread(buf, 1, n, fp_);
  // Fewer bytes than asked for is an error only if the stream reports one; otherwise it is the end
  // of the file.
  if (got < n && std::ferror(fp_)) throw std::runtime_error("Cannot read back the file '" + path_ + "' being written.");
  return got;
}

bool Spool::readRecord(std::string& out) {
  unsigned char length[4];
  const std::size_t got = read(reinterpret_cast<char*>(length), 4);
  // Nothing at all where a length should start is the regular end; one to three bytes mean a
  // record was cut off.
  if (got == 0) return false;
  if (got < 4) throw std::runtime_error("Cannot read back the file '" + path_ + "' being written.");
  const std::uint32_t n = length[0] | (length[1] << 8) | (length[2] << 16) | (std::uint32_t{length[3]} << 24);
  out.resize(n);
  if (read(out.data(), n) != n) throw std::runtime_error("Cannot read back the file '" + path_ + "' being written.");
  return true;
}

void PageSpool::put(const pages::Page& page) {
  // One encoder serves all pages, so the bytes of the page before must go first.
  encoder_.bytes().clear();
  encodePage(encoder_, page, numbers_);
  spool_.writeRecord(encoder_.bytes());
}

bool PageSpool::next(pages::Page& page) {
  // The first call turns the spool from writing to reading and nothing turns it back, so no put
  // may follow.
  if (!reading_) {
    spool_.rewind();
    reading_ = true;
  }
  if (!spool_.readRecord(record_)) return false;
  // The decoder only views record_, which must stay unchanged until the page is built.
  Decoder d(record_);
  page = decodePage(d, kFormatVersion, pictures_);
  return true;
}

}  // namespace quorlin::pagestore
