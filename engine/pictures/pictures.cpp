/*
 * Recognises PNG, JPEG and SVG pictures, measures them in twips, and gives them out as pixels,
 * encoded bytes or cairo drawings. Bytes enter through decodePicture, directly or by way of
 * loadPictureFile, and leave as a pages::Picture that keeps the original bytes beside its
 * measurements. The output functions take such a Picture and decode or parse its bytes again on
 * each call, so no decoded pixels are held between calls. Bitmaps go through Qt and SVGs through
 * librsvg and cairo. Failures while loading are thrown as errors, while the output functions
 * report them by a null image, a null surface, an empty string or false.
 */
#include "engine/pictures/pictures.h"

#include <cairo.h>
#include <librsvg/rsvg.h>

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "engine/text/text.h"

namespace quorlin::pictures {
namespace {

namespace fs = std::filesystem;

constexpr int kTwipsPerInch = 1440;
constexpr double kSvgPixelsPerInch = 96.0;  // CSS pixels, as librsvg counts them

// unique_ptr calls its deleter only for a pointer that is not null, so neither this nor
// ErrorRelease tests for it.
struct HandleRelease {
  void operator()(RsvgHandle* h) const { g_object_unref(h); }
};
using HandlePtr = std::unique_ptr<RsvgHandle, HandleRelease>;

struct ErrorRelease {
  void operator()(GError* e) const { g_error_free(e); }
};

// The size is compared first, so memcmp never reads past the end of a short string.
bool startsWith(const std::string& s, std::string_view prefix) {
  return s.size() >= prefix.size() && std::memcmp(s.data(), prefix.data(), prefix.size()) == 0;
}

// Looks at the signature alone; whether the rest is sound shows only when decodePicture decodes
// it.
bool isPng(const std::string& b) { return startsWith(b, "\x89PNG\r\n\x1a\n"); }
bool isJpeg(const std::string& b) { return startsWith(b, "\xFF\xD8\xFF"); }

// An SVG is XML: after an optional byte order mark and blanks, a '<'.
bool looksLikeXml(const std::string& b) {
  std::size_t i = startsWith(b, "\xEF\xBB\xBF") ? 3 : 0;
  while (i < b.size() && std::strchr(" \t\r\n", b[i])) ++i;
  // True only leads to the attempt to read an SVG. Other XML passes here as well, and svgHandle
  // has the last word.
  return i < b.size() && b[i] == '<';
}

// Returns null when librsvg cannot parse the bytes, and then copies the reason into `why` if the
// caller gave one.
HandlePtr svgHandle(const std::string& bytes, std::string* why = nullptr) {
  GError* raw = nullptr;
  // No base file: the SVG may not reach any other file or address.
  HandlePtr h(rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(bytes.data()), bytes.size(), &raw));
  // Takes over the error at once, so it is freed on every way out.
  std::unique_ptr<GError, ErrorRelease> error(raw);
  if (!h && why) *why = error ? error->message : "unknown fault";
  // Must be set before a size is asked for, as lengths in physical units depend on it: a width of
  // 1in becomes 96 pixels, which twipsOf turns into 1440 twips.
  if (h) rsvg_handle_set_dpi(h.get(), kSvgPixelsPerInch);
  return h;
}

// An SVG's own size in CSS pixels: its width and height, else its viewBox.
bool svgSize(RsvgHandle* h, double& width, double& height) {
  // The recorded size counts only if both sides are above zero. Otherwise the viewBox serves, its
  // units taken as pixels. When this returns false, width and height hold nothing usable.
  if (rsvg_handle_get_intrinsic_size_in_pixels(h, &width, &height) && width > 0 && height > 0) return true;
  gboolean hasWidth = FALSE, hasHeight = FALSE, hasViewBox = FALSE;
  RsvgLength w, hh;
  RsvgRectangle viewBox;
  rsvg_handle_get_intrinsic_dimensions(h, &hasWidth, &w, &hasHeight, &hh, &hasViewBox, &viewBox);
  if (!hasViewBox || viewBox.width <= 0 || viewBox.height <= 0) return false;
  width = viewBox.width;
  height = viewBox.height;
  return true;
}

// 300 pixels at 96 per inch are 300 * 1440 / 96 = 4500 twips. The result is at least 1, so that
// placePicture can divide by it.
int twipsOf(double pixels, double perInch) {
  return std::max(1, static_cast<int>(std::lround(pixels * kTwipsPerInch / perInch)));
}

// The resolution a bitmap records for itself; 96 per inch when it records
// none or one no printer has.
double bitmapDpi(int dotsPerMeter) {
  // 11811 dots per metre give 299.9994 per inch and are used; 0 falls below 10 and gives 96.
  const double dpi = dotsPerMeter * 0.0254;
  return dpi >= 10 && dpi <= 4800 ? dpi : kSvgPixelsPerInch;
}

// Qt refuses to decode beyond a bound of its own (256 MB), as if the file
// were damaged; the pixel bounds are checked before decoding instead, so
// Qt's is raised to admit every picture within them, at the eight bytes a
// pixel of a 16-bit PNG. Qt keeps the bound for the whole process.
void admitPicturesWithinBounds() {
  // The initialiser of a local static runs once, even if several threads arrive together. The
  // shift by 20 turns bytes into megabytes, the unit Qt takes here.
  static const bool raised = [] {
    QImageReader::setAllocationLimit(static_cast<int>((kMaxPicturePixels * 8) >> 20));
    return true;
  }();
  (void)raised;
}

// `bytes` is wrapped without a copy and must stay alive while the reader works; the returned image
// has pixels of its own. A picture that cannot be decoded gives a null image.
QImage decodeBitmap(const std::string& bytes, const char* format) {
  admitPicturesWithinBounds();
  QByteArray data = QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()));
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer, format);
  reader.setAutoTransform(true);  // a photo turned by its EXIF tag shows upright
  QImage image = reader.read();
  return image;
}

// The size a bitmap file records, before any turn its EXIF tag asks for.
QSize bitmapFileSize(const std::string& bytes, const char* format) {
  QByteArray data = QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()));
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  // Asks for the size without reading the image, so the answer comes before memory for the pixels
  // is needed. It is an invalid QSize when the reader cannot tell.
  return QImageReader(&buffer, format).size();
}

// Draws the SVG into `drawn`, scaled on each axis apart: a picture
// stretched to its box fills it, as a bitmap does. librsvg would keep the
// proportions within a viewport, so the viewport is the SVG's own size.
bool renderInto(RsvgHandle* h, cairo_t* cr, const pages::Rect& drawn) {
  double ownWidth = 0, ownHeight = 0;
  if (!svgSize(h, ownWidth, ownHeight)) return false;
  // The caller's transformation is put back by cairo_restore, whether or not the rendering
  // succeeds. An SVG of 100 x 50 drawn into 3000 x 3000 is scaled by 30 across and by 60 down.
  cairo_save(cr);
  cairo_translate(cr, drawn.x, drawn.y);
  cairo_scale(cr, drawn.width / ownWidth, drawn.height / ownHeight);
  const RsvgRectangle viewport{0, 0, ownWidth, ownHeight};
  const bool ok = rsvg_handle_render_document(h, cr, &viewport, nullptr);
  cairo_restore(cr);
  return ok;
}

// Gives a null image when the bytes do not parse, a side is not positive or the rendering fails,
// so callers need only test isNull.
QImage renderSvg(const std::string& bytes, int width, int height) {
  HandlePtr h = svgHandle(bytes);
  if (!h || width <= 0 || height <= 0) return {};
  // The cairo surface below draws straight into this image's memory, so the image has to outlive
  // it. The fill matters because a new QImage has undefined pixels.
  QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  // cairo's ARGB32 is Qt's premultiplied ARGB32 on every byte order.
  SurfacePtr surface(cairo_image_surface_create_for_data(image.bits(), CAIRO_FORMAT_ARGB32, width, height,
                                                          static_cast<int>(image.bytesPerLine())));
  std::unique_ptr<cairo_t, void (*)(cairo_t*)> cr(cairo_create(surface.get()), cairo_destroy);
  const bool ok = renderInto(h.get(), cr.get(), {0, 0, width, height});
  // The context is released and the surface finished before the image is handed out, so that cairo
  // has no drawing pending and no longer touches the pixels.
  cr.reset();
  cairo_surface_finish(surface.get());
  return ok ? image : QImage();
}

}  // namespace

void SurfaceRelease::operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }

std::string megabytes(std::uint64_t bytes) {
  // 1,572,864 bytes give (15,728,640 + 524,288) >> 20 = 15 tenths, shown as "1.5 MB".
  const std::uint64_t tenths = (bytes * 10 + (1u << 19)) >> 20;  // rounded; digits, whatever the locale
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MB";
}

// The text starts with "is" and names no subject. Errors of decodePicture are worded the same way,
// so that a caller can put a file name or "a picture" in front.
std::optional<std::string> tooManyBytes(std::uint64_t bytes) {
  if (bytes <= kMaxPictureBytes) return std::nullopt;
  return "is " + megabytes(bytes) + " (" + std::to_string(bytes) + " bytes), larger than the " +
         std::to_string(kMaxPictureBytes >> 20) + " MB a picture may be";
}

// The signature at the start of the bytes, not a file name, decides the kind. A bitmap is decoded
// in full and an SVG parsed, so broken bytes throw here; the decoded pixels are then dropped and
// only the measurements and the original bytes are kept.
std::shared_ptr<const pages::Picture> decodePicture(std::string bytes) {
  if (auto why = tooManyBytes(bytes.size())) throw PictureTooLarge(*why);
  engine::ensureGuiApplication();
  auto picture = std::make_shared<pages::Picture>();
  if (isPng(bytes) || isJpeg(bytes)) {
    const bool png = isPng(bytes);
    const char* kind = png ? "PNG" : "JPEG";
    // The header's size, before decoding: a valid file may hold more pixels
    // than a request may hold.
    if (const QSize size = bitmapFileSize(bytes, png ? "png" : "jpeg"); size.isValid()) {
      const std::string pixels = std::to_string(size.width()) + " x " + std::to_string(size.height()) + " pixels";
      // Widened to 64 bits before multiplying: 100,000 x 100,000 would overflow an int.
      if (std::int64_t{size.width()} * size.height() > kMaxPicturePixels)
        throw PictureTooLarge("is a " + std::string(kind) + " picture of " + pixels + ", more than the " +
                              std::to_string(kMaxPicturePixels) + " pixels (" + std::to_string(kMaxPictureSquare) +
                              " x " + std::to_string(kMaxPictureSquare) + ") a picture may have");
      // Tested apart from the pixel count, as a long thin picture can have few pixels and still
      // too long a side.
      if (std::max(size.width(), size.height()) > kMaxPictureSide)
        throw PictureTooLarge("is a " + std::string(kind) + " picture of " + pixels + ", more than the " +
                              std::to_string(kMaxPictureSide) + " pixels a side a picture may have");
    }
    const QImage image = decodeBitmap(bytes, png ? "png" : "jpeg");
    if (image.isNull()) throw PictureError("is a damaged " + std::string(kind) + " picture");
    picture->kind = png ? pages::PictureKind::Png : pages::PictureKind::Jpeg;
    // Taken from the decoded image, not the header: a photo turned by a quarter has its sides
    // swapped by now, and the layout needs them as shown.
    picture->pixelWidth = image.width();
    picture->pixelHeight = image.height();
    picture->widthTwips = twipsOf(image.width(), bitmapDpi(image.dotsPerMeterX()));
    picture->heightTwips = twipsOf(image.height(), bitmapDpi(image.dotsPerMeterY()));
  } else if (looksLikeXml(bytes)) {
    std::string why;
    HandlePtr h = svgHandle(bytes, &why);
    if (!h) throw PictureError("is not a PNG, JPEG or SVG picture (as SVG: " + why + ")");
    double w = 0, hh = 0;
    if (!svgSize(h.get(), w, hh)) throw PictureError("is an SVG picture without a size or a viewBox");
    picture->kind = pages::PictureKind::Svg;
    // A side that rounds to nothing still counts as one pixel: 0.3 gives 0 and is raised to 1.
    picture->pixelWidth = std::max(1, static_cast<int>(std::lround(w)));
    picture->pixelHeight = std::max(1, static_cast<int>(std::lround(hh)));
    picture->widthTwips = twipsOf(w, kSvgPixelsPerInch);
    picture->heightTwips = twipsOf(hh, kSvgPixelsPerInch);
  } else {
    throw PictureError("is not a PNG, JPEG or SVG picture");
  }
  // Moved only now, as the branches above still read `bytes`.
  picture->bytes = std::move(bytes);
  return picture;
}

// Checks the path first, then the file, then its contents, so each error names the first thing
// wrong. `relative` is resolved against `folder`, and an empty `folder` means the current
// directory.
std::shared_ptr<const pages::Picture> loadPictureFile(const std::string& folder, const std::string& relative) {
  const std::string named = "'" + relative + "'";
  if (relative.empty()) throw PictureError("is empty");
  const fs::path given(relative);
  if (given.is_absolute()) throw PictureError(named + " must be a path inside the database's folder, not an absolute one");
  std::error_code ec;
  // canonical fails if the folder does not exist and otherwise gives an absolute path without
  // links, the form the comparison below relies on.
  const fs::path root = fs::canonical(folder.empty() ? fs::path(".") : fs::path(folder), ec);
  if (ec) throw PictureError(named + " cannot be found: the database's folder cannot be read");
  // Resolved through every link, the file must still lie inside the folder.
  const fs::path full = fs::weakly_canonical(root / given, ec);
  if (ec) throw PictureError(named + " cannot be read (" + ec.message() + ")");
  // Compared part by part, not as text: with the root /data/db, the path /data/db2/a.png differs
  // at the second name and is refused, though its text begins like the root. The root itself is
  // refused too.
  const auto [rootEnd, fullAt] = std::mismatch(root.begin(), root.end(), full.begin(), full.end());
  if (rootEnd != root.end() || full == root) throw PictureError(named + " leads out of the database's folder");
  // weakly_canonical accepts a path whose last parts are missing, so existence has to be asked for
  // separately.
  if (!fs::exists(full, ec)) throw PictureError(named + " does not exist");
  // Refuses folders, and also devices and pipes, whose reading might not end.
  if (!fs::is_regular_file(full, ec)) throw PictureError(named + " is not a file");
  const std::uintmax_t size = fs::file_size(full, ec);
  if (ec) throw PictureError(named + " cannot be read (" + ec.message() + ")");
  // Asked before reading, so a file over the limit is never loaded into memory.
  if (auto why = tooManyBytes(size)) throw PictureTooLarge(named + " " + *why);
  std::ifstream in(full, std::ios::binary);
  if (!in) throw PictureError(named + " cannot be read (" + std::strerror(errno) + ")");
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw PictureError(named + " cannot be read");
  // Both kinds of error are thrown again as the type they were, now with the file's name in front,
  // so a caller can still tell a picture that is too large from one that is broken.
  try {
    return decodePicture(std::move(bytes));
  } catch (const PictureTooLarge& e) {
    throw PictureTooLarge(named + " " + e.what());
  } catch (const PictureError& e) {
    throw PictureError(named + " " + e.what());
  }
}

// "/data/orders.db" gives "/data", and a bare "orders.db" gives ".".
std::string databaseFolder(const std::string& databasePath) {
  const fs::path parent = fs::path(databasePath).parent_path();
  return parent.empty() ? std::string(".") : parent.string();
}

std::optional<std::string> fromBase64(const std::string& text) {
  QByteArray compact;
  compact.reserve(static_cast<qsizetype>(text.size()));
  for (char c : text)
    if (!std::strchr(" \t\r\n", c)) compact.push_back(c);
  // This option refuses any character outside the Base64 alphabet, line breaks included, which is
  // why the blanks were taken out first.
  auto result = QByteArray::fromBase64Encoding(compact, QByteArray::AbortOnBase64DecodingErrors);
  if (!result) return std::nullopt;
  return result.decoded.toStdString();
}

std::string toBase64(const std::string& bytes) {
  return QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size())).toBase64().toStdString();
}

// Clip keeps the picture's own size at the box's top left corner, so the result may reach beyond
// the box, and cutting it off is left to the caller. Zoom fits the whole picture into the box and
// centres it.
pages::Rect placePicture(const pages::Rect& box, SizeMode mode, const pages::Picture& picture) {
  switch (mode) {
    case SizeMode::Stretch: return box;
    case SizeMode::Clip: return {box.x, box.y, picture.widthTwips, picture.heightTwips};
    case SizeMode::Zoom: break;
  }
  // The smaller of the two ratios fits both sides. A picture of 4000 x 1000 in a box of 2000 x
  // 1000 has the ratios 0.5 and 1, becomes 2000 x 500 and moves down by 250.
  const double scale = std::min(static_cast<double>(box.width) / picture.widthTwips,
                                static_cast<double>(box.height) / picture.heightTwips);
  const int w = static_cast<int>(std::lround(picture.widthTwips * scale));
  const int h = static_cast<int>(std::lround(picture.heightTwips * scale));
  return {box.x + (box.width - w) / 2, box.y + (box.height - h) / 2, w, h};
}

// The size asked for applies to an SVG alone; a bitmap comes back with its own pixels. An SVG
// without a positive size is rendered at the one decodePicture recorded.
QImage pictureImage(const pages::Picture& picture, int width, int height) {
  switch (picture.kind) {
    case pages::PictureKind::Png: return decodeBitmap(picture.bytes, "png");
    case pages::PictureKind::Jpeg: return decodeBitmap(picture.bytes, "jpeg");
    case pages::PictureKind::Svg: break;
  }
  if (width <= 0 || height <= 0) {
    width = picture.pixelWidth;
    height = picture.pixelHeight;
  }
  return renderSvg(picture.bytes, width, height);
}

namespace {

// An empty string stands for failure, be it a null image passed in or a failed save.
std::string pngBytes(const QImage& image) {
  if (image.isNull()) return {};
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  if (!image.save(&buffer, "PNG")) return {};
  return png.toStdString();
}

}  // namespace

// PNG and JPEG bytes are handed on unchanged, without decoding, and `jpeg` tells the two apart. An
// SVG is rendered at the given size and comes out as PNG.
std::string bitmapBytes(const pages::Picture& picture, int width, int height, bool& jpeg) {
  jpeg = picture.kind == pages::PictureKind::Jpeg;
  if (picture.kind != pages::PictureKind::Svg) return picture.bytes;
  return pngBytes(pictureImage(picture, width, height));
}

// Cuts out the part of the picture that shows and returns it as PNG, whatever its kind. `drawn` is
// where the whole picture lies and `shown` the visible part, both in the same twips. pixelWidth
// and pixelHeight are set only once the picture has been decoded and `drawn` found not to be
// empty.
std::string bitmapPartBytes(const pages::Picture& picture, int width, int height, const pages::Rect& drawn,
                            const pages::Rect& shown, int& pixelWidth, int& pixelHeight) {
  const bool svg = picture.kind == pages::PictureKind::Svg;
  const QImage image = pictureImage(picture, svg ? width : 0, svg ? height : 0);
  if (image.isNull() || drawn.width <= 0 || drawn.height <= 0) return {};
  // The pixels the shown twips cover, rounded outwards so none that shows is lost.
  const double sx = image.width() / static_cast<double>(drawn.width);
  const double sy = image.height() / static_cast<double>(drawn.height);
  // With 100 pixels over 1000 twips from 0, showing 300 twips from 255 covers pixels 25.5 to 55.5,
  // so x0 is 25, x1 is 56 and 31 columns are copied. Holding x0 to the last column leaves room for
  // x0 + 1, so the part is at least one pixel wide and the bounds of the second clamp stay in
  // order.
  const int x0 = std::clamp(static_cast<int>(std::floor((shown.x - drawn.x) * sx)), 0, image.width() - 1);
  const int y0 = std::clamp(static_cast<int>(std::floor((shown.y - drawn.y) * sy)), 0, image.height() - 1);
  const int x1 = std::clamp(static_cast<int>(std::ceil((shown.x + shown.width - drawn.x) * sx)), x0 + 1, image.width());
  const int y1 =
      std::clamp(static_cast<int>(std::ceil((shown.y + shown.height - drawn.y) * sy)), y0 + 1, image.height());
  pixelWidth = x1 - x0;
  pixelHeight = y1 - y0;
  return pngBytes(image.copy(x0, y0, pixelWidth, pixelHeight));
}

// Null for an SVG, which drawSvg handles, and for anything that cannot be decoded. A JPEG's bytes
// may be attached to the surface without a copy and without a release callback, so `picture` must
// outlive the surface.
SurfacePtr imageSurface(const pages::Picture& picture) {
  if (picture.kind == pages::PictureKind::Svg) return nullptr;
  QImage image = pictureImage(picture);
  if (image.isNull()) return nullptr;
  // Both pairs of formats use four bytes a pixel in the same layout, so the rows can be copied as
  // they are. Without transparency the plain format spares the output an alpha channel.
  const bool alpha = image.hasAlphaChannel();
  image.convertTo(alpha ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
  SurfacePtr surface(cairo_image_surface_create(alpha ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24, image.width(),
                                                image.height()));
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
  // cairo asks for a flush before its pixels are touched directly and for mark_dirty afterwards.
  cairo_surface_flush(surface.get());
  unsigned char* data = cairo_image_surface_get_data(surface.get());
  const int stride = cairo_image_surface_get_stride(surface.get());
  // The pixels of one row without padding. The copy goes row by row because cairo's stride and
  // Qt's may differ.
  const std::size_t row = static_cast<std::size_t>(image.width()) * 4;
  for (int y = 0; y < image.height(); ++y)
    std::memcpy(data + static_cast<std::ptrdiff_t>(y) * stride, image.constScanLine(y), row);
  cairo_surface_mark_dirty(surface.get());
  // The bytes as they are only where they show what was decoded: a photo
  // turned upright by its EXIF tag is embedded as the pixels shown.
  if (picture.kind == pages::PictureKind::Jpeg && bitmapFileSize(picture.bytes, "jpeg") == image.size())
    cairo_surface_set_mime_data(surface.get(), CAIRO_MIME_TYPE_JPEG,
                                reinterpret_cast<const unsigned char*>(picture.bytes.data()), picture.bytes.size(),
                                nullptr, nullptr);
  return surface;
}

bool drawSvg(cairo_t* cr, const pages::Picture& picture, const pages::Rect& drawn) {
  // A false result means that nothing was drawn or that the rendering failed; bitmaps go through
  // imageSurface instead.
  if (picture.kind != pages::PictureKind::Svg || drawn.width <= 0 || drawn.height <= 0) return false;
  HandlePtr h = svgHandle(picture.bytes);
  if (!h) return false;
  return renderInto(h.get(), cr, drawn);
}

}  // namespace quorlin::pictures
