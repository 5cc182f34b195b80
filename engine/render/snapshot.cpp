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
enum ItemTag : std::uint8_t { kText = 1, kLine = 2, kBox = 3, kImage = 4, kPath = 5 };
enum ValueTag : std::uint8_t { kNull = 0, kNumber = 1, kString = 2, kDate = 3, kBool = 4 };

std::uint64_t fnv1a(const char* data, std::size_t n) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::size_t i = 0; i < n; ++i) {
    h ^= static_cast<unsigned char>(data[i]);
    h *= 1099511628211ull;
  }
  return h;
}

class Writer {
 public:
  void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void i32(int v) { u32(static_cast<std::uint32_t>(v)); }
  void f64(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    u64(bits);
  }
  void str(const std::string& s) {
    u32(static_cast<std::uint32_t>(s.size()));
    out_.append(s);
  }
  void color(const pages::Color& c) {
    u8(c.r);
    u8(c.g);
    u8(c.b);
  }
  void optColor(const std::optional<pages::Color>& c) {
    u8(c ? 1 : 0);
    if (c) color(*c);
  }
  void rect(const pages::Rect& r) {
    i32(r.x);
    i32(r.y);
    i32(r.width);
    i32(r.height);
  }
  std::string& bytes() { return out_; }

 private:
  std::string out_;
};

// Far beyond any page (about 170 metres), and far enough below INT_MAX that
// sums and scalings of a few coordinates stay in range.
constexpr int kMaxCoordinate = 10'000'000;

class Reader {
 public:
  Reader(const std::string& bytes, std::size_t begin, std::size_t end, const std::string& name)
      : b_(bytes), at_(begin), end_(end), name_(name) {}

  std::uint8_t u8() {
    need(1);
    return static_cast<std::uint8_t>(b_[at_++]);
  }
  std::uint32_t u32() {
    need(4);
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(b_[at_++])) << (8 * i);
    return v;
  }
  std::uint64_t u64() {
    need(8);
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(b_[at_++])) << (8 * i);
    return v;
  }
  int i32() { return static_cast<int>(u32()); }
  double f64() {
    std::uint64_t bits = u64();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
  }
  std::string str() {
    std::uint32_t n = u32();
    need(n);
    std::string s = b_.substr(at_, n);
    at_ += n;
    return s;
  }
  // A count of things each at least `minBytes` long: more than the rest of
  // the file can hold means damage, not a huge allocation.
  std::uint32_t count(std::size_t minBytes) {
    std::uint32_t n = u32();
    if (minBytes && n > (end_ - at_) / minBytes) damaged();
    return n;
  }
  pages::Color color() {
    pages::Color c;
    c.r = u8();
    c.g = u8();
    c.b = u8();
    return c;
  }
  std::optional<pages::Color> optColor() {
    std::uint8_t has = u8();
    if (has > 1) damaged();
    if (!has) return std::nullopt;
    return color();
  }
  // A position or size in twips. The painters add and scale them in int, so
  // a value no page could hold (a rectangle at INT_MAX) is refused here.
  int coord() {
    const int v = i32();
    if (v < -kMaxCoordinate || v > kMaxCoordinate)
      throw SnapshotError("The snapshot '" + name_ + "' is damaged (a position of " + std::to_string(v) +
                          " twips cannot be painted).");
    return v;
  }
  pages::Rect rect() {
    pages::Rect r;
    r.x = coord();
    r.y = coord();
    r.width = coord();
    r.height = coord();
    return r;
  }
  bool done() const { return at_ == end_; }
  [[noreturn]] void damaged() const {
    throw SnapshotError("The snapshot '" + name_ + "' is damaged.");
  }

 private:
  void need(std::size_t n) const {
    if (end_ - at_ < n) damaged();
  }
  const std::string& b_;
  std::size_t at_, end_;
  const std::string& name_;
};

void writeValue(Writer& w, const pages::Value& v) {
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
    w.u8(kNull);
  }
}

pages::Value readValue(Reader& r) {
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

std::string encodeSnapshot(const pages::Pages& report) {
  Writer w;
  w.bytes().append(kMagic, sizeof kMagic);
  w.u32(kSnapshotVersion);
  const std::size_t bodyStart = w.bytes().size();
  w.str(report.reportName);
  w.str(report.caption);
  w.str(report.author);
  w.i32(report.marginLeft);
  w.i32(report.marginTop);
  w.i32(report.marginRight);
  w.i32(report.marginBottom);
  w.u32(static_cast<std::uint32_t>(report.pages.size()));
  // Each picture's bytes go with the first image that shows it; later ones
  // name it by its number, so a picture is stored once.
  std::map<const pages::Picture*, std::uint32_t> pictureIds;
  for (const auto& page : report.pages) {
    engine::limits::checkpoint();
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
        const auto [at, added] =
            pictureIds.try_emplace(p->picture.get(), static_cast<std::uint32_t>(pictureIds.size()));
        w.u32(at->second);
        if (added) w.str(p->picture->bytes);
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
    w.u32(static_cast<std::uint32_t>(page.outline.size()));
    for (const auto& e : page.outline) {
      w.i32(e.level);
      w.str(e.title);
      w.i32(e.y);
    }
  }
  w.u32(static_cast<std::uint32_t>(report.bands.size()));
  for (const auto& band : report.bands) {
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
  const std::string& b = w.bytes();
  w.u64(fnv1a(b.data() + bodyStart, b.size() - bodyStart));
  return std::move(w.bytes());
}

pages::Pages decodeSnapshot(const std::string& bytes, const std::string& name) {
  const std::size_t header = sizeof kMagic + 4;
  if (bytes.size() < header + 8 || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
    throw SnapshotError("The file '" + name + "' is not a Quorlin snapshot.");
  Reader head(bytes, sizeof kMagic, header, name);
  const std::uint32_t version = head.u32();
  if (version > kSnapshotVersion || version == 0)
    throw SnapshotError("The snapshot '" + name + "' has format version " + std::to_string(version) +
                        "; this program reads version " + std::to_string(kSnapshotVersion) + ".");
  const std::size_t end = bytes.size() - 8;
  Reader sum(bytes, end, bytes.size(), name);
  if (sum.u64() != fnv1a(bytes.data() + header, end - header))
    throw SnapshotError("The snapshot '" + name + "' is damaged (its checksum does not match).");

  Reader r(bytes, header, end, name);
  pages::Pages p;
  p.reportName = r.str();
  p.caption = r.str();
  if (version >= 3) p.author = r.str();
  p.marginLeft = r.coord();
  p.marginTop = r.coord();
  p.marginRight = r.coord();
  p.marginBottom = r.coord();
  p.pages.resize(r.count(12));
  std::vector<std::shared_ptr<const pages::Picture>> pictureList;  // by number
  for (auto& page : p.pages) {
    page.widthTwips = r.coord();
    page.heightTwips = r.coord();
    std::uint32_t items = r.count(1);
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
          if (version >= 2) {
            t.borderWidthTwips = r.i32();
            if (t.borderWidthTwips < 1) r.damaged();
          }
          std::uint8_t align = r.u8();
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
          if (version < 3) r.damaged();
          pages::ImageItem image;
          image.rect = r.rect();
          image.drawn = r.rect();
          const std::uint32_t id = r.u32();
          if (id == pictureList.size()) {
            // Decoded by the one decoder, not taken on trust from the file.
            try {
              pictureList.push_back(pictures::decodePicture(r.str()));
            } catch (const pictures::PictureError& e) {
              throw SnapshotError("The snapshot '" + name + "' is damaged (a picture " + e.what() + ").");
            }
          } else if (id > pictureList.size()) {
            r.damaged();
          }
          image.picture = pictureList[id];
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
      page.outline.resize(r.count(12));
      for (auto& e : page.outline) {
        e.level = r.i32();
        if (e.level < 0) r.damaged();
        e.title = r.str();
        e.y = r.coord();
      }
    }
  }
  p.bands.resize(r.count(13));
  for (auto& band : p.bands) {
    std::uint8_t section = r.u8();
    if (section > static_cast<std::uint8_t>(pages::SectionKind::ReportFooter)) r.damaged();
    band.section = static_cast<pages::SectionKind>(section);
    band.groupLevel = r.i32();
    band.page = r.i32();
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
  }
  if (!r.done()) r.damaged();
  return p;
}

void writeSnapshot(const pages::Pages& report, const std::string& path) {
  exporting::TextOutput out(path);
  out.write(encodeSnapshot(report));
  out.commit();
}

pages::Pages readSnapshot(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Cannot open the snapshot '" + path + "': " + std::strerror(errno) + ".");
  std::ostringstream buf;
  buf << in.rdbuf();
  return decodeSnapshot(buf.str(), path);
}

}  // namespace quorlin::render
