// engine/report/characters.h: text as the characters a reader sees, with ICU.
//
// Every text function, comparison, Like, prefix grouping and sort of the
// engine counts, cases and orders text through this one module, so that a
// position found by InStr is a position Mid takes, and "é" is one character
// wherever the engine looks at it.
//
// A character is an extended grapheme cluster (an "é" written as e plus a
// combining accent, an emoji with its skin tone, a flag), except that CR LF
// counts as two, so line ends count as they are typed. Text is UTF-8; an
// ill-formed byte is a character of its own and is never dropped.
//
// Locale: none from the process. Case mapping and ordering use ICU's root
// rules (CLDR's language-neutral order: accented letters next to their base
// letter, Cyrillic and Greek in their alphabets' order), so a report sorts
// the same on every machine whatever LANG and LC_* say.
//
// Threads: each thread keeps its own ICU services, so the functions may be
// called from any thread. Failure: an ICU service that cannot be opened (a
// broken ICU data install) throws std::runtime_error.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorlin::engine::chars {

// Byte offsets where each character of `s` begins, followed by s.size().
// An empty text gives {0}.
std::vector<std::size_t> boundaries(std::string_view s);

// The number of characters of `s`.
std::size_t count(std::string_view s);

// `count` characters of `s` from character `from` (0-based), clipped to
// the text; nothing when `from` is past the end or `count` is not positive.
std::string substring(std::string_view s, long from, long count);

// Upper and lower case by Unicode's full mappings ("straße" -> "STRASSE",
// "ΣΟΦΊΑ" -> "σοφία" with its final sigma).
std::string upper(std::string_view s);
std::string lower(std::string_view s);

// The text with letter case removed and canonical equivalents joined
// (Unicode case folding, then NFC): two texts are equal without regard to
// letter case exactly when their folded forms are equal bytes.
std::string folded(std::string_view s);

// A byte string whose plain comparison orders texts as compareText does;
// for sorting many rows, where each text is keyed once.
std::string sortKey(std::string_view s);

// Orders texts as a reader expects (root collation, letter case ignored),
// ties within the collation broken by the folded text, so the result is 0
// exactly when folded(a) == folded(b). Returns <0, 0 or >0.
int compareText(std::string_view a, std::string_view b);

// Whether `a` and `b` are the same text without regard to letter case.
bool equalText(std::string_view a, std::string_view b);

}  // namespace quorlin::engine::chars
