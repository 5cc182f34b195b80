#include "config/config.h"

#include "engine/report/locale.h"

#include <QFileInfo>
#include <sys/stat.h>
#include <unistd.h>
#include <QSettings>
#include <QRegularExpression>
#include <QString>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <initializer_list>
#include <set>
#include <sstream>
#include <limits>
#include <optional>
#include <tuple>
#include <utility>

#include "decimal/decimal.h"

namespace quorlin::config {
namespace {

// A whole number of at least 0 within int's range, or nothing.
std::optional<int> wholeNumber(const std::string& text) {
  const auto v = decimal::parse(text);
  // The range is tested before the cast, because converting a floating value that int cannot hold
  // is undefined. 0 passes, while 2.5 and 2147483648 do not.
  if (!v || *v < 0 || *v != std::floor(*v) || *v > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(*v);
}

// "sha256:HEX db1,db2" (or "*"): 64 hex digits, then at least one name,
// then, optionally, one right (request, author or admin).
std::optional<HttpClient> parseClient(const std::string& name, const std::string& entry) {
  constexpr std::string_view kPrefix = "sha256:";
  if (entry.rfind(kPrefix, 0) != 0) return std::nullopt;
  const std::size_t space = entry.find(' ', kPrefix.size());
  HttpClient client{name, entry.substr(kPrefix.size(), space - kPrefix.size()), {}};
  if (client.tokenSha256.size() != 64 ||
      client.tokenSha256.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    return std::nullopt;
  for (char& c : client.tokenSha256) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  QString list = space == std::string::npos ? QString() : QString::fromStdString(entry.substr(space + 1)).trimmed();
  // A last word after a space, not after a comma: the list's own names
  // never hold a space.
  for (std::size_t i = 0; i < std::size(kRightNames); ++i) {
    const QString word = QString::fromLatin1(kRightNames[i].data(), static_cast<qsizetype>(kRightNames[i].size()));
    if (!list.endsWith(word) || list.size() <= word.size() || !list.at(list.size() - word.size() - 1).isSpace())
      continue;
    const QString before = list.left(list.size() - word.size()).trimmed();
    if (before.endsWith(',')) continue;
    client.right = static_cast<Right>(i);
    client.rightNamed = true;
    list = before;
    break;
  }
  for (const QString& db : list.split(',', Qt::SkipEmptyParts))
    if (!db.trimmed().isEmpty()) client.databases.push_back(db.trimmed().toStdString());
  if (client.databases.empty()) return std::nullopt;
  // A name that is no database and holds a space is a right misspelt.
  for (const std::string& db : client.databases)
    if (db.find_first_of(" \t") != std::string::npos) return std::nullopt;
  return client;
}

constexpr std::string_view kQueueSection = "queue";

std::string lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// How far `given` is from the known name `known`, ignoring case: the edits
// (insert, delete, change, swap of neighbours) between them, or 1 when one
// of them begins the other with three letters or more ("retry" for
// retry_seconds). Nothing when they are too far apart to be a slip: more
// than one edit in three letters of the known name.
std::optional<std::size_t> nameDistance(const std::string& given, const std::string& known) {
  const std::string a = lowered(given), b = lowered(known);
  if (a.size() >= 3 && (b.starts_with(a) || a.starts_with(b))) return a == b ? 0 : 1;
  // Optimal string alignment distance, row by row.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i)
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  const std::size_t distance = d[a.size()][b.size()];
  if (distance > std::max<std::size_t>(1, b.size() / 3)) return std::nullopt;
  return distance;
}

// One section header or key line of an INI text, as the INI reader sees it:
// blank lines and comments (;) skipped, a value's continuation lines (a line
// ending in a backslash) taken with it, "[General]" and the keys before any
// section outside every section (an empty section). `key` is empty for a
// header. A line that begins with # is skipped too: the reader takes it as
// a key that no read asks for, so it is as good as a comment, which is how
// it was meant.
struct IniLine {
  int line;
  std::string section;
  std::string key;
};

std::vector<IniLine> scanIni(const std::string& text) {
  std::vector<IniLine> lines;
  std::string section;
  int number = 0;
  bool continued = false;
  // A UTF-8 byte order mark (an editor's) is no part of the first line.
  for (std::size_t start = text.starts_with("\xEF\xBB\xBF") ? 3 : 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const bool wasContinued = continued;
    continued = !line.empty() && line.back() == '\\';
    if (wasContinued) continue;
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == ';' || line[first] == '#') continue;
    const std::size_t last = line.find_last_not_of(" \t");
    if (line[first] == '[' && line[last] == ']') {
      section = line.substr(first + 1, last - first - 1);
      if (section == "General") section.clear();
      lines.push_back({number, section, {}});
      continue;
    }
    const std::size_t equals = line.find('=', first);
    if (equals == std::string::npos) continue;
    const std::size_t keyEnd = line.find_last_not_of(" \t", equals == 0 ? 0 : equals - 1);
    if (keyEnd == std::string::npos || keyEnd < first || equals == first) continue;
    lines.push_back({number, section, line.substr(first, keyEnd - first + 1)});
  }
  return lines;
}

class Reader {
 public:
  Reader(const QString& path, Config& config) : settings_(path, QSettings::IniFormat), path_(path), config_(config) {}

  void read(const std::string& section, const std::string& key, int& target) {
    const std::optional<std::string> found = text(section + "/" + key);
    if (!found) return;
    if (auto n = wholeNumber(*found)) {
      target = *n;
      return;
    }
    config_.problems.push_back(path_.toStdString() + ": [" + section + "] " + key +
                               " must be a whole number of 0 or more, not '" + *found + "'; using " +
                               std::to_string(target) + ".");
  }

  // A text value ("section/key"), commas kept; nullopt when the key is
  // missing. Every key asked for becomes a known one (see checkNames).
  std::optional<std::string> text(const std::string& key) {
    const std::size_t slash = key.find('/');
    known_[key.substr(0, slash)].insert(slash == std::string::npos ? std::string() : key.substr(slash + 1));
    const QVariant value = settings_.value(QString::fromStdString(key));
    if (!value.isValid()) return std::nullopt;
    // The INI reader splits a text at commas into a list; join it back so
    // the value (and a message) is what the file says.
    return (value.typeId() == QMetaType::QStringList ? value.toStringList().join(",") : value.toString())
        .toStdString();
  }

  // Takes a present text as it stands, without any check; only a missing key keeps the default.
  void read(const std::string& section, const std::string& key, std::string& target) {
    if (auto v = text(section + "/" + key)) target = *v;
  }

  // Each key of `section` with its text, by key.
  // Its keys are names of the site's own, so none of them is unknown.
  std::vector<std::pair<std::string, std::string>> section(const std::string& name) {
    freeSections_.insert(name);
    known_[name];
    std::vector<std::pair<std::string, std::string>> entries;
    settings_.beginGroup(QString::fromStdString(name));
    const QStringList keys = settings_.childKeys();
    settings_.endGroup();
    for (const QString& key : keys)
      entries.emplace_back(key.toStdString(), text(name + "/" + key.toStdString()).value_or(""));
    return entries;
  }

  // A key that takes one of a few words (the first is the default): the
  // value its word names; another word is told, and `target` kept.
  template <typename T>
  void choose(const std::string& section, const std::string& key,
              std::initializer_list<std::pair<const char*, T>> words, T& target) {
    const std::optional<std::string> found = text(section + "/" + key);
    if (!found) return;
    std::string list;
    for (const auto& [word, value] : words) {
      if (*found == word) {
        target = value;
        return;
      }
      list += list.empty() ? word : std::string(" or ") + word;
    }
    problem(section, key, "must be " + list + ", not '" + *found + "'; using " + words.begin()->first + ".");
  }

  // The caller supplies the rest of the sentence after the key, including what happens instead.
  void problem(const std::string& section, const std::string& key, const std::string& what) {
    config_.problems.push_back(path_.toStdString() + ": [" + section + "] " + key + " " + what);
  }

  void read(const std::string& section, const std::string& key, bool& target) {
    std::string text;
    read(section, key, text);
    if (text.empty()) return;
    if (text == "on") target = true;
    else if (text == "off") target = false;
    else
      config_.problems.push_back(path_.toStdString() + ": [" + section + "] " + key + " must be on or off, not '" +
                                 text + "'; using " + (target ? "on" : "off") + ".");
  }

  bool readable() const { return settings_.status() == QSettings::NoError; }

  // Tells each section and key of the file that no read above asked for,
  // with the closest known name; one that is or may have been meant for
  // [queue] sets mustNotStart. The known names are exactly those read, so
  // this runs after every read.
  void checkNames(const std::string& fileText) {
    std::set<std::string> toldSections;
    std::set<std::pair<std::string, std::string>> toldKeys;
    for (const IniLine& entry : scanIni(fileText)) {
      const std::string at = path_.toStdString() + " line " + std::to_string(entry.line) + ": ";
      const bool outside = entry.section.empty();
      if (!outside && !known_.count(entry.section)) {
        if (!toldSections.insert(entry.section).second) continue;
        const std::optional<Name> meant = closest(entry.section, {});
        const bool queue = meant && meant->section == kQueueSection;
        config_.problems.push_back(at + "unknown section [" + entry.section + "]" +
                                   (meant ? "; did you mean [" + meant->section + "]? Nothing in it is read."
                                          : ": nothing in it is read."));
        config_.mustNotStart |= queue;
        continue;
      }
      const auto keys = known_.find(entry.section);
      if (entry.key.empty() || freeSections_.count(entry.section) || (keys != known_.end() && keys->second.count(entry.key)))
        continue;
      if (!toldKeys.emplace(entry.section, entry.key).second) continue;
      const std::optional<Name> meant = closest(entry.section, entry.key);
      std::string told = at + "unknown key '" + entry.key + "' " +
                         (outside ? std::string("outside any section") : "in [" + entry.section + "]");
      if (meant && meant->section == entry.section) told += "; did you mean '" + meant->key + "'?";
      else if (meant) told += "; did you mean [" + meant->section + "] " + meant->key + "?";
      else told += "; it is not read.";
      config_.problems.push_back(told);
      config_.mustNotStart |= entry.section == kQueueSection || (meant && meant->section == kQueueSection);
    }
  }

 private:
  struct Name {
    std::string section;
    std::string key;  // empty for a section
  };

  // The known name closest to `key` (or, for an empty key, to the section
  // `section`): the section's own keys first, then every section's.
  std::optional<Name> closest(const std::string& section, const std::string& key) const {
    std::optional<Name> best;
    std::size_t bestDistance = 0;
    auto consider = [&](const std::string& candidateSection, const std::string& candidateKey, std::size_t penalty) {
      const std::string& given = key.empty() ? section : key;
      const std::string& candidate = key.empty() ? candidateSection : candidateKey;
      const std::optional<std::size_t> d = nameDistance(given, candidate);
      if (!d || (best && *d + penalty >= bestDistance)) return;
      best = Name{candidateSection, candidateKey};
      bestDistance = *d + penalty;
    };
    for (const auto& [candidateSection, keys] : known_) {
      if (key.empty()) {
        consider(candidateSection, {}, 0);
        continue;
      }
      if (freeSections_.count(candidateSection)) continue;
      for (const std::string& candidateKey : keys)
        if (!candidateKey.empty()) consider(candidateSection, candidateKey, candidateSection == section ? 0 : 1);
    }
    return best;
  }

  QSettings settings_;
  QString path_;
  Config& config_;
  std::map<std::string, std::set<std::string>> known_;  // section -> keys read
  std::set<std::string> freeSections_;                   // sections of the site's own names
};

}  // namespace

Config loadConfig(const std::string& programFolder) {
  Config config;
  const QString path = QString::fromStdString(programFolder + "/" + std::string(kConfigFileName));
  if (!QFileInfo::exists(path)) return config;
  struct stat st {};
  if (::lstat(path.toLocal8Bit().constData(), &st) == 0 && st.st_uid != 0 && st.st_uid != ::geteuid()) {
    config.problems.push_back(path.toStdString() + " belongs to the user " + std::to_string(st.st_uid) +
                              ", neither root nor this program's user; it is not read (a member of the folder's "
                              "group may have put it there): using the defaults.");
    return config;
  }
  Reader in(path, config);
  if (!in.readable()) {
    config.problems.push_back(path.toStdString() + " could not be read; using the defaults.");
    return config;
  }
  in.read("limits", "seconds", config.limits.seconds);
  in.read("limits", "pages", config.limits.pages);
  in.read("limits", "memory_mb", config.limits.memoryMb);
  in.read("limits", "row_memory_mb", config.limits.rowMemoryMb);
  in.read("limits", "output_mb", config.limits.outputMb);
  in.read("queue", "retry_seconds", config.queue.retrySeconds);
  in.read("queue", "lease_seconds", config.queue.leaseSeconds);
  if (config.queue.leaseSeconds == 0) {
    config.problems.push_back(path.toStdString() + ": [queue] lease_seconds must be 1 or more, not '0'; using 30.");
    config.queue.leaseSeconds = 30;
  }
  in.read("queue", "url", config.queue.url);
  in.read("queue", "wake_ups", config.queue.wakeUps);


  in.read("output", "keep_hours", config.output.keepHours);
  in.choose("output", "store", {{"folder", OutputStore::Folder}, {"queue", OutputStore::Queue}}, config.output.store);
  in.choose("output", "names", {{"recycle", OutputNames::Recycle}, {"unique", OutputNames::Unique}},
            config.output.names);
  in.read("output", "pdf_a", config.output.pdfA);
  in.choose("output", "csv_formulas",
            {{"neutralise", exporting::CsvFormulas::Neutralise}, {"keep", exporting::CsvFormulas::Keep}},
            config.output.csvFormulas);

  if (auto locale = in.text("output/locale")) {
    if (const std::string why = engine::localeProblem(*locale); why.empty()) config.output.locale = *locale;
    else in.problem("output", "locale", why + "; using the built-in one.");
  }

  in.read("http", "listen", config.http.listen);
  in.read("http", "max_body_kb", config.http.maxBodyKb);
  in.read("http", "base_url", config.http.baseUrl);
  in.read("http", "wait_seconds", config.http.waitSeconds);
  in.read("http", "threads", config.http.threads);
  in.read("http", "header_seconds", config.http.headerSeconds);
  in.read("http", "body_seconds", config.http.bodySeconds);
  in.read("http", "idle_seconds", config.http.idleSeconds);
  in.read("http", "max_connections", config.http.maxConnections);
  in.read("http", "max_connections_per_address", config.http.maxConnectionsPerAddress);
  in.read("http", "keep_days", config.http.keepDays);
  if (auto origins = in.text("http/cors_origins")) {
    for (const QString& o : QString::fromStdString(*origins).split(QRegularExpression("[\\s,]+"), Qt::SkipEmptyParts)) {
      // scheme://host[:port], as a browser sends Origin: no path, no slash.
      static const QRegularExpression shape("^https?://[A-Za-z0-9.\\-\\[\\]:]+$");
      if (shape.match(o).hasMatch()) config.http.corsOrigins.push_back(o.toStdString());
      else in.problem("http", "cors_origins", "names '" + o.toStdString() + "', which is not an origin (http://host or https://host:port, no path); it is left out.");
    }
  }
  if (auto hosts = in.text("http/callback_hosts")) {
    for (std::size_t start = 0; start <= hosts->size();) {
      const std::size_t comma = std::min(hosts->find(',', start), hosts->size());
      std::string host = hosts->substr(start, comma - start);
      host.erase(0, host.find_first_not_of(" \t"));
      host.erase(host.find_last_not_of(" \t") + 1);
      if (!host.empty()) config.http.callbackHosts.push_back(host);
      start = comma + 1;
    }
  }
  in.read("http", "callback_retry_ms", config.http.callbackRetryMs);
  if (config.http.callbackRetryMs == 0) {
    in.problem("http", "callback_retry_ms", "must be 1 or more, not '0'; using 1000.");
    config.http.callbackRetryMs = 1000;
  }
  in.read("archive", "keep_days", config.archive.keepDays);
  // A deadline of 0 would close every connection at once; threads and
  // connections need at least one.
  for (auto [key, value, fallback] : {std::tuple{"threads", &config.http.threads, 16},
                                      std::tuple{"header_seconds", &config.http.headerSeconds, 10},
                                      std::tuple{"body_seconds", &config.http.bodySeconds, 30},
                                      std::tuple{"idle_seconds", &config.http.idleSeconds, 5},
                                      std::tuple{"max_connections", &config.http.maxConnections, 4096}})
    if (*value == 0) {
      in.problem("http", key, "must be 1 or more, not '0'; using " + std::to_string(fallback) + ".");
      *value = fallback;
    }
  for (auto& [name, path] : in.section("databases")) config.databases[name] = path;
  for (auto& [name, entry] : in.section("tokens")) {
    if (auto client = parseClient(name, entry)) config.clients.push_back(std::move(*client));
    else in.problem("tokens", name, "must be sha256:HEX followed by its databases (a comma list or *) and, optionally, one right (request, author or admin); the client is left out.");
  }
  for (auto& [name, secret] : in.section("callback_secrets")) config.callbackSecrets[name] = secret;
  // Last: every read above has made its key known.
  std::ifstream file(path.toStdString(), std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  in.checkNames(text.str());
  return config;
}

std::string_view rightName(Right r) { return kRightNames[static_cast<std::size_t>(r)]; }

std::string startRefusal(const std::string& programFolder) {
  return "not started: a mistake in [queue] of " + programFolder + "/" + std::string(kConfigFileName) +
         " (above) could have it serve another queue than the one meant; correct it and start again.";
}

}  // namespace quorlin::config
