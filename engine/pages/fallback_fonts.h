// engine/pages/fallback_fonts.h: the families every writer falls back to.
//
// A page's font names one family; a character that family lacks prints in
// the first of these that has it: DejaVu Sans for Arabic, Hebrew and symbols,
// Noto Sans CJK for Chinese, Japanese and Korean, Noto Color Emoji for emoji
// in colour, Symbola for the emoji it lacks and where it is not installed.
// The PDF shows a colour emoji as the picture cairo paints for it, with the
// text laid over it as Symbola outlines no one sees (pdf_writer.cpp), so that
// readers still find it. The PDF renderer and the HTML writer use this list,
// the Rich Text names the CJK family for its East Asian text, and
// scripts/install-deps installs the families.
#pragma once

#include <array>
#include <string_view>

namespace quorlin::pages {

inline constexpr std::string_view kSymbolFamily = "DejaVu Sans";
inline constexpr std::string_view kCjkFamily = "Noto Sans CJK JP";
inline constexpr std::string_view kColourEmojiFamily = "Noto Color Emoji";
inline constexpr std::string_view kEmojiFamily = "Symbola";
inline constexpr std::array<std::string_view, 4> kFallbackFamilies = {kSymbolFamily, kCjkFamily, kColourEmojiFamily,
                                                                      kEmojiFamily};

}  // namespace quorlin::pages
