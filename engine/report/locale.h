// engine/report/locale.h: the locale a report's formats print in.
//
// A report prints its currency, decimal and grouping separators, named date
// and time patterns and day and month names in one locale: its "locale"
// property, else quorlin.conf's [output] locale, else the built-in one, which
// is Quorlin's own fixed US English of format.h ($, m/d/yyyy, English
// names) and is not an ICU locale at all, so a report without a locale
// prints the same bytes whatever ICU's data say. The others are read from
// ICU (its number and date symbols and patterns), once per locale.
//
// Threads: the locales are made once and shared, behind a lock; the locale
// in force is per thread (ScopedLocale), like the rest of the engine.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace quorlin::engine {

// What a locale changes in format.h's texts.
struct FormatLocale {
  std::string name;      // the ICU name, "de_DE"
  std::string language;  // the BCP 47 tag for documents, "de-DE"
  std::string decimal, grouping;  // separators a number pattern's '.' and ',' print as
  // "Currency" as a custom pattern of format.h, the currency symbol quoted
  // ("#,##0.00 \"€\""), and its number of decimals.
  std::string currencyHead, currencyTail;  // the pattern before and after the digits
  int currencyPlaces = 2;
  std::string months[12], shortMonths[12];
  std::string days[7], shortDays[7];  // Sunday first
  std::string am, pm;
  // Named date and time patterns as custom patterns of format.h.
  std::string shortDate, mediumDate, longDate, longTime, mediumTime, shortTime;
};

// The BCP 47 tag the built-in locale's documents carry.
inline constexpr const char* kBuiltInLanguage = "en";

// Why `name` is not a locale a report can print in, or "" when it is: one of
// ICU's available locales, written as ICU or BCP 47 writes it ("de_DE",
// "de-DE", "fr", "ja_JP"). "" is the built-in locale and always good.
std::string localeProblem(std::string_view name);

// The locale `name` stands for; null for "" (the built-in one). Made on
// first use and kept for the process. Throws std::invalid_argument with
// localeProblem's text for a name that is none.
std::shared_ptr<const FormatLocale> formatLocale(std::string_view name);

// The locale reports with no "locale" of their own print in: quorlin.conf's
// [output] locale, set when a program reads its settings. Any thread; a
// name localeProblem refuses is ignored (the built-in one stays).
void setDefaultLocale(const std::string& name);
std::string defaultLocale();

// The locale in force on this thread; null for the built-in one.
const FormatLocale* currentLocale();

// Puts `locale` in force on this thread for the guard's life (null for the
// built-in one), restoring the one before.
class ScopedLocale {
 public:
  explicit ScopedLocale(std::shared_ptr<const FormatLocale> locale);
  ~ScopedLocale();
  ScopedLocale(const ScopedLocale&) = delete;
  ScopedLocale& operator=(const ScopedLocale&) = delete;

 private:
  std::shared_ptr<const FormatLocale> locale_;
  const FormatLocale* before_;
};

}  // namespace quorlin::engine
