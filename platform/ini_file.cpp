/*
 * Keeps named string values in sections of a text file that several processes may read and change.
 * parseIni turns text into an IniDocument and formatIni turns it back, with escape and unescape
 * carrying the characters the line syntax would otherwise swallow. Readers call readIniFile and
 * take no lock. Writers go through updateIniFile, which locks, reads, lets a callback edit the
 * document, writes a new file and renames it over the old one. Failures are thrown as StoreError
 * with a status code.
 */
#include "platform/ini_file.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/status.h"
#include "posix/unique_fd.h"

namespace quorlin::platform {
namespace fs = std::filesystem;

namespace {

// Folds A to Z only, whatever the locale; bytes of a UTF-8 sequence pass unchanged, so accented
// letters compare case-sensitively.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Causes that mean the same for every operation get a fixed code; the rest take the caller's
// `otherwise`, so EIO becomes ERROR_READ_FAULT while reading and ERROR_WRITE_FAULT while writing.
LONG statusFromErrno(int err, LONG otherwise) {
  switch (err) {
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case ENOSPC:
    case EDQUOT:
      return ERROR_DISK_FULL;
    case ENOMEM:
      return ERROR_OUTOFMEMORY;
    default:
      return otherwise;
  }
}

[[noreturn]] void throwErrno(int err, LONG otherwise, const std::string& what) {
  throw StoreError(statusFromErrno(err, otherwise), what + ": " + std::strerror(err));
}

using FileDescriptor = posix::UniqueFd;

// Writes as %XX whatever parseIni would trim, split on or take for syntax, so that " 50% " becomes
// "%2050%25%20". Names need more than values: "=" would end them early, and a leading "#" or ";"
// would turn the line into a comment.
std::string escape(std::string_view s, bool isName) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Unsigned, so that bytes from 0x80 up are neither taken for control characters nor give a
    // negative index into `hex`.
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool atEnd = i == 0 || i + 1 == s.size();
    bool special = c < 0x20 || c == 0x7F || c == '%' || (c == ' ' && atEnd);
    if (isName) {
      special = special || c == '=' || c == '[' || c == ']' ||
                (i == 0 && (c == '#' || c == ';'));
    }
    if (special) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lowerAscii(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A "%" not followed by two hex digits stays as typed, so a hand-written
// "100%" reads back as itself.
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hexDigit(s[i + 1]);
      int lo = hexDigit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        // Skips the two digits; decoded text is not scanned again, so "%2541" gives "%41" and not
        // "A".
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

void writeAll(int fd, const std::string& text, const fs::path& file) {
  std::size_t done = 0;
  while (done < text.size()) {
    // write() may take only part of the text; the loop goes on from `done` and repeats a call that
    // a signal interrupted.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno(errno, ERROR_WRITE_FAULT, "cannot write " + file.string());
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

const std::string* IniSection::find(std::string_view valueName) const {
  for (const auto& [n, v] : values) {
    if (equalsIgnoreCase(n, valueName)) return &v;
  }
  return nullptr;
}

// A replaced value keeps its place and the spelling of the name first stored; only a new name is
// appended.
void IniSection::set(std::string_view valueName, std::string value) {
  for (auto& [n, v] : values) {
    if (equalsIgnoreCase(n, valueName)) {
      v = std::move(value);
      return;
    }
  }
  values.emplace_back(std::string(valueName), std::move(value));
}

IniSection* IniDocument::find(std::string_view sectionName) {
  for (auto& s : sections) {
    if (equalsIgnoreCase(s.name, sectionName)) return &s;
  }
  return nullptr;
}

const IniSection* IniDocument::find(std::string_view sectionName) const {
  // The cast is sound because the other overload changes nothing; it only hands out a pointer,
  // which becomes const again here.
  return const_cast<IniDocument*>(this)->find(sectionName);
}

IniSection& IniDocument::findOrAdd(std::string_view sectionName) {
  if (IniSection* s = find(sectionName)) return *s;
  sections.push_back(IniSection{std::string(sectionName), {}});
  return sections.back();
}

// The first usable source wins: QUORLIN_CONFIG_HOME (a relative path is accepted), an absolute
// XDG_CONFIG_HOME, HOME, then the home directory in the user database. With XDG_CONFIG_HOME=conf
// and HOME=/home/u the result is /home/u/.config/quorlin.
fs::path configFolder() {
  if (const char* own = std::getenv("QUORLIN_CONFIG_HOME"); own && *own) {
    return fs::path(own) / "quorlin";
  }
  // The XDG rules ignore a relative XDG_CONFIG_HOME.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
    return fs::path(xdg) / "quorlin";
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home) {
    const passwd* pw = ::getpwuid(::getuid());
    home = pw ? pw->pw_dir : nullptr;
  }
  if (!home || !*home) {
    throw StoreError(ERROR_FILE_NOT_FOUND,
                     "cannot find the user's configuration folder: neither HOME nor "
                     "XDG_CONFIG_HOME is set");
  }
  return fs::path(home) / ".config" / "quorlin";
}

// Repeated sections merge and a repeated name keeps its last value. Comments and blank lines are
// not kept in the document, so a later rewrite drops them. A malformed line throws rather than
// being skipped, which also stops updateIniFile from overwriting a file it could not fully read.
IniDocument parseIni(std::string_view text, const std::string& origin) {
  IniDocument doc;
  IniSection* current = nullptr;
  int lineNo = 0;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trimSpaces(line);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
      // Taken anew at each header, so `current` is never used after another section has been
      // added.
      current = &doc.findOrAdd(unescape(trimSpaces(line.substr(1, line.size() - 2))));
      continue;
    }
    // Only the first "=" splits, so "a%3Db=c=d" is the name "a=b" with the value "c=d".
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || current == nullptr) {
      throw StoreError(ERROR_BADDB, origin + ", line " + std::to_string(lineNo) +
                                        ": neither [section], name=value nor a comment");
    }
    // Trimming comes before unescaping; the other way round, spaces kept as %20 at the ends would
    // be lost.
    current->set(unescape(trimSpaces(line.substr(0, eq))),
                 unescape(trimSpaces(line.substr(eq + 1))));
  }
  return doc;
}

// `header` goes out unescaped ahead of the first section, so it must hold only comment or blank
// lines and end with a newline, or parseIni will refuse the file.
std::string formatIni(const IniDocument& doc, std::string_view header) {
  std::string out(header);
  for (const auto& s : doc.sections) {
    out += "\n[" + escape(s.name, true) + "]\n";
    for (const auto& [n, v] : s.values) out += escape(n, true) + "=" + escape(v, false) + "\n";
  }
  return out;
}

IniDocument readIniFile(const fs::path& file) {
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // A store not yet created reads as an empty document; any other failure to open throws.
    if (errno == ENOENT) return {};
    throwErrno(errno, ERROR_READ_FAULT, "cannot open " + file.string());
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno(errno, ERROR_READ_FAULT, "cannot read " + file.string());
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return parseIni(text, file.string());
}

// `change` runs with the lock held and returns whether to write. On false the store stays
// untouched, though its folder and lock file have been created by then. Calling updateIniFile on
// the same file from inside `change` would wait for ever, since flock treats the second open as
// another holder.
void updateIniFile(const fs::path& file, std::string_view header,
                   const std::function<bool(IniDocument&)>& change) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) throwErrno(ec.value(), ERROR_WRITE_FAULT, "cannot create " + file.parent_path().string());

  // The lock lives on its own file: the store itself is replaced by rename,
  // and a lock on a replaced inode would no longer exclude anybody.
  fs::path lockPath = file;
  lockPath += ".lock";
  FileDescriptor lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (lock.get() < 0) throwErrno(errno, ERROR_WRITE_FAULT, "cannot open " + lockPath.string());
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) throwErrno(errno, ERROR_WRITE_FAULT, "cannot lock " + lockPath.string());
  }

  // Read only after the lock is held, so that `change` sees the last writer's values and cannot
  // undo them.
  IniDocument doc = readIniFile(file);
  if (!change(doc)) return;
  std::string text = formatIni(doc, header);

  // One writer at a time holds the lock, so a fixed name for the new file is
  // safe; one left behind by a crash is simply overwritten.
  fs::path fresh = file;
  fresh += ".new";
  FileDescriptor out(::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out.get() < 0) throwErrno(errno, ERROR_WRITE_FAULT, "cannot create " + fresh.string());
  try {
    writeAll(out.get(), text, fresh);
    // The contents must reach the disk before the rename; otherwise a power loss could leave the
    // store's name on an empty or partial file.
    if (::fsync(out.get()) != 0 || out.close() != 0) {
      throwErrno(errno, ERROR_WRITE_FAULT, "cannot write " + fresh.string());
    }
    // The rename swaps the file in one step, so a reader without the lock sees the whole old store
    // or the whole new one.
    if (::rename(fresh.c_str(), file.c_str()) != 0) {
      throwErrno(errno, ERROR_WRITE_FAULT, "cannot replace " + file.string());
    }
  } catch (...) {
    ::unlink(fresh.c_str());
    // The old store is still in place here, since nothing inside the try can fail after the rename
    // succeeds.
    throw;
  }
  // Makes the rename itself survive a power loss.
  FileDescriptor dir(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The result is ignored: the new store is already in place, and a failure here would only leave
  // its durability uncertain.
  if (dir.get() >= 0) ::fsync(dir.get());
}

}  // namespace quorlin::platform
