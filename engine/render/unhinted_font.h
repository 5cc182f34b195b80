// engine/render/unhinted_font.h: a TrueType font without its hinting, for
// embedding (internal to engine/render).
//
// cairo's PDF subsets copy a face's hinting (the fpgm, prep and cvt tables
// and each glyph's instructions) into every document. PDF viewers draw
// embedded fonts unhinted and the writer draws with hinting off, so those
// bytes change no page; yet they are most of a subset and cairo compresses
// them anew for each document. Giving cairo the same font without them keeps
// every glyph id, outline and advance and leaves only what a page shows.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorlin::render {

// `font` (the bytes of a whole TrueType file with 'glyf' outlines, not a
// collection) with the hinting tables dropped and the instructions cut from
// every glyph; the other tables are kept byte for byte. std::nullopt when
// `font` is not such a file or is damaged (the caller embeds it as it is).
// Pure; thread-safe.
std::optional<std::string> unhintedTrueType(std::string_view font);

}  // namespace quorlin::render
