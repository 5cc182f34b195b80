// engine/layout/barcode_items.h: a barcode control lowered into page items
// (internal to engine/layout).
//
// The symbol engine/barcode encodes becomes filled boxes (its dark modules)
// and texts (its human-readable line) of the page model, so every writer
// prints it with what it already draws. A value the symbology refuses prints
// the control empty and is told through the engine's warnings.
//
// Threads: single-threaded, as all of layout (text measurement).
#pragma once

#include <set>
#include <string>
#include <vector>

#include "engine/pages/pages.h"
#include "engine/report/definition.h"
#include "engine/text/warnings.h"

namespace quorlin::engine {

class BarcodeItems {
 public:
  explicit BarcodeItems(std::string reportName) : report_(std::move(reportName)) {}

  // Appends the items of barcode control `c` showing `text` to `items`, at
  // the control's place in its band. First comes one box over the whole
  // control (filled with its backColor, else invisible), which keeps a page
  // break from cutting through the symbol. An empty text gives that box
  // alone; so does a refused one, told by refuse(). Returns whether the
  // symbol printed. Throws only what allocation does.
  bool append(const Control& c, const std::string& text, std::vector<pages::Item>& items,
              MissingGlyphWarnings& glyphs);

  // Tells that `c` prints empty, `what` saying why ("cannot show ..."): one
  // warning per control and report, however many rows it refuses.
  void refuse(const Control& c, const std::string& what);

 private:
  std::string report_;
  std::set<const Control*> warned_;
};

}  // namespace quorlin::engine
