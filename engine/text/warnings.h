// engine/text/warnings.h: the engine's warnings, for the server's log.
//
// A warning tells of a report that printed, but not quite as designed (a
// character no installed font has prints as an empty box). Warnings go to
// one sink, stderr unless a program or a test sets another.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <utility>

#include "engine/pages/pages.h"

namespace quorlin::engine {

using WarningSink = std::function<void(const std::string& message)>;

// Makes `sink` receive every later warning and returns the sink it replaces;
// an empty sink restores the default, which writes "warning: <message>" to
// stderr. Not thread-safe: set it before reports run, as the engine runs on
// one thread.
WarningSink setWarningSink(WarningSink sink);

// Gives `message` to the sink. Never throws: a warning must not fail a report,
// so an exception from the sink is dropped.
void warn(const std::string& message);

// Warns of characters that print as empty boxes, once for each control and
// character during one report's layout, naming the report, the control and
// the code point (U+XXXX).
class MissingGlyphWarnings {
 public:
  explicit MissingGlyphWarnings(std::string reportName) : report_(std::move(reportName)) {}

  // Checks `text` as the control prints it in `font`.
  void check(const std::string& controlName, const pages::Font& font, const std::string& text);

 private:
  std::string report_;
  std::set<std::pair<std::string, char32_t>> told_;
};

// Warns of link addresses that are not web or mail addresses
// (engine/report/hyperlink.h) and so print as plain text: once for each
// control during one report's layout, naming the report, the control and
// the address.
class RefusedLinkWarnings {
 public:
  explicit RefusedLinkWarnings(std::string reportName) : report_(std::move(reportName)) {}

  void refused(const std::string& controlName, const std::string& address);

 private:
  std::string report_;
  std::set<std::string> told_;
};

}  // namespace quorlin::engine
