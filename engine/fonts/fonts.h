// engine/fonts/fonts.h: the installed family that prints a report's font name.
//
// A report names families of the office it was designed in (Arial, Times
// New Roman, Helvetica, Palatino Linotype, ...). The engine prints each in a
// family it can both draw and embed in a PDF: TrueType or CFF outlines, never
// a Type 1 face, which fontconfig offers for the classic families when
// ghostscript's fonts are installed. A family installed under the name
// itself is taken as it is; else the first installed of its substitutes
// (kSubstitutes in fonts.cpp, the one table of them: metric-compatible
// families, so that text keeps the widths it was designed with); else
// fontconfig's best embeddable match. Measuring (engine/text) and `report
// import` both ask here, so what is measured, drawn and told agree.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorlin::engine::fonts {

// No installed face can be embedded in a PDF: no TrueType or CFF font at all.
class NoEmbeddableFont : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Resolved {
  std::string family;   // the installed family, as fontconfig names it
  std::string foundry;  // its foundry ("" when fontconfig tells none)
  std::string file;     // the regular face's file
  // How it was chosen: the name itself, a metric-compatible family of the
  // table, or fontconfig's nearest embeddable face.
  enum class Way { Named, Substitute, Nearest } way = Way::Named;
};

// The family `name` prints in. Cached for the life of the process;
// thread-safe. Throws NoEmbeddableFont when no installed face is TrueType or
// CFF.
const Resolved& resolve(std::string_view name);

// The families that take `name`'s place when it is not installed, in order
// of preference, or an empty list when the table has none (names compare
// without case).
const std::vector<std::string>& substitutes(std::string_view name);

}  // namespace quorlin::engine::fonts
