#include "engine/text/text.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QString>

#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <tuple>

namespace quorlin::engine {

void ensureGuiApplication() {
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return;
  if (QCoreApplication::instance())
    throw std::runtime_error("The report engine needs a QGuiApplication, but this program created a QCoreApplication.");
  // Without a display Qt would abort; the offscreen platform has real fonts.
  if (!std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static int argc = 1;
  static char name[] = "quorlin";
  static char* argv[] = {name, nullptr};
  static std::unique_ptr<QGuiApplication> app = std::make_unique<QGuiApplication>(argc, argv);
}

QFont qtFont(const pages::Font& f) {
  QFont font(QString::fromStdString(f.family));
  font.setPixelSize(std::max(1, static_cast<int>(std::lround(f.pointSize * 20.0))));
  font.setBold(f.bold);
  font.setItalic(f.italic);
  font.setUnderline(f.underline);
  font.setHintingPreference(QFont::PreferNoHinting);
  return font;
}

TextMetrics::TextMetrics(const pages::Font& font)
    : font_(qtFont(font)), metrics_(font_), lineSpacing_(metrics_.lineSpacing()), ascent_(metrics_.ascent()) {}

double TextMetrics::width(const std::string& utf8) const {
  return metrics_.horizontalAdvance(QString::fromStdString(utf8));
}

std::vector<std::string> TextMetrics::wrap(const std::string& utf8, double width) const {
  std::vector<std::string> out;
  const QString all = QString::fromStdString(utf8);
  const QStringList paragraphs = all.split(QLatin1Char('\n'));
  for (QString para : paragraphs) {
    if (para.endsWith(QLatin1Char('\r'))) para.chop(1);
    if (metrics_.horizontalAdvance(para) <= width) {
      out.push_back(para.toStdString());
      continue;
    }
    QString line;
    int i = 0;
    const int n = static_cast<int>(para.size());
    while (i < n) {
      // The next word with the blanks that follow it.
      int j = i;
      while (j < n && para[j] != QLatin1Char(' ')) ++j;
      while (j < n && para[j] == QLatin1Char(' ')) ++j;
      QString word = para.mid(i, j - i);
      QString candidate = line + word;
      if (metrics_.horizontalAdvance(candidate.trimmed()) <= width || line.isEmpty()) {
        if (!line.isEmpty() || metrics_.horizontalAdvance(word.trimmed()) <= width) {
          line = candidate;
          i = j;
          continue;
        }
        // A word wider than the line: as many characters as fit.
        int k = 1;
        while (k < word.size() && metrics_.horizontalAdvance(word.left(k + 1)) <= width) ++k;
        if (k < word.size() && word[k - 1].isHighSurrogate()) ++k;
        out.push_back(word.left(k).toStdString());
        i += k;
        continue;
      }
      while (line.endsWith(QLatin1Char(' '))) line.chop(1);
      out.push_back(line.toStdString());
      line.clear();
    }
    while (line.endsWith(QLatin1Char(' '))) line.chop(1);
    if (!line.isEmpty() || out.empty()) out.push_back(line.toStdString());
  }
  return out;
}

const TextMetrics& metricsFor(const pages::Font& f) {
  // The application first: statics die in reverse order, so it outlives the
  // fonts in the cache.
  ensureGuiApplication();
  static std::map<std::tuple<std::string, double, bool, bool, bool>, std::unique_ptr<TextMetrics>> cache;
  auto key = std::make_tuple(f.family, f.pointSize, f.bold, f.italic, f.underline);
  auto it = cache.find(key);
  if (it == cache.end()) it = cache.emplace(key, std::make_unique<TextMetrics>(f)).first;
  return *it->second;
}

}  // namespace quorlin::engine
