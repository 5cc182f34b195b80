/*
 * Routes the engine's warnings to a single process-wide sink and builds the messages for
 * unprintable characters and refused links. Both checker classes remember what they have already
 * reported, so repeats are dropped before a message is built, and whatever is left goes through
 * warn() to the current sink.
 */
#include "engine/text/warnings.h"

#include <cstdio>

#include "engine/text/text.h"

namespace quorlin::engine {
namespace {

void toStderr(const std::string& message) { std::fprintf(stderr, "warning: %s\n", message.c_str()); }

WarningSink& currentSink() {
  // Built on first use, so warn() has a working sink even if setWarningSink() was never called.
  static WarningSink sink = toStderr;
  return sink;
}

std::string codePoint(char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
  return buf;
}

}  // namespace

WarningSink setWarningSink(WarningSink sink) {
  WarningSink previous = std::move(currentSink());
  currentSink() = sink ? std::move(sink) : WarningSink(toStderr);
  return previous;
}

void warn(const std::string& message) {
  try {
    currentSink()(message);
  } catch (...) {
  }
}

void MissingGlyphWarnings::check(const std::string& controlName, const pages::Font& font, const std::string& text) {
  if (text.empty()) return;
  for (const char32_t c : metricsFor(font).missingGlyphs(text)) {
    // The pair is recorded before warning; a repeat of the same control and character makes
    // emplace report false.
    if (!told_.emplace(controlName, c).second) continue;
    const std::string control = controlName.empty() ? "an unnamed control" : "the control '" + controlName + "'";
    warn("Report '" + report_ + "': " + control + " prints " + codePoint(c) +
         ", which no installed font can print; it shows as an empty box or a blank.");
  }
}

void RefusedLinkWarnings::refused(const std::string& controlName, const std::string& address) {
  if (!told_.insert(controlName).second) return;
  // Enough of the address to recognise it; the log is no place for all of it.
  std::string shown = address.substr(0, 80);
  // With a two-byte character at bytes 79 and 80, byte 80 is a continuation, so one byte is
  // dropped and 79 remain.
  if (shown.size() < address.size()) {
    // Never half a UTF-8 sequence.
    while (!shown.empty() && (static_cast<unsigned char>(address[shown.size()]) & 0xC0) == 0x80) shown.pop_back();
    shown += "...";
  }
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  const std::string control = controlName.empty() ? "an unnamed control" : "the control '" + controlName + "'";
  warn("Report '" + report_ + "': " + control + " links to \"" + shown +
       "\", which is not an http, https or mailto address; its text prints without the link.");
}

}  // namespace quorlin::engine
