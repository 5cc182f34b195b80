/*
 * Turns ICU's data for a named locale into the separators, currency affixes, names and date and
 * time patterns that report formatting reads, with ICU's date patterns rewritten in the
 * placeholder syntax of format.h. A name is checked against ICU's list, converted once, and then
 * shared from a process-wide cache. The cache and the default name sit behind one mutex, while the
 * locale in force is a per-thread pointer that ScopedLocale sets and restores. An empty name or a
 * null pointer stands for the built-in locale.
 */
#include "engine/report/locale.h"

#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>

#include <unicode/datefmt.h>
#include <unicode/dcfmtsym.h>
#include <unicode/decimfmt.h>
#include <unicode/dtfmtsym.h>
#include <unicode/locid.h>
#include <unicode/numfmt.h>
#include <unicode/smpdtfmt.h>
#include <unicode/uloc.h>

namespace quorlin::engine {
namespace {

std::string utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

// A literal of format.h's patterns: quoted, as a pattern's quote cannot be
// escaped inside one, a '"' stands alone behind a backslash.
std::string quoted(const std::string& text) {
  std::string out;
  bool open = false;
  for (char c : text) {
    // The open run is closed before the escaped quote and reopened by the next ordinary character,
    // so a"b becomes "a"\""b". Empty text gives no quotes at all.
    if (c == '"') {
      if (open) out += '"';
      open = false;
      out += "\\\"";
      continue;
    }
    if (!open) out += '"';
    open = true;
    out += c;
  }
  if (open) out += '"';
  return out;
}

// An ICU date pattern ("EEEE, d. MMMM y", "h:mm a") as format.h's
// ("dddd\", \"d\". \"mmmm\" \"yyyy", "h\":\"nn\" \"AM/PM").
std::string datePattern(const icu::UnicodeString& icuPattern) {
  const std::string p = utf8(icuPattern);
  std::string out, literal;
  // Literal text gathers until a field or the end of the pattern, so neighbouring pieces, quoted
  // or not, come out as one quoted run.
  auto flush = [&] {
    out += quoted(literal);
    literal.clear();
  };
  for (std::size_t i = 0; i < p.size();) {
    const char c = p[i];
    if (c == '\'') {
      std::size_t e = i + 1;
      if (e < p.size() && p[e] == '\'') {  // '' is a quote
        literal += '\'';
        i += 2;
        continue;
      }
      for (; e < p.size(); ++e) {
        // A doubled quote inside a quoted run adds one quote and skips its twin: 'o''clock' yields
        // o'clock.
        if (p[e] != '\'') literal += p[e];
        else if (e + 1 < p.size() && p[e + 1] == '\'') literal += p[e++];
        else break;
      }
      i = e + 1;
      continue;
    }
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
      literal += c;
      ++i;
      continue;
    }
    // The length of a run of one letter selects the field's width, so the whole run is consumed at
    // once.
    std::size_t n = 1;
    while (i + n < p.size() && p[i + n] == c) ++n;
    i += n;
    std::string field;
    switch (c) {
      // A single y means the full year in ICU, so only a run of exactly two gives the short form.
      case 'y': case 'u': field = n == 2 ? "yy" : "yyyy"; break;
      case 'M': case 'L': field = n == 1 ? "m" : n == 2 ? "mm" : n == 3 ? "mmm" : "mmmm"; break;
      case 'd': field = n == 1 ? "d" : "dd"; break;
      case 'E': case 'c': case 'e': field = n <= 3 ? "ddd" : "dddd"; break;
      // The 12-hour and 24-hour letters both map to h; in the result only an AM/PM field still
      // tells the two clocks apart.
      case 'H': case 'k': case 'h': case 'K': field = n == 1 ? "h" : "hh"; break;
      case 'm': field = n == 1 ? "n" : "nn"; break;
      case 's': field = n == 1 ? "s" : "ss"; break;
      case 'a': case 'b': case 'B': field = "AM/PM"; break;
      default: break;  // eras, zones and the like: format.h has none
    }
    if (field.empty()) {
      // A field dropped with its spacing: "y G" prints as "y".
      while (!literal.empty() && literal.back() == ' ') literal.pop_back();
      continue;
    }
    flush();
    out += field;
  }
  flush();
  return out;
}

std::string icuDatePattern(icu::DateFormat* f) {
  icu::UnicodeString p;
  // A null formatter, or one that is not a SimpleDateFormat, leaves the pattern empty, and the
  // result is then "".
  if (auto* s = dynamic_cast<icu::SimpleDateFormat*>(f)) s->toPattern(p);
  return datePattern(p);
}

// ICU's locale for a name, when it is one of the available ones.
std::optional<icu::Locale> availableLocale(std::string_view name) {
  if (name.empty() || name.size() > 40) return std::nullopt;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  // Hyphenated names are read as language tags; a name with an underscore, or one that fails as a
  // tag, goes through ICU's canonical form instead. Thus "de-DE" and "de_DE" both end as de_DE.
  icu::Locale wanted = icu::Locale::forLanguageTag(std::string(name).c_str(), status);
  if (U_FAILURE(status) || wanted.isBogus() || std::string(name).find('_') != std::string::npos)
    wanted = icu::Locale::createCanonical(std::string(name).c_str());
  if (wanted.isBogus()) return std::nullopt;
  int32_t count = 0;
  const icu::Locale* all = icu::Locale::getAvailableLocales(count);
  // ICU builds a Locale even for names it has no data for, so only an exact match in its list
  // counts as known.
  for (int32_t i = 0; i < count; ++i)
    if (std::string_view(all[i].getName()) == wanted.getName()) return all[i];
  return std::nullopt;
}

std::shared_ptr<const FormatLocale> makeLocale(const icu::Locale& loc) {
  auto f = std::make_shared<FormatLocale>();
  UErrorCode status = U_ZERO_ERROR;
  f->name = loc.getName();
  f->language = loc.toLanguageTag<std::string>(status);
  const icu::DecimalFormatSymbols symbols(loc, status);
  f->decimal = utf8(symbols.getSymbol(icu::DecimalFormatSymbols::kDecimalSeparatorSymbol));
  f->grouping = utf8(symbols.getSymbol(icu::DecimalFormatSymbols::kGroupingSeparatorSymbol));
  const std::string currency = utf8(symbols.getSymbol(icu::DecimalFormatSymbols::kCurrencySymbol));
  std::unique_ptr<icu::NumberFormat> money(icu::NumberFormat::createCurrencyInstance(loc, status));
  if (auto* d = dynamic_cast<icu::DecimalFormat*>(money.get())) {
    icu::UnicodeString p;
    d->toPattern(p);
    std::string positive = utf8(p);
    // Only the positive half is kept; a pattern may carry a negative one after ';'.
    positive = positive.substr(0, positive.find(';'));
    // Around the digits "#,##0.00" stand the sign ¤ and its spacing.
    const std::size_t first = positive.find_first_of("#0"), last = positive.find_last_of("#0.,");
    auto literal = [&](std::string text) {
      const std::string sign = "\xC2\xA4";
      for (std::size_t at; (at = text.find(sign)) != std::string::npos;) text.replace(at, sign.size(), currency);
      return quoted(text);
    };
    // In "#,##0.00 ¤" the digits span positions 0 to 7, so the head is empty and the tail starts
    // at the space before the sign.
    if (first != std::string::npos) {
      f->currencyHead = literal(positive.substr(0, first));
      f->currencyTail = literal(positive.substr(last + 1));
    }
    // The number of decimals follows the locale's currency: yen has none, for example.
    f->currencyPlaces = d->getMaximumFractionDigits();
  }
  const icu::DateFormatSymbols dates(loc, status);
  int32_t n = 0;
  const icu::UnicodeString* names = dates.getMonths(n);
  for (int32_t i = 0; i < 12 && i < n; ++i) f->months[i] = utf8(names[i]);
  names = dates.getShortMonths(n);
  for (int32_t i = 0; i < 12 && i < n; ++i) f->shortMonths[i] = utf8(names[i]);
  names = dates.getWeekdays(n);  // [0] is empty, Sunday is 1
  // ICU counts weekdays from 1, so the shift by one puts Sunday at index 0.
  for (int32_t i = 1; i <= 7 && i < n; ++i) f->days[i - 1] = utf8(names[i]);
  names = dates.getShortWeekdays(n);
  for (int32_t i = 1; i <= 7 && i < n; ++i) f->shortDays[i - 1] = utf8(names[i]);
  names = dates.getAmPmStrings(n);
  if (n >= 2) {
    f->am = utf8(names[0]);
    f->pm = utf8(names[1]);
  }
  using DF = icu::DateFormat;
  // Each temporary formatter lives until its full statement ends, long enough for icuDatePattern
  // to borrow it. The long date takes ICU's full style, and the times sit one step apart from
  // ICU's names: medium for long, short for medium.
  f->shortDate = icuDatePattern(std::unique_ptr<DF>(DF::createDateInstance(DF::kShort, loc)).get());
  f->mediumDate = icuDatePattern(std::unique_ptr<DF>(DF::createDateInstance(DF::kMedium, loc)).get());
  f->longDate = icuDatePattern(std::unique_ptr<DF>(DF::createDateInstance(DF::kFull, loc)).get());
  f->longTime = icuDatePattern(std::unique_ptr<DF>(DF::createTimeInstance(DF::kMedium, loc)).get());
  f->mediumTime = icuDatePattern(std::unique_ptr<DF>(DF::createTimeInstance(DF::kShort, loc)).get());
  f->shortTime = "hh:nn";  // the 24-hour clock in every locale, as the built-in one
  return f;
}

// Guards both the default name and the cache in formatLocale. It is not recursive, so code holding
// it must not call defaultLocale, setDefaultLocale or formatLocale.
std::mutex& lock() {
  static std::mutex m;
  return m;
}

// Hands out a reference to shared state, so callers must hold lock() for as long as they use it.
std::string& defaultName() {
  static std::string name;
  return name;
}

// Borrowed, not owned: the ScopedLocale that set it keeps the object alive. Null means the
// built-in locale.
thread_local const FormatLocale* inForce = nullptr;

}  // namespace

std::string localeProblem(std::string_view name) {
  if (name.empty() || availableLocale(name)) return {};
  return "\"" + std::string(name) +
         "\" is not a locale this system's ICU knows (a name such as \"de_DE\", \"fr_FR\" or \"ja_JP\")";
}

// Returns null for an empty name and throws std::invalid_argument for an unknown one. The cache is
// keyed by ICU's own name, so different spellings of a locale share one object, and entries stay
// for the life of the process. If building one throws, its slot remains null and the next call
// tries again.
std::shared_ptr<const FormatLocale> formatLocale(std::string_view name) {
  if (name.empty()) return nullptr;
  const std::optional<icu::Locale> loc = availableLocale(name);
  if (!loc) throw std::invalid_argument(localeProblem(name));
  std::lock_guard<std::mutex> guard(lock());
  static std::map<std::string, std::shared_ptr<const FormatLocale>, std::less<>> made;
  auto& slot = made[loc->getName()];
  if (!slot) slot = makeLocale(*loc);
  return slot;
}

// An unknown name is ignored and the earlier default stays. An empty name is accepted and resets
// the default to the built-in locale.
void setDefaultLocale(const std::string& name) {
  if (!localeProblem(name).empty()) return;
  std::lock_guard<std::mutex> guard(lock());
  defaultName() = name;
}

// Returns a copy made under the lock, so a later change of the default cannot disturb the caller.
std::string defaultLocale() {
  std::lock_guard<std::mutex> guard(lock());
  return defaultName();
}

// The pointer is good only while the scope that set it lasts on this thread, so it should not be
// kept beyond that.
const FormatLocale* currentLocale() { return inForce; }

// The pointer is taken from locale_, since the parameter has been moved from by then. A null
// locale puts the built-in one in force for the scope.
ScopedLocale::ScopedLocale(std::shared_ptr<const FormatLocale> locale)
    : locale_(std::move(locale)), before_(inForce) {
  inForce = locale_.get();
}

// Scopes must end in reverse order of creation and on the thread that made them, or the pointer
// restored here would be the wrong one.
ScopedLocale::~ScopedLocale() { inForce = before_; }

}  // namespace quorlin::engine
