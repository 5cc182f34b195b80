#include "server/log/log.h"

#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace quorlin::serverlog {
namespace {

constexpr std::string_view kPrefix = "Reports: ";

std::atomic<Sink> sink{nullptr};

// True when stderr is the journal's stream: systemd sets JOURNAL_STREAM to
// the device and inode of the stream it connected, so a stderr redirected
// elsewhere by a child or a wrapper is told apart.
bool stderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (!stream || !*stream) return false;
  struct stat st {};
  if (::fstat(2, &st) != 0) return false;
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) == stream;
}

bool needsQuotes(std::string_view value) {
  if (value.empty()) return true;
  for (unsigned char c : value)
    if (c <= ' ' || c == '"' || c == 0x7f) return true;
  return false;
}

void append(std::string& out, std::string_view key, std::string_view raw) {
  const std::string value = folded(raw);
  out += ' ';
  out += key;
  out += '=';
  if (!needsQuotes(value)) {
    out += value;
    return;
  }
  out += '"';
  for (char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

void write(Level level, const std::string& text) {
  try {
    if (const Sink s = sink.load(std::memory_order_acquire)) {
      s(level, text);
      return;
    }
    static const bool journal = stderrIsJournal();
    std::string out;
    if (journal) out = "<" + std::to_string(static_cast<int>(level)) + ">";
    out += text;
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stderr);
    std::fflush(stderr);
  } catch (...) {
    // A log line that cannot be written is lost; the server goes on.
  }
}

}  // namespace

std::string folded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool blank = c <= ' ' || c == 0x7f;
    if (blank) {
      if (!out.empty() && out.back() != ' ') out += ' ';
      continue;
    }
    out += static_cast<char>(c);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::string format(std::string_view event, std::initializer_list<Field> fields) {
  std::string out(kPrefix);
  out += folded(event);
  for (const Field& f : fields) append(out, f.key, f.value);
  return out;
}

void event(Level level, std::string_view name, std::initializer_list<Field> fields) {
  try {
    write(level, format(name, fields));
  } catch (...) {
  }
}

void line(Level level, std::string_view text) {
  try {
    write(level, std::string(kPrefix) + folded(text));
  } catch (...) {
  }
}

void setSink(Sink s) { sink.store(s, std::memory_order_release); }

}  // namespace quorlin::serverlog
