#include "config/config.h"

#include <QFileInfo>
#include <QSettings>
#include <QString>

#include <cmath>
#include <limits>
#include <optional>

#include "decimal/decimal.h"

namespace quorlin::config {
namespace {

// A whole number of at least 0 within int's range, or nothing.
std::optional<int> wholeNumber(const std::string& text) {
  const auto v = decimal::parse(text);
  if (!v || *v < 0 || *v != std::floor(*v) || *v > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(*v);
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

  void read(const std::string& section, const std::string& key, std::string& target) {
    const QVariant value = settings_.value(QString::fromStdString(section + "/" + key));
    if (!value.isValid()) return;
    target = (value.typeId() == QMetaType::QStringList ? value.toStringList().join(",") : value.toString())
                 .toStdString();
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
  Reader in(path, config);
  if (!in.readable()) {
    config.problems.push_back(path.toStdString() + " could not be read; using the defaults.");
    return config;
  }
  in.read("limits", "seconds", config.limits.seconds);
  in.read("limits", "pages", config.limits.pages);
  in.read("limits", "memory_mb", config.limits.memoryMb);
  in.read("queue", "retry_seconds", config.queue.retrySeconds);
  in.read("queue", "lease_seconds", config.queue.leaseSeconds);
  if (config.queue.leaseSeconds == 0) {
    config.problems.push_back(path.toStdString() + ": [queue] lease_seconds must be 1 or more, not '0'; using 30.");
    config.queue.leaseSeconds = 30;
  }
  in.read("queue", "url", config.queue.url);
  in.read("queue", "wake_ups", config.queue.wakeUps);
  return config;
}

}  // namespace quorlin::config
