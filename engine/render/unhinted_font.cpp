#include "engine/render/unhinted_font.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

// Written here rather than taken from a library: HarfBuzz's subsetter (in
// Debian 12's libharfbuzz-subset, with its no-hinting and keep-glyph-ids
// flags) makes an equivalent font, but cairo then took 1.3-2.5 ms longer to
// write each one-page document from it, measured side by side, since it
// rewrites every table; dropping the hinting tables and cutting the
// instructions from glyph records keeps the rest byte for byte.
namespace quorlin::render {
namespace {

std::uint16_t u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(b[at]) << 8) | static_cast<unsigned char>(b[at + 1]));
}
std::uint32_t u32(std::string_view b, std::size_t at) {
  return (static_cast<std::uint32_t>(u16(b, at)) << 16) | u16(b, at + 2);
}
void put16(std::string& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<char>((v >> 8) & 0xFF);
  b[at + 1] = static_cast<char>(v & 0xFF);
}
void put32(std::string& b, std::size_t at, std::uint32_t v) {
  put16(b, at, v >> 16);
  put16(b, at + 2, v & 0xFFFF);
}
void append32(std::string& b, std::uint32_t v) {
  b.append(4, '\0');
  put32(b, b.size() - 4, v);
}

std::uint32_t checksum(std::string_view table) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < table.size(); i += 4) {
    std::uint32_t word = 0;
    for (std::size_t k = 0; k < 4; ++k)
      word = (word << 8) | (i + k < table.size() ? static_cast<unsigned char>(table[i + k]) : 0u);
    sum += word;
  }
  return sum;
}

constexpr std::uint32_t tag(const char (&t)[5]) {
  return (static_cast<std::uint32_t>(t[0]) << 24) | (static_cast<std::uint32_t>(t[1]) << 16) |
         (static_cast<std::uint32_t>(t[2]) << 8) | static_cast<std::uint32_t>(t[3]);
}

// Tables only a hinting rasterizer reads (and the signature, which no longer
// matches once the file changes).
bool isHinting(std::uint32_t t) {
  return t == tag("fpgm") || t == tag("prep") || t == tag("cvt ") || t == tag("hdmx") || t == tag("LTSH") ||
         t == tag("VDMX") || t == tag("DSIG");
}

// One glyph record without its instructions; nullopt when damaged.
std::optional<std::string> unhintedGlyph(std::string_view g) {
  if (g.empty()) return std::string();
  if (g.size() < 10) return std::nullopt;
  const auto contours = static_cast<std::int16_t>(u16(g, 0));
  std::string out;
  if (contours >= 0) {
    const std::size_t lengthAt = 10 + 2 * static_cast<std::size_t>(contours);
    if (lengthAt + 2 > g.size()) return std::nullopt;
    const std::size_t instructions = u16(g, lengthAt);
    if (lengthAt + 2 + instructions > g.size()) return std::nullopt;
    out.reserve(g.size() - instructions);
    out.append(g.substr(0, lengthAt));
    out.append(2, '\0');
    out.append(g.substr(lengthAt + 2 + instructions));
    return out;
  }
  // A composite: its components, each without the flag that says
  // instructions follow the last one, and nothing after them.
  out.assign(g);
  std::size_t at = 10;
  for (;;) {
    if (at + 4 > g.size()) return std::nullopt;
    const std::uint16_t flags = u16(g, at);
    put16(out, at, flags & ~0x0100u);  // WE_HAVE_INSTRUCTIONS
    at += 4 + ((flags & 0x0001) ? 4 : 2);  // flags, glyph id, arguments (words or bytes)
    if (flags & 0x0008) at += 2;           // one scale
    else if (flags & 0x0040) at += 4;      // x and y scales
    else if (flags & 0x0080) at += 8;      // a 2x2 matrix
    if (!(flags & 0x0020)) break;          // MORE_COMPONENTS
  }
  if (at > g.size()) return std::nullopt;
  out.resize(at);
  return out;
}

}  // namespace

std::optional<std::string> unhintedTrueType(std::string_view font) {
  if (font.size() < 12) return std::nullopt;
  const std::uint32_t version = u32(font, 0);
  if (version != 0x00010000 && version != tag("true")) return std::nullopt;
  const std::size_t count = u16(font, 4);
  if (12 + 16 * count > font.size()) return std::nullopt;
  std::map<std::uint32_t, std::string_view> tables;  // by tag, as the directory must be sorted
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t rec = 12 + 16 * i;
    const std::uint32_t offset = u32(font, rec + 8), length = u32(font, rec + 12);
    if (offset > font.size() || length > font.size() - offset) return std::nullopt;
    tables[u32(font, rec)] = font.substr(offset, length);
  }
  const auto head = tables.find(tag("head")), loca = tables.find(tag("loca")), glyf = tables.find(tag("glyf")),
             maxp = tables.find(tag("maxp"));
  if (head == tables.end() || loca == tables.end() || glyf == tables.end() || maxp == tables.end() ||
      head->second.size() < 54 || maxp->second.size() < 6)
    return std::nullopt;
  const bool longOffsets = u16(head->second, 50) != 0;
  const std::size_t glyphs = u16(maxp->second, 4);
  if (loca->second.size() < (glyphs + 1) * (longOffsets ? 4 : 2)) return std::nullopt;
  auto offsetOf = [&](std::size_t i) -> std::size_t {
    return longOffsets ? u32(loca->second, 4 * i) : 2u * u16(loca->second, 2 * i);
  };

  std::string newGlyf, newLoca;
  newGlyf.reserve(glyf->second.size());
  newLoca.reserve(4 * (glyphs + 1));
  for (std::size_t i = 0; i < glyphs; ++i) {
    const std::size_t from = offsetOf(i), to = offsetOf(i + 1);
    if (from > to || to > glyf->second.size()) return std::nullopt;
    std::optional<std::string> g = unhintedGlyph(glyf->second.substr(from, to - from));
    if (!g) return std::nullopt;
    append32(newLoca, static_cast<std::uint32_t>(newGlyf.size()));
    newGlyf += *g;
    newGlyf.append((4 - newGlyf.size() % 4) % 4, '\0');
  }
  append32(newLoca, static_cast<std::uint32_t>(newGlyf.size()));
  std::string newHead(head->second);
  put16(newHead, 50, 1);   // indexToLocFormat: long offsets
  put32(newHead, 8, 0);    // checksumAdjustment, set below

  std::map<std::uint32_t, std::string_view> kept;
  for (const auto& [t, bytes] : tables)
    if (!isHinting(t)) kept[t] = bytes;
  kept[tag("glyf")] = newGlyf;
  kept[tag("loca")] = newLoca;
  kept[tag("head")] = newHead;

  const std::size_t n = kept.size();
  std::size_t power = 1, log2 = 0;
  while (power * 2 <= n) power *= 2, ++log2;
  std::string out(12 + 16 * n, '\0');
  put32(out, 0, version);
  put16(out, 4, static_cast<std::uint32_t>(n));
  put16(out, 6, static_cast<std::uint32_t>(power * 16));
  put16(out, 8, static_cast<std::uint32_t>(log2));
  put16(out, 10, static_cast<std::uint32_t>(n * 16 - power * 16));
  std::size_t rec = 12, headAt = 0;
  for (const auto& [t, bytes] : kept) {
    if (t == tag("head")) headAt = out.size();
    put32(out, rec, t);
    put32(out, rec + 4, checksum(bytes));
    put32(out, rec + 8, static_cast<std::uint32_t>(out.size()));
    put32(out, rec + 12, static_cast<std::uint32_t>(bytes.size()));
    out += bytes;
    out.append((4 - out.size() % 4) % 4, '\0');
    rec += 16;
  }
  put32(out, headAt + 8, 0xB1B0AFBAu - checksum(out));
  return out;
}

}  // namespace quorlin::render
