#include "gateway/tokens.h"

#include <QCryptographicHash>

#include <cctype>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "config/config.h"
#include "platform/random.h"
#include "server/settings/settings_file.h"

namespace quorlin::gateway {
namespace {

// Keeps out "=", ",", spaces and brackets, which would change the meaning of the line written. The
// cast matters because isalnum is undefined for negative char values.
bool isPlainName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.' && c != '-') return false;
  return true;
}

std::string trimmed(const std::string& line) {
  // Cutting "\r" lets headers and names match in files with Windows line ends.
  const std::size_t b = line.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  return line.substr(b, line.find_last_not_of(" \t\r") - b + 1);
}

// Sets `name`=`value` in `section` of folder/quorlin.conf, keeping every
// other line as it is (the section is added when missing). An existing
// entry is replaced when `replace`, else refused.
void setEntry(const std::string& folder, const std::string& section, const std::string& name, const std::string& value,
              bool replace) {
  const std::string path = folder + "/" + std::string(config::kConfigFileName);
  std::vector<std::string> lines;
  {
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    if (in.bad()) throw std::runtime_error("Cannot read " + path + ".");
  }
  // The section: from its header to the next section.
  const std::string wanted = "[" + section + "]";
  std::size_t header = lines.size(), end = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string t = trimmed(lines[i]);
    if (header == lines.size()) {
      if (t == wanted) header = i;
    } else if (!t.empty() && t.front() == '[') {
      end = i;
      break;
    }
  }
  std::size_t insertAt = lines.size();
  std::optional<std::size_t> existing;
  if (header < lines.size()) {
    insertAt = header + 1;
    for (std::size_t i = header + 1; i < end; ++i) {
      const std::string t = trimmed(lines[i]);
      if (t.empty()) continue;
      insertAt = i + 1;
      if (t.front() != '#' && t.front() != ';' && trimmed(t.substr(0, t.find('='))) == name) existing = i;
    }
  } else {
    if (!lines.empty() && !trimmed(lines.back()).empty()) lines.emplace_back();
    lines.emplace_back(wanted);
    insertAt = lines.size();
  }
  if (existing && !replace)
    throw std::runtime_error("The client '" + name + "' already has a token in " + path +
                             "; remove it first (quorlin token remove " + name + ") to give it a new one.");
  if (existing) lines[*existing] = name + "=" + value;
  else lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insertAt), name + "=" + value);

  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  // Written whole and renamed over the old file, so a reader never sees
  // half; the group that shares the folder may read it but never add a token.
  settings::writeSettingsFile(path, text);
}

}  // namespace

std::string tokenSha256(std::string_view token) {
  return QCryptographicHash::hash(QByteArrayView(token.data(), static_cast<qsizetype>(token.size())),
                                  QCryptographicHash::Sha256)
      .toHex()
      .toStdString();
}

std::string newToken() { return platform::randomUrlToken(32); }

namespace {

// quorlin.conf of `folder`, line by line.
std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  if (in.bad()) throw std::runtime_error("Cannot read " + path + ".");
  return lines;
}

// The lines of [section]: from after its header to the next section;
// nothing when the file has no such section.
std::optional<std::pair<std::size_t, std::size_t>> sectionLines(const std::vector<std::string>& lines,
                                                                const std::string& section) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (trimmed(lines[i]) != "[" + section + "]") continue;
    std::size_t end = i + 1;
    while (end < lines.size() && (trimmed(lines[end]).empty() || trimmed(lines[end]).front() != '[')) ++end;
    return std::pair{i + 1, end};
  }
  return std::nullopt;
}

// Whether the line is a client's and names `name`.
bool namesClient(const std::string& line, const std::string& name) {
  const std::string t = trimmed(line);
  return !t.empty() && t.front() != '#' && t.front() != ';' && trimmed(t.substr(0, t.find('='))) == name;
}

void writeLines(const std::string& path, const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  // Written whole and renamed over the old file, so a reader never sees
  // half; the group that shares the folder may read it but never add a token.
  settings::writeSettingsFile(path, text);
}

}  // namespace

std::string addClientToken(const std::string& folder, const std::string& name,
                           const std::vector<std::string>& databases, std::optional<config::Right> right) {
  if (!isPlainName(name))
    throw std::runtime_error("A client's name is made of letters, digits, '_', '.' and '-', not '" + name + "'.");
  if (databases.empty()) throw std::runtime_error("Name the databases the client may use (--databases sales,hr or '*').");
  std::string list;
  for (const std::string& db : databases) {
    if (db != "*" && !isPlainName(db))
      throw std::runtime_error("A database's short name is made of letters, digits, '_', '.' and '-', not '" + db + "'.");
    list += (list.empty() ? "" : ",") + db;
  }

  const std::string token = newToken();
  setEntry(folder, "tokens", name,
           "sha256:" + tokenSha256(token) + " " + list +
               (right ? " " + std::string(config::rightName(*right)) : std::string()),
           false);
  // Every client can be sent callbacks: its secret is made with its token.
  setCallbackSecret(folder, name);
  return token;
}

void removeClientToken(const std::string& folder, const std::string& name) {
  const std::string path = folder + "/" + std::string(config::kConfigFileName);
  std::vector<std::string> lines = readLines(path);
  // Its token's line, and its callback secret's with it.
  std::size_t tokens = 0;
  for (const char* section : {"tokens", "callback_secrets"}) {
    const auto range = sectionLines(lines, section).value_or(std::pair<std::size_t, std::size_t>{0, 0});
    for (std::size_t i = range.second; i-- > range.first;)
      if (namesClient(lines[i], name)) {
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
        if (std::string_view(section) == "tokens") ++tokens;
      }
  }
  if (tokens == 0) throw std::runtime_error("[tokens] of " + path + " has no client '" + name + "'.");
  writeLines(path, lines);
}

std::string setCallbackSecret(const std::string& folder, const std::string& name) {
  if (!isPlainName(name))
    throw std::runtime_error("A client's name is made of letters, digits, '_', '.' and '-', not '" + name + "'.");
  const std::string secret = platform::randomHex(32);
  setEntry(folder, "callback_secrets", name, secret, true);
  return secret;
}

}  // namespace quorlin::gateway
