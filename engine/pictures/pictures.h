// engine/pictures/pictures.h: the one decoder of the pictures reports show.
//
// PNG and JPEG are read with Qt's QImage, SVG with librsvg, which also draws
// an SVG onto cairo as vectors, so the PDF keeps it sharp, and rasterises it
// for the formats that hold only bitmaps. Layout makes a pages::Picture once
// per distinct picture and every writer draws from it through these
// functions; none decodes a picture its own way.
//
// Threads: like the rest of the engine, one thread (the one that owns the
// QGuiApplication). Failures: PictureError, with a reason for people that
// completes a sentence about the picture ("is not a PNG, JPEG or SVG picture").
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <QImage>

#include "engine/pages/pages.h"

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;

namespace quorlin::pictures {

class PictureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A picture beyond kMaxPictureBytes or the pixel bounds: a bound of what a
// request may hold rather than a fault of the picture, so a report fails
// with it where a damaged picture prints empty.
class PictureTooLarge : public PictureError {
 public:
  using PictureError::PictureError;
};

// A picture bigger than this is refused: a report's logo or product photo is
// far smaller, and a request must not fill the memory with one field.
inline constexpr std::size_t kMaxPictureBytes = 32u << 20;
// The most pixels a PNG or JPEG may have (those of a square of
// kMaxPictureSquare a side, 256 MB once decoded at four bytes a pixel), and
// on a side (what cairo draws): a small file can hold a picture that would
// fill the memory once decoded.
inline constexpr int kMaxPictureSquare = 8192;
inline constexpr std::int64_t kMaxPicturePixels = std::int64_t{kMaxPictureSquare} * kMaxPictureSquare;
inline constexpr int kMaxPictureSide = 32767;

// Why a picture of `bytes` bytes is refused, completing a sentence about it
// ("is 500.0 MB (524288000 bytes), larger than the 32 MB a picture may
// be"); nothing when it is within kMaxPictureBytes.
std::optional<std::string> tooManyBytes(std::uint64_t bytes);
// `bytes` as people read a size: "500.0 MB".
std::string megabytes(std::uint64_t bytes);

// Decodes `bytes` as a PNG, JPEG or SVG (told apart by their content, not a
// name) and keeps them as they are. Throws PictureError for anything else
// or a damaged picture, and PictureTooLarge for one beyond kMaxPictureBytes,
// or a bitmap beyond kMaxPicturePixels or kMaxPictureSide (told by its
// header, before it is decoded).
std::shared_ptr<const pages::Picture> decodePicture(std::string bytes);

// The file `relative` inside `folder`, decoded. Refuses an absolute path or
// one that leads out of the folder (through "..", or a link), a missing or
// unreadable file, and what decodePicture refuses; the PictureError's text
// names the path as given.
std::shared_ptr<const pages::Picture> loadPictureFile(const std::string& folder, const std::string& relative);

// The folder a database file lies in, where its pictures are looked for.
std::string databaseFolder(const std::string& databasePath);

// Standard base64 (RFC 4648), blanks and line breaks allowed when decoding.
// fromBase64 returns nothing for text that is not base64.
std::optional<std::string> fromBase64(const std::string& text);
std::string toBase64(const std::string& bytes);

enum class SizeMode { Clip, Stretch, Zoom };

// Where a picture is drawn for a control's `box`: Clip at the picture's own
// size from the box's top-left corner (the box cuts it), Stretch filling the
// box, Zoom as large as fits with its proportions kept, centred.
pages::Rect placePicture(const pages::Rect& box, SizeMode mode, const pages::Picture& picture);

// The picture as pixels. PNG and JPEG come at their own size; an SVG is
// drawn at `width` x `height` pixels (its own size when either is 0). A null
// image when the bytes do not decode (they did once, so only for damage).
QImage pictureImage(const pages::Picture& picture, int width = 0, int height = 0);

// The picture's PNG or JPEG bytes as they are, or an SVG's as PNG at
// `width` x `height` pixels, for formats that hold bitmaps only. Sets
// `jpeg` to tell which. Empty when the picture cannot be drawn.
std::string bitmapBytes(const pages::Picture& picture, int width, int height, bool& jpeg);

// The part of the picture that shows when it is drawn at `drawn` and cut to
// `shown` (both in twips, `shown` inside `drawn`), as PNG bytes at the
// picture's own pixels (an SVG drawn at `width` x `height` pixels), for
// formats whose readers do not all honour a picture's cropping. Sets
// `pixelWidth` and `pixelHeight` to the part's size. Empty when the picture
// cannot be drawn.
std::string bitmapPartBytes(const pages::Picture& picture, int width, int height, const pages::Rect& drawn,
                            const pages::Rect& shown, int& pixelWidth, int& pixelHeight);

struct SurfaceRelease {
  void operator()(cairo_surface_t* s) const;
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, SurfaceRelease>;

// A cairo image surface of a PNG or JPEG, for drawing it as an image. A
// JPEG's surface carries its bytes as they are (CAIRO_MIME_TYPE_JPEG), so a
// PDF embeds the original rather than a recompressed copy; the bytes belong
// to `picture`, which must outlive the surface's use by its target. Null
// for an SVG or a picture that does not decode.
SurfacePtr imageSurface(const pages::Picture& picture);

// Draws an SVG picture as vectors onto `cr` into `drawn` (in the context's
// units). Returns false when it could not be drawn.
bool drawSvg(cairo_t* cr, const pages::Picture& picture, const pages::Rect& drawn);

}  // namespace quorlin::pictures
