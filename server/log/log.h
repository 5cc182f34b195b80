// server/log/log.h: the server's log, one line per event on standard error.
//
// Every line Reports writes about itself goes through here, so that each is
// one line with one prefix, whatever the texts in it hold (libpq's messages
// span lines, a report name may hold blanks):
//
//   Reports: EVENT key=value key="value with blanks" ...
//
// Values are written bare when they hold no blank, '"' or control
// character (a key ends at the first '=', so a URI's query stays bare), else
// in double quotes with '"' and '\' escaped; every run of
// line breaks, tabs and blanks inside a value becomes one blank. Under
// systemd's journal (stderr is the stream JOURNAL_STREAM names) each line
// starts with the sd-daemon priority "<N>", which the journal reads as the
// line's priority and strips; a terminal or a log file never sees it.
//
// Threads: every function may be called from any thread; each line is
// written with one call, so lines of two threads never mix.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace quorlin::serverlog {

// The syslog priorities the journal knows, as sd-daemon's <N> prefixes.
enum class Level { Error = 3, Warning = 4, Notice = 5, Info = 6 };

// One key=value of an event.
struct Field {
  std::string_view key;
  std::string value;
};

// Writes "Reports: " + event + the fields, in the order given, as one line.
// `event` is one word ("start", "request", "queue-lost"). Never throws.
//
// The ops calls, for reference:
//   event(Level::Info, "removed", {{"file", path}, {"age_hours", "49"}, {"rule", "keep_hours=48"}});
void event(Level level, std::string_view event, std::initializer_list<Field> fields);

// Writes "Reports: " + text as one line (line breaks folded as in values),
// for texts that are no event of their own: settings problems, the
// PostgreSQL server's notices, a failed run's "ERROR: ...". Never throws.
void line(Level level, std::string_view text);

// The line `event` writes, without the priority prefix and the newline
// (tests, and callers that show the same text elsewhere).
std::string format(std::string_view event, std::initializer_list<Field> fields);

// `text` with every run of blanks and control characters made one blank,
// trimmed at both ends.
std::string folded(std::string_view text);

// Where lines go instead of stderr while set (tests); nullptr for stderr.
// `sink` receives the line without priority prefix and newline, and must be
// thread-safe. Set it while no other thread logs.
using Sink = void (*)(Level level, std::string_view line);
void setSink(Sink sink);

}  // namespace quorlin::serverlog
