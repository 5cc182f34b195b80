// engine/barcode/barcode.h: barcodes and 2D codes as rectangles of the page model.
//
// A barcode control's value is encoded by libzint and fitted into the
// control's box; what comes back is plain geometry in twips (the dark
// modules, already joined into runs, and where the human-readable text
// goes), so layout lowers it into the filled boxes and texts that every
// writer already draws. Nothing here knows fonts or pages.
//
// Threads: every call is independent (each encodes with its own libzint
// symbol), so calls may run on any thread at once.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/pages/pages.h"

namespace quorlin::barcode {

enum class Symbology { Code128, Ean13, Qr, DataMatrix };

// The names report definitions give the symbologies, in the order the
// documentation lists them.
struct SymbologyName {
  std::string_view name;
  Symbology symbology;
};
inline constexpr SymbologyName kSymbologies[] = {
    {"code128", Symbology::Code128}, {"ean13", Symbology::Ean13}, {"qr", Symbology::Qr},
    {"datamatrix", Symbology::DataMatrix}};

// The symbology named `name` (letter case does not matter), or nullopt.
std::optional<Symbology> symbologyNamed(std::string_view name);
// The definition's name of `s` ("ean13").
std::string_view nameOf(Symbology s);

// A value the symbology cannot carry (a letter in an EAN-13, a text too long
// for a QR code); what() is libzint's reason, or ours where we check first.
class BarcodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where one piece of the human-readable line goes. `rect` is a text box in
// the page model's sense (its insets, pages::kTextInsetX/Y, included) that
// stays clear of every bar; `sizeTwips` is the largest em size the symbol's
// proportions give the text. EAN-13 has three pieces (the first digit and
// the two halves), Code 128 one, the 2D codes none.
struct Caption {
  pages::Rect rect;
  std::string text;
  pages::HAlign align = pages::HAlign::Center;
  int sizeTwips = 0;
};

struct Symbol {
  std::vector<pages::Rect> modules;  // the dark modules, twips, in the page's coordinates
  std::vector<Caption> captions;
  pages::Rect bounds;  // the symbol with its quiet zones, inside the box
};

// Encodes `value` (UTF-8) as `symbology` and fits it into `box` (twips),
// quiet zones included. One module is a whole number of twips wherever the
// box allows one, so every edge is exact in every writer. 2D codes keep
// their square modules and are centred in the box; linear codes take the
// box's width (centred in what a whole module leaves over) and its height,
// less the strip their text needs: a text `maxTextTwips` high at most
// (the caller's font size), whose lines are `lineSpacing` times its size
// apart (the caller's font's proportion). Throws BarcodeError for a value
// the symbology refuses; an empty box gives an empty symbol.
Symbol encode(Symbology symbology, std::string_view value, const pages::Rect& box, int maxTextTwips,
              double lineSpacing);

}  // namespace quorlin::barcode
