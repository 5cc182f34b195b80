#include "config/config.h"

#include <QFileInfo>
#include <sys/stat.h>
#include <unistd.h>
#include <QSettings>
#include <QString>

#include <cctype>
#include <cmath>
#include <limits>
#include <optional>
#include <tuple>

#include "decimal/decimal.h"

namespace quorlin::config {
namespace {

// A whole number of at least 0 within int's range, or nothing.
std::optional<int> wholeNumber(const std::string& text) {
  const auto v = decimal::parse(text);
  if (!v || *v < 0 || *v != std::floor(*v) || *v > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(*v);
}

// "sha256:HEX db1,db2" (or "*"): 64 hex digits, then at least one name,
// then, for an administrator, the word "admin".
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
  constexpr std::string_view kAdmin = kAdminFlag;
  const QString admin = QString::fromLatin1(kAdmin.data(), static_cast<qsizetype>(kAdmin.size()));
  if (list.endsWith(admin) && list.size() > admin.size() && list.at(list.size() - admin.size() - 1).isSpace()) {
    const QString before = list.left(list.size() - admin.size()).trimmed();
    if (!before.endsWith(',')) {
      client.admin = true;
      list = before;
    }
  }
  for (const QString& db : list.split(',', Qt::SkipEmptyParts))
    if (!db.trimmed().isEmpty()) client.databases.push_back(db.trimmed().toStdString());
  if (client.databases.empty()) return std::nullopt;
  return client;
}

class Reader {
 public:
  Reader(const QString& path, Config& config) : settings_(path, QSettings::IniFormat), path_(path), config_(config) {}

  void read(const std::string& section, const std::string& key, int& target) {
    const QVariant value = settings_.value(QString::fromStdString(section + "/" + key));
    if (!value.isValid()) return;
    // The INI reader splits a text at commas into a list; join it back so
    // the message shows what the file says.
    const std::string text = (value.typeId() == QMetaType::QStringList ? value.toStringList().join(",")
                                                                        : value.toString())
                                 .toStdString();
    if (auto n = wholeNumber(text)) {
      target = *n;
      return;
    }
    config_.problems.push_back(path_.toStdString() + ": [" + section + "] " + key +
                               " must be a whole number of 0 or more, not '" + text + "'; using " +
                               std::to_string(target) + ".");
  }

  // A text value, commas kept; nullopt when the key is missing.
  std::optional<std::string> text(const std::string& key) const {
    const QVariant value = settings_.value(QString::fromStdString(key));
    if (!value.isValid()) return std::nullopt;
    return (value.typeId() == QMetaType::QStringList ? value.toStringList().join(",") : value.toString())
        .toStdString();
  }

  void read(const std::string& section, const std::string& key, std::string& target) {
    if (auto v = text(section + "/" + key)) target = *v;
  }

  // Each key of `section` with its text, by key.
  std::vector<std::pair<std::string, std::string>> section(const std::string& name) {
    std::vector<std::pair<std::string, std::string>> entries;
    settings_.beginGroup(QString::fromStdString(name));
    const QStringList keys = settings_.childKeys();
    settings_.endGroup();
    for (const QString& key : keys)
      entries.emplace_back(key.toStdString(), text(name + "/" + key.toStdString()).value_or(""));
    return entries;
  }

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

 private:
  QSettings settings_;
  QString path_;
  Config& config_;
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
  if (auto names = in.text("output/names")) {
    if (*names == "unique") config.output.names = OutputNames::Unique;
    else if (*names != "recycle") in.problem("output", "names", "must be recycle or unique, not '" + *names + "'; using recycle.");
  }
  if (auto formulas = in.text("output/csv_formulas")) {
    if (*formulas == "keep") config.output.csvFormulas = exporting::CsvFormulas::Keep;
    else if (*formulas != "neutralise")
      in.problem("output", "csv_formulas", "must be neutralise or keep, not '" + *formulas + "'; using neutralise.");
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
    else in.problem("tokens", name, "must be sha256:HEX followed by its databases (a comma list or *) and, for an administrator, admin; the client is left out.");
  }
  return config;
}

}  // namespace quorlin::config
