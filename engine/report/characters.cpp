/*
 * Handles UTF-8 text by the characters a reader sees, and compares it without regard to letter
 * case, using ICU. boundaries() underlies count() and substring(), while folded() underlies
 * equalText(), compareText() and sortKey(), which keeps equality and order in agreement. Pure
 * ASCII takes a short path in the splitting and case functions; other text goes through ICU
 * objects that each thread opens once and reuses.
 */
#include "engine/report/characters.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include <unicode/normalizer2.h>
#include <unicode/bytestream.h>
#include <unicode/ubrk.h>
#include <unicode/ucasemap.h>
#include <unicode/ucol.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

namespace quorlin::engine::chars {
namespace {

// ICU's warnings are not failures and pass, such as the one for a result that fills its buffer
// with no room for a terminator.
void check(UErrorCode err, const char* what) {
  if (U_FAILURE(err)) throw std::runtime_error(std::string("ICU: ") + what + ": " + u_errorName(err));
}

// Objects from ICU's C interface must be released by their own close functions, so each unique_ptr
// type here gets a deleter.
struct CloseCollator {
  void operator()(UCollator* c) const { ucol_close(c); }
};
struct CloseCaseMap {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};
struct CloseBreaks {
  void operator()(UBreakIterator* b) const { ubrk_close(b); }
};
struct CloseText {
  void operator()(UText* t) const { utext_close(t); }
};

// One set per thread: ICU's C services are not to be shared between
// threads while in use, and opening them costs far more than one call.
struct Services {
  std::unique_ptr<UCollator, CloseCollator> collator;
  std::unique_ptr<UCaseMap, CloseCaseMap> caseMap;
  std::unique_ptr<UBreakIterator, CloseBreaks> characters;
  // ICU owns this shared instance, so it is a plain pointer and must not be deleted.
  const icu::Normalizer2* nfc = nullptr;

  Services() {
    UErrorCode err = U_ZERO_ERROR;
    // "" is ICU's root locale; a null locale would mean the process's.
    collator.reset(ucol_open("", &err));
    check(err, "root collation");
    // Letter case is removed by folding before collation; secondary
    // strength keeps accents apart ("e" < "é") and ties the rest, which
    // the folded bytes then order.
    ucol_setStrength(collator.get(), UCOL_SECONDARY);
    ucol_setAttribute(collator.get(), UCOL_NORMALIZATION_MODE, UCOL_ON, &err);
    check(err, "collation normalisation");
    caseMap.reset(ucasemap_open("", U_FOLD_CASE_DEFAULT, &err));
    check(err, "case mapping");
    // Opened without text; boundaries() attaches its own text on each call.
    characters.reset(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &err));
    check(err, "character boundaries");
    nfc = icu::Normalizer2::getNFCInstance(err);
    check(err, "NFC");
  }
};

Services& services() {
  // Built on a thread's first call and destroyed when the thread ends, so the reference must not
  // be handed to another thread.
  thread_local Services s;
  return s;
}

bool isAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool isWellFormed(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const int32_t n = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    // Moves i past the sequence and sets c negative when it is ill-formed.
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

using CaseFunction = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

std::string mapCase(std::string_view s, CaseFunction f) {
  const UCaseMap* map = services().caseMap.get();
  // Half as much again plus 4 leaves room for growth: 10 bytes of input get 19, which usually
  // saves the second call.
  std::string out(s.size() + s.size() / 2 + 4, '\0');
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = f(map, out.data(), static_cast<int32_t>(out.size()), s.data(), static_cast<int32_t>(s.size()), &err);
  // On overflow ICU returns the length it needs, so the second call gets a buffer of exactly that
  // size. The error has to be cleared first, because ICU functions do nothing when handed a
  // failure code.
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(n), '\0');
    err = U_ZERO_ERROR;
    n = f(map, out.data(), n, s.data(), static_cast<int32_t>(s.size()), &err);
  }
  check(err, "case mapping");
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// This and the next two functions give the ICU calls the common signature that mapCase takes.
int32_t toUpper(const UCaseMap* m, char* d, int32_t dn, const char* s, int32_t sn, UErrorCode* e) {
  return ucasemap_utf8ToUpper(m, d, dn, s, sn, e);
}
int32_t toLower(const UCaseMap* m, char* d, int32_t dn, const char* s, int32_t sn, UErrorCode* e) {
  return ucasemap_utf8ToLower(m, d, dn, s, sn, e);
}
int32_t foldCase(const UCaseMap* m, char* d, int32_t dn, const char* s, int32_t sn, UErrorCode* e) {
  return ucasemap_utf8FoldCase(m, d, dn, s, sn, e);
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

int sign(int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); }

}  // namespace

// Returns byte offsets, starting with 0 and ending with the text's length, so n characters give n
// + 1 entries and empty text gives just 0.
std::vector<std::size_t> boundaries(std::string_view s) {
  std::vector<std::size_t> out;
  out.reserve(s.size() + 1);
  if (isAscii(s)) {
    // Every ASCII byte is a character of its own (CR LF counts as two).
    for (std::size_t i = 0; i <= s.size(); ++i) out.push_back(i);
    return out;
  }
  UErrorCode err = U_ZERO_ERROR;
  // The text is read in place as UTF-8, so the iterator's positions are byte offsets into `s` and
  // need no conversion.
  std::unique_ptr<UText, CloseText> text(utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &err));
  check(err, "text");
  UBreakIterator* it = services().characters.get();
  ubrk_setUText(it, text.get(), &err);
  check(err, "character boundaries");
  // For "é\r\n" with a two-byte é, ICU reports 0, 2 and 4; the line end is split, giving 0, 2, 3,
  // 4.
  for (int32_t b = ubrk_first(it); b != UBRK_DONE; b = ubrk_next(it)) {
    const auto at = static_cast<std::size_t>(b);
    // Unicode joins CR LF into one cluster; a typed line end is two.
    if (!out.empty() && at - out.back() == 2 && s[out.back()] == '\r' && s[out.back() + 1] == '\n')
      out.push_back(at - 1);
    out.push_back(at);
  }
  // The iterator outlives this call, so the empty text it is left with has to be static.
  static const UChar kNothing[1] = {0};
  ubrk_setText(it, kNothing, 0, &err);  // keeps no pointer into `s`
  if (out.empty() || out.back() != s.size()) out.push_back(s.size());
  return out;
}

std::size_t count(std::string_view s) { return boundaries(s).size() - 1; }

// Positions count characters from 0. For "añb" the boundaries are 0, 1, 3, 4, so from 1 with n 1
// takes bytes 1 to 3, the "ñ". A negative start becomes 0 without shortening n, and a length past
// the end is cut there.
std::string substring(std::string_view s, long from, long n) {
  const auto b = boundaries(s);
  const long chars = static_cast<long>(b.size()) - 1;
  if (from < 0) from = 0;
  if (from >= chars || n <= 0) return {};
  const long to = std::min(chars, from + n);
  return std::string(s.substr(b[static_cast<std::size_t>(from)], b[static_cast<std::size_t>(to)] - b[static_cast<std::size_t>(from)]));
}

std::string upper(std::string_view s) {
  if (isAscii(s)) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
  }
  // Full case mapping can change the number of characters: "ß" becomes "SS".
  return mapCase(s, toUpper);
}

std::string lower(std::string_view s) { return isAscii(s) ? asciiLower(s) : mapCase(s, toLower); }

// Two texts count as equal when this gives the same bytes for both: "Straße" and "STRASSE" both
// become "strasse". Normalising comes after folding, so an accented letter matches whether it was
// typed as one code point or as a letter plus accent.
std::string folded(std::string_view s) {
  if (isAscii(s)) return asciiLower(s);
  std::string f = mapCase(s, foldCase);
  // Normalising ill-formed text would turn every bad byte into U+FFFD and
  // make different texts equal; such text stays as it is.
  if (!isWellFormed(f)) return f;
  const icu::Normalizer2& nfc = *services().nfc;
  UErrorCode err = U_ZERO_ERROR;
  if (nfc.isNormalizedUTF8(f, err) && U_SUCCESS(err)) return f;
  err = U_ZERO_ERROR;
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(f.size()));
  nfc.normalizeUTF8(0, f, sink, nullptr, err);
  check(err, "NFC");
  return out;
}

// Builds a key for plain byte comparison, so texts can be ordered without calling the collator for
// each pair.
std::string sortKey(std::string_view s) {
  const std::string f = folded(s);
  UErrorCode err = U_ZERO_ERROR;
  int32_t units = 0;
  // The first call only measures. It reports a buffer overflow for any text that isn't empty,
  // which is why err is reset before the real conversion.
  u_strFromUTF8WithSub(nullptr, 0, &units, f.data(), static_cast<int32_t>(f.size()), 0xFFFD, nullptr, &err);
  std::u16string wide(static_cast<std::size_t>(units), u'\0');
  err = U_ZERO_ERROR;
  // Ill-formed bytes become U+FFFD instead of failing the call; the folded text appended to the
  // key still tells such texts apart.
  u_strFromUTF8WithSub(wide.data(), units, nullptr, f.data(), static_cast<int32_t>(f.size()), 0xFFFD, nullptr, &err);
  check(err, "UTF-16");
  const UCollator* c = services().collator.get();
  const int32_t n = ucol_getSortKey(c, wide.data(), units, nullptr, 0);
  std::string key(static_cast<std::size_t>(n), '\0');
  ucol_getSortKey(c, wide.data(), units, reinterpret_cast<uint8_t*>(key.data()), n);
  // The collation key ends with its 0 byte, so a shorter key orders first
  // and the folded text only breaks ties.
  return key + f;
}

int compareText(std::string_view a, std::string_view b) {
  const std::string fa = folded(a), fb = folded(b);
  if (fa == fb) return 0;
  UErrorCode err = U_ZERO_ERROR;
  const UCollationResult r = ucol_strcollUTF8(services().collator.get(), fa.data(), static_cast<int32_t>(fa.size()),
                                              fb.data(), static_cast<int32_t>(fb.size()), &err);
  check(err, "collation");
  if (r != UCOL_EQUAL) return r == UCOL_LESS ? -1 : 1;
  // Reached when the collator sees no difference though the folded bytes differ. Comparing bytes
  // settles the order, so the result is 0 exactly when equalText() is true.
  return sign(fa.compare(fb));
}

bool equalText(std::string_view a, std::string_view b) { return folded(a) == folded(b); }

}  // namespace quorlin::engine::chars
