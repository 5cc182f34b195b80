// engine/export/text_encoding.h: UTF-8 decoding shared by the writers.
//
// Report values arrive as UTF-8; Rich Text wants code points and the Excel
// writers want UTF-16 code units. Malformed input never stops a report: each
// bad byte becomes U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace quorlin::exporting {

// The code points of `text`; a malformed or overlong sequence, a surrogate
// or a value above U+10FFFF gives one U+FFFD per offending byte.
std::u32string decodeUtf8(std::string_view text);

// The same text as UTF-16 code units (surrogate pairs above the BMP).
std::u16string utf8ToUtf16(std::string_view text);

// Whether a paragraph of `text` runs right to left: its first letter is of a
// right-to-left script (Hebrew, Arabic, Syriac, Thaana, N'Ko), as in the
// Unicode bidi rule that the PDF's text layout applies. Digits, punctuation,
// symbols and emoji decide nothing; a text without letters runs left to
// right. Scripts are told by their blocks.
bool startsRightToLeft(std::u32string_view text);

// Appends `cp` to `out` as UTF-8.
void appendUtf8(std::string& out, char32_t cp);

}  // namespace quorlin::exporting
