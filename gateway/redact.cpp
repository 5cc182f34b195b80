/*
 * Swaps server paths for labels by plain substring search. add() files up to three spellings of
 * one path in a shared list and re-sorts it longest first. Both replacing methods walk that list
 * in order, so the entry of a folder cannot break up the longer path of a file inside it.
 */
#include "gateway/redact.h"

#include <algorithm>
#include <filesystem>

#include "client/queue_html.h"
#include "pguri/pguri.h"

namespace quorlin::gateway {
namespace {

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted label, so a label that contains its own path does not
  // loop.
  for (std::size_t p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size()))
    text.replace(p, from.size(), to);
}

std::string withoutTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

void PathRedactor::add(const std::string& path, const std::string& label) {
  std::error_code ec;
  const std::string canonical = std::filesystem::weakly_canonical(path, ec).string();
  // The engine's messages and the queue's status table name a PostgreSQL
  // database without its password: that form gets the label too.
  const std::string redacted = pguri::isUri(path) ? pguri::redactedUri(path) : std::string();
  for (const std::string& p : {withoutTrailingSlash(path), ec ? std::string() : withoutTrailingSlash(canonical),
                               redacted}) {
    // Also drops the empty strings that stand for a failed canonical form or a path that is no
    // URI.
    if (p.size() < 2) continue;
    // A spelling already listed keeps its first label.
    if (std::none_of(paths_.begin(), paths_.end(), [&](const auto& e) { return e.first == p; }))
      paths_.emplace_back(p, label);
  }
  std::stable_sort(paths_.begin(), paths_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

std::string PathRedactor::operator()(std::string text) const {
  for (const auto& [path, label] : paths_) replaceAll(text, path, label);
  return text;
}

std::string PathRedactor::html(std::string text) const {
  for (const auto& [path, label] : paths_) {
    // The escaped form goes first: "/a&b" stands in HTML as "/a&amp;b".
    replaceAll(text, client::escapeHtml(path), client::escapeHtml(label));
    replaceAll(text, path, client::escapeHtml(label));
  }
  return text;
}

}  // namespace quorlin::gateway
