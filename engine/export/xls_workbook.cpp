#include "engine/export/xls_workbook.h"

#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-outfile.h>
#include <gsf/gsf-output-stdio.h>
#include <gsf/gsf-utils.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "engine/export/output_file.h"
#include "engine/pagestore/page_store.h"
#include "engine/export/text_encoding.h"
#include "engine/report/format.h"
#include "engine/report/value.h"

namespace quorlin::exporting {
namespace {

// Record types of [MS-XLS].
enum : std::uint16_t {
  kBof = 0x0809, kEof = 0x000A, kCodepage = 0x0042, kWindow1 = 0x003D, kFont = 0x0031,
  kFormat = 0x041E, kXf = 0x00E0, kStyle = 0x0293, kBoundSheet = 0x0085, kSst = 0x00FC,
  kExtSst = 0x00FF, kContinue = 0x003C, kDimensions = 0x0200, kWindow2 = 0x023E,
  kNumber = 0x0203, kLabelSst = 0x00FD, kBoolErr = 0x0205, kColInfo = 0x007D, kHLink = 0x01B8,
};
constexpr std::size_t kMaxRecordData = 8224;
constexpr std::size_t kMinStreamSize = 4096;  // smaller streams land in the mini stream
constexpr std::uint16_t kFirstCustomFormat = 164;
// A column width counts 1/256 of the default font's digit, which is 7 pixels
// of 15 twips for 10 pt Arial at 96 dpi.
constexpr double kTwipsPerDigit = 105.0;

// Little-endian byte buffer.
struct Bytes {
  std::string data;
  void u8(unsigned v) { data.push_back(static_cast<char>(v & 0xFF)); }
  // Higher bits are dropped without notice, so callers must keep counts and indexes within 16
  // bits; 0x1234 is stored as 34 12.
  void u16(unsigned v) { u8(v); u8(v >> 8); }
  void u32(std::uint32_t v) { u16(v & 0xFFFF); u16(v >> 16); }
  void f64(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    u32(static_cast<std::uint32_t>(bits));
    u32(static_cast<std::uint32_t>(bits >> 32));
  }
  void raw(std::string_view s) { data.append(s); }
  std::size_t size() const { return data.size(); }
  void patch32(std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) data[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  // Appends a whole record whose data is short enough for one record.
  void record(std::uint16_t type, const Bytes& body) {
    u16(type);
    u16(static_cast<unsigned>(body.size()));
    raw(body.data);
  }
};

// Decides between one and two bytes per character for a whole string: é (U+00E9) fits in one,
// while a single € (U+20AC) makes all its characters take two.
bool fitsLatin1(const std::u16string& s) {
  return std::all_of(s.begin(), s.end(), [](char16_t c) { return c < 0x100; });
}

void putChars(Bytes& b, const std::u16string& s, bool wide) {
  for (char16_t c : s) {
    if (wide) b.u16(c);
    else b.u8(c);
  }
}

// XLUnicodeString (16-bit count) or ShortXLUnicodeString (8-bit count).
void putString(Bytes& b, const std::u16string& s, bool shortCount) {
  const bool wide = !fitsLatin1(s);
  if (shortCount) b.u8(static_cast<unsigned>(s.size()));
  else b.u16(static_cast<unsigned>(s.size()));
  b.u8(wide ? 1 : 0);
  putChars(b, s, wide);
}

// kind is 0x0005 for the workbook globals and 0x0010 for a worksheet.
Bytes bof(std::uint16_t kind) {
  Bytes b;
  b.u16(0x0600);
  b.u16(kind);
  b.u16(0x0DBB);  // build
  b.u16(0x07CC);  // year
  b.u32(0x00000000);
  b.u32(0x00000006);
  return b;
}

Bytes font(bool bold) {
  Bytes b;
  b.u16(200);     // 10 pt in twips
  b.u16(bold ? 1 : 0);  // the old bold bit, which early readers still look at
  b.u16(0x7FFF);  // automatic colour
  b.u16(bold ? 700 : 400);
  b.u16(0);  // no super/subscript
  b.u8(0);   // no underline
  b.u8(2);   // swiss family
  b.u8(0);   // ANSI charset
  b.u8(0);
  putString(b, u"Arial", true);
  return b;
}

// The HLINK record of [MS-XLS] 2.4.140 for one cell: a Hyperlink Object of
// [MS-OSHARED] 2.3.7.1 holding an absolute URL moniker, no display name
// (readers show the cell's own text).
Bytes hlink(std::uint32_t row, std::size_t col, std::string_view address) {
  static constexpr unsigned char kStdLink[16] = {0xD0, 0xC9, 0xEA, 0x79, 0xF9, 0xBA, 0xCE, 0x11,
                                                 0x8C, 0x82, 0x00, 0xAA, 0x00, 0x4B, 0xA9, 0x0B};
  static constexpr unsigned char kUrlMoniker[16] = {0xE0, 0xC9, 0xEA, 0x79, 0xF9, 0xBA, 0xCE, 0x11,
                                                    0x8C, 0x82, 0x00, 0xAA, 0x00, 0x4B, 0xA9, 0x0B};
  Bytes b;
  b.u16(row);
  b.u16(row);
  b.u16(static_cast<unsigned>(col));
  b.u16(static_cast<unsigned>(col));
  b.raw(std::string_view(reinterpret_cast<const char*>(kStdLink), sizeof kStdLink));
  b.u32(2);             // stream version
  b.u32(0x01 | 0x02);   // has a moniker, absolute
  b.raw(std::string_view(reinterpret_cast<const char*>(kUrlMoniker), sizeof kUrlMoniker));
  // Ten characters give 2 * 11 = 22 bytes. Widening each byte to a UTF-16 unit is right for ASCII
  // addresses.
  b.u32(static_cast<std::uint32_t>(2 * (address.size() + 1)));  // the URL's bytes with its terminating null
  for (char c : address) b.u16(static_cast<unsigned char>(c));
  b.u16(0);
  return b;
}

Bytes xf(std::uint16_t fontIndex, std::uint16_t formatIndex, bool styleXf, unsigned usedAttributes) {
  Bytes b;
  b.u16(fontIndex);
  b.u16(formatIndex);
  b.u16(styleXf ? 0xFFF5 : 0x0001);  // locked; style XFs have no parent, cells the Normal style
  b.u8(0x20);                       // general alignment, bottom
  b.u8(0);
  b.u8(0);
  b.u8(usedAttributes);
  b.u32(0);
  b.u32(0);
  b.u16(0x20C0);  // pattern colours: automatic
  return b;
}

struct GObjectUnref {
  void operator()(void* p) const { if (p) g_object_unref(p); }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

// Takes over err and frees it after copying its message; with a null err the fallback text is
// used.
std::runtime_error gsfError(const std::string& path, GError* err, const char* fallback) {
  std::string msg = "Cannot write the workbook '" + path + "': " + (err ? err->message : fallback);
  if (err) g_error_free(err);
  return std::runtime_error(msg);
}

// Where the cell records wait: an unnamed file in $TMPDIR (else /tmp),
// named after this for messages.
std::string spoolPath() { return pagestore::temporaryFolder() + "/quorlin-workbook"; }

}  // namespace

struct XlsWorkbook::Sheet {
  std::string name;
  std::uint64_t cellBytes = 0;  // its cell records in cells_, after those of the sheets before it
  Bytes links;  // HLINK records, which follow WINDOW2
  std::uint32_t rows = 0;  // next free row
  std::uint16_t firstColumn = 0xFFFF, columnsEnd = 0;
};

// The order matters: these become formats 0 to 2, which numberStyle maps to kDate, kDateTime and
// kTime.
XlsWorkbook::XlsWorkbook(std::string_view sheetName) : baseName_(validSheetName(sheetName)) {
  numberStyle("yyyy-mm-dd");
  numberStyle("yyyy-mm-dd hh:mm:ss");
  numberStyle("hh:mm:ss");
}

XlsWorkbook::~XlsWorkbook() = default;

// Returns the XF index that save will give the format, so the two must agree on the order: format
// 2 is XF 18, and format 3 is XF 20 because the heading's 19 comes between.
int XlsWorkbook::numberStyle(std::string_view format) {
  // XFs 16-18 use the first three formats, 19 is the heading, 20 on the rest.
  auto styleOf = [](std::size_t i) { return static_cast<int>(i < 3 ? kDate + i : kHeading + 1 + (i - 3)); };
  std::u16string text = utf8ToUtf16(format);
  // Cut before the search, so formats alike in their first 255 units share one style.
  if (text.size() > 255) text.resize(255);
  for (std::size_t i = 0; i < formats_.size(); ++i) {
    if (formats_[i].text == text) return styleOf(i);
  }
  if (formats_.size() >= 4000) return kGeneral;  // Excel's limit on XFs is near
  formats_.push_back({static_cast<std::uint16_t>(kFirstCustomFormat + formats_.size()), text});
  return styleOf(formats_.size() - 1);
}

void XlsWorkbook::setHeading(const std::vector<XlsCell>& cells) {
  if (cells.size() > static_cast<std::size_t>(kColumnsPerSheet))
    throw std::invalid_argument("An Excel 97-2003 worksheet holds at most 256 columns; this one would need " +
                                std::to_string(cells.size()) + ".");
  heading_ = cells;
}

void XlsWorkbook::setColumnWidth(int column, int twips) {
  if (column < 0 || column >= kColumnsPerSheet)
    throw std::invalid_argument("An Excel 97-2003 worksheet has no column " + std::to_string(column) + ".");
  // Columns skipped by the growth get width 0, which save takes as no width set; a negative width
  // ends up the same.
  if (columnTwips_.size() <= static_cast<std::size_t>(column)) columnTwips_.resize(static_cast<std::size_t>(column) + 1);
  columnTwips_[static_cast<std::size_t>(column)] = std::max(0, twips);
}

// The sheet is added before its heading is written, because putRow writes to the last sheet.
// Heading rows use up rows of the grid but are not counted in dataRows_.
void XlsWorkbook::startSheet() {
  auto sheet = std::make_unique<Sheet>();
  sheet->name = sheets_.empty() ? baseName_
                                : validSheetName(baseName_, " (" + std::to_string(sheets_.size() + 1) + ")");
  sheets_.push_back(std::move(sheet));
  if (!heading_.empty()) putRow(heading_);
}

void XlsWorkbook::addRow(const std::vector<XlsCell>& cells) {
  if (cells.size() > static_cast<std::size_t>(kColumnsPerSheet))
    throw std::invalid_argument("An Excel 97-2003 worksheet holds at most 256 columns; this one would need " +
                                std::to_string(cells.size()) + ".");
  if (sheets_.empty() || sheets_.back()->rows >= static_cast<std::uint32_t>(kRowsPerSheet)) startSheet();
  putRow(cells);
  ++dataRows_;
}

// Returns the text's index in the shared string table, adding it on first use. The key is laid out
// as the table stores a string (16-bit count, flags byte, characters), so save copies its bytes.
// sstStrings_ points at the map's own keys in order of first use, so entries must not be removed
// from sstIndex_. sstRefs_ counts repeats too, as the table's header holds both totals.
std::uint32_t XlsWorkbook::internString(std::string_view utf8) {
  const std::u16string s = utf8ToUtf16(utf8);
  const bool wide = !fitsLatin1(s);
  Bytes key;
  key.u16(static_cast<unsigned>(s.size()));
  key.u8(wide ? 1 : 0);
  putChars(key, s, wide);
  ++sstRefs_;
  auto [it, added] = sstIndex_.try_emplace(std::move(key.data), static_cast<std::uint32_t>(sstStrings_.size()));
  if (added) sstStrings_.push_back(&it->first);
  return it->second;
}

void XlsWorkbook::putRow(const std::vector<XlsCell>& cells) {
  Sheet& sheet = *sheets_.back();
  const std::uint32_t row = sheet.rows++;
  Bytes out;
  for (std::size_t col = 0; col < cells.size(); ++col) {
    const XlsCell& cell = cells[col];
    const CellContent content = cellContent(cell);
    auto head = [&](std::uint16_t type, unsigned length, int style) {
      out.u16(type);
      out.u16(length);
      out.u16(row);
      out.u16(static_cast<unsigned>(col));
      out.u16(static_cast<unsigned>(style));
      sheet.firstColumn = std::min<std::uint16_t>(sheet.firstColumn, static_cast<std::uint16_t>(col));
      sheet.columnsEnd = std::max<std::uint16_t>(sheet.columnsEnd, static_cast<std::uint16_t>(col + 1));
    };
    switch (content.kind) {
      case CellContent::Kind::Blank: break;
      case CellContent::Kind::Number:
        head(kNumber, 14, content.style);
        out.f64(content.number);
        break;
      case CellContent::Kind::Text:
        head(kLabelSst, 10, content.style);
        out.u32(internString(content.text));
        break;
      case CellContent::Kind::Boolean:
        head(kBoolErr, 8, content.style);
        out.u8(content.truth ? 1 : 0);
        out.u8(0);
        break;
      case CellContent::Kind::NumberError:
        head(kBoolErr, 8, content.style);
        out.u8(0x24);  // #NUM!
        out.u8(1);
        break;
    }
    if (!content.link.empty()) sheet.links.record(kHLink, hlink(row, col, content.link));
  }
  // The cell records wait on disk: the globals, which come first in the
  // file, are known only once every row is in.
  if (!cells_) cells_ = std::make_unique<pagestore::Spool>(spoolPath());
  cells_->write(out.data);
  sheet.cellBytes += out.size();
}

void XlsWorkbook::save(const std::string& path) {
  if (sheets_.empty()) startSheet();

  // Globals, in the order Excel expects.
  Bytes g;
  g.record(kBof, bof(0x0005));
  {
    Bytes b;
    b.u16(1200);  // UTF-16
    g.record(kCodepage, b);
  }
  {
    Bytes b;
    for (unsigned v : {0u, 0u, 0x4000u, 0x2000u, 0x0038u, 0u, 0u, 1u, 0x0258u}) b.u16(v);
    g.record(kWindow1, b);
  }
  // Fonts 0-3 regular; the fifth record is index 5 (there is no index 4), bold.
  for (int i = 0; i < 4; ++i) g.record(kFont, font(false));
  g.record(kFont, font(true));
  for (const Format& f : formats_) {
    Bytes b;
    b.u16(f.index);
    putString(b, f.text, false);
    g.record(kFormat, b);
  }
  for (int i = 0; i < 15; ++i) g.record(kXf, xf(0, 0, true, i == 0 ? 0x00 : 0xF4));
  g.record(kXf, xf(0, 0, false, 0x00));  // 15: default cell
  for (std::size_t i = 0; i < formats_.size(); ++i) {
    g.record(kXf, xf(0, formats_[i].index, false, 0x04));  // 16-18: date, date-time, time
    if (i == 2) g.record(kXf, xf(5, 0, false, 0x08));       // 19: heading
  }
  {
    Bytes b;
    b.u16(0x8000);  // built-in style on XF 0
    b.u8(0);        // Normal
    b.u8(0xFF);
    g.record(kStyle, b);
  }
  std::vector<std::size_t> sheetOffsetAt;
  for (const auto& sheet : sheets_) {
    Bytes b;
    b.u32(0);  // patched below
    b.u8(0);   // visible
    b.u8(0);   // worksheet
    putString(b, utf8ToUtf16(sheet->name), true);
    sheetOffsetAt.push_back(g.size() + 4);
    g.record(kBoundSheet, b);
  }

  // Shared strings, split into CONTINUE records; a string's header and first
  // character stay together, and a continued string repeats its flags byte.
  const std::uint32_t unique = static_cast<std::uint32_t>(sstStrings_.size());
  const std::uint32_t perBucket = std::max<std::uint32_t>(8, (unique + 127) / 128);
  struct Bucket { std::uint32_t streamPos; std::uint16_t recordOffset; };
  std::vector<Bucket> buckets;
  {
    Bytes rec;
    bool first = true;
    rec.u32(sstRefs_);
    rec.u32(unique);
    auto flush = [&] {
      g.u16(first ? kSst : kContinue);
      g.u16(static_cast<unsigned>(rec.size()));
      g.raw(rec.data);
      rec.data.clear();
      first = false;
    };
    for (std::uint32_t i = 0; i < unique; ++i) {
      const std::string& s = *sstStrings_[i];
      const std::size_t charSize = (static_cast<unsigned char>(s[2]) & 1) ? 2 : 1;
      const std::size_t chars = (s.size() - 3) / charSize;
      if (rec.size() + 3 + (chars ? charSize : 0) > kMaxRecordData) flush();
      if (i % perBucket == 0) {
        buckets.push_back({static_cast<std::uint32_t>(g.size() + 4 + rec.size()),
                           static_cast<std::uint16_t>(4 + rec.size())});
      }
      rec.raw(std::string_view(s).substr(0, 3));
      std::size_t done = 0;
      while (done < chars) {
        std::size_t n = std::min(chars - done, (kMaxRecordData - rec.size()) / charSize);
        if (n == 0) {
          flush();
          rec.u8(charSize == 2 ? 1 : 0);
          continue;
        }
        rec.raw(std::string_view(s).substr(3 + done * charSize, n * charSize));
        done += n;
      }
    }
    flush();
  }
  {
    Bytes b;
    b.u16(perBucket);
    for (const Bucket& k : buckets) {
      b.u32(k.streamPos);
      b.u16(k.recordOffset);
      b.u16(0);
    }
    g.record(kExtSst, b);
  }
  g.record(kEof, Bytes{});

  // Each sheet: BOF, COLINFO, DIMENSIONS, cells, WINDOW2, HLINK, EOF.
  auto sheetHead = [this](const Sheet& s) {
    Bytes h;
    h.record(kBof, bof(0x0010));
    for (std::size_t col = 0; col < columnTwips_.size(); ++col) {
      if (columnTwips_[col] <= 0) continue;
      Bytes c;
      c.u16(static_cast<unsigned>(col));
      c.u16(static_cast<unsigned>(col));
      c.u16(static_cast<unsigned>(std::clamp(std::lround(columnTwips_[col] / kTwipsPerDigit * 256), 256L, 65280L)));
      c.u16(kGeneral);
      c.u16(0);  // visible, not collapsed
      c.u16(0);
      h.record(kColInfo, c);
    }
    Bytes d;
    const bool empty = s.columnsEnd == 0;
    d.u32(0);
    d.u32(empty ? 0 : s.rows);
    d.u16(empty ? 0 : s.firstColumn);
    d.u16(s.columnsEnd);
    d.u16(0);
    h.record(kDimensions, d);
    return h;
  };
  auto sheetTail = [](const Sheet& s, bool selected) {
    Bytes t, w;
    w.u16(selected ? 0x06B6 : 0x00B6);
    w.u16(0);
    w.u16(0);
    w.u16(0x40);
    w.u16(0);
    w.u16(0);
    w.u16(0);
    w.u32(0);
    t.record(kWindow2, w);
    t.raw(s.links.data);
    t.record(kEof, Bytes{});
    return t;
  };
  std::size_t offset = g.size();
  for (std::size_t i = 0; i < sheets_.size(); ++i) {
    if (offset > 0xFFFFFFFFu) throw std::runtime_error("The workbook is too large for the Excel 97-2003 format.");
    g.patch32(sheetOffsetAt[i], static_cast<std::uint32_t>(offset));
    offset += sheetHead(*sheets_[i]).size() + sheets_[i]->cellBytes + sheetTail(*sheets_[i], i == 0).size();
  }

  static std::once_flag gsfReady;
  std::call_once(gsfReady, [] { gsf_init(); });
  PendingFile file(path);
  GError* err = nullptr;
  GPtr<GsfOutput> sink(gsf_output_stdio_new(file.tempPath().c_str(), &err));
  if (!sink) throw gsfError(path, err, "cannot create the file");
  GPtr<GsfOutfile> ole;
  GPtr<GsfOutput> stream;
  // libgsf writes into a temporary file of its own beside ours and renames
  // it at the close. A save that fails part-way (the output limit, a write
  // refused) closes everything with an error on the file, so that libgsf
  // removes its temporary file rather than leave it in the report folder.
  struct Abandon {
    GPtr<GsfOutput>& sink;
    GPtr<GsfOutfile>& ole;
    GPtr<GsfOutput>& stream;
    bool armed = true;
    ~Abandon() {
      if (!armed) return;
      gsf_output_set_error(sink.get(), 0, "the workbook was abandoned");
      if (stream && !gsf_output_is_closed(stream.get())) gsf_output_close(stream.get());
      if (ole && !gsf_output_is_closed(GSF_OUTPUT(ole.get()))) gsf_output_close(GSF_OUTPUT(ole.get()));
      if (!gsf_output_is_closed(sink.get())) gsf_output_close(sink.get());
    }
  } abandon{sink, ole, stream};
  ole.reset(gsf_outfile_msole_new(sink.get()));
  if (!ole) throw gsfError(path, nullptr, "cannot start the compound file");
  stream.reset(gsf_outfile_new_child(ole.get(), "Workbook", FALSE));
  if (!stream) throw gsfError(path, nullptr, "cannot add the Workbook stream");
  std::size_t written = 0;
  auto put = [&](const std::string& bytes) {
    if (bytes.empty()) return;
    file.meter().add(bytes.size());
    if (!gsf_output_write(stream.get(), bytes.size(), reinterpret_cast<const guint8*>(bytes.data())))
      throw gsfError(path, nullptr, "write failed");
    written += bytes.size();
  };
  put(g.data);
  g.data = std::string();
  if (cells_) cells_->rewind();
  std::string chunk;
  for (std::size_t i = 0; i < sheets_.size(); ++i) {
    put(sheetHead(*sheets_[i]).data);
    for (std::uint64_t left = sheets_[i]->cellBytes; left > 0;) {
      chunk.resize(static_cast<std::size_t>(std::min<std::uint64_t>(left, 1 << 20)));
      if (cells_->read(chunk.data(), chunk.size()) != chunk.size())
        throw std::runtime_error("Cannot write the workbook '" + path + "': its cells could not be read back.");
      put(chunk);
      left -= chunk.size();
    }
    put(sheetTail(*sheets_[i], i == 0).data);
  }
  cells_.reset();
  if (written < kMinStreamSize) put(std::string(kMinStreamSize - written, '\0'));
  abandon.armed = false;
  bool closed = gsf_output_close(stream.get());
  closed = gsf_output_close(GSF_OUTPUT(ole.get())) && closed;
  if (!gsf_output_is_closed(sink.get())) closed = gsf_output_close(sink.get()) && closed;
  if (!closed || gsf_output_error(sink.get())) {
    const GError* e = gsf_output_error(sink.get());
    throw std::runtime_error("Cannot write the workbook '" + path + "': " +
                             (e ? e->message : "the file could not be completed"));
  }
  stream.reset();
  ole.reset();
  sink.reset();
  file.commit();
}

}  // namespace quorlin::exporting
