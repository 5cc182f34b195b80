// engine/pages/fallback_fonts.h: the families every writer falls back to.
//
// A page's font names one family; a character that family lacks prints in
// the first of these that has it: DejaVu Sans for Arabic, Hebrew and symbols,
// Noto Sans CJK for Chinese, Japanese and Korean, Symbola for emoji. Symbola
// comes before any colour emoji font because its glyphs are outlines, which a
// PDF embeds and shows; a colour font's bitmaps are embedded but never shown.
// The PDF renderer and the HTML writer use this list, the Rich Text names
// the CJK family for its East Asian text, and scripts/install-deps installs
// the families.
#pragma once

#include <array>
#include <string_view>

namespace quorlin::pages {

inline constexpr std::string_view kSymbolFamily = "DejaVu Sans";
inline constexpr std::string_view kCjkFamily = "Noto Sans CJK JP";
inline constexpr std::string_view kEmojiFamily = "Symbola";
inline constexpr std::array<std::string_view, 3> kFallbackFamilies = {kSymbolFamily, kCjkFamily, kEmojiFamily};

}  // namespace quorlin::pages
