#include "gateway/download.h"

#include <charconv>
#include <cstdio>

namespace quorlin::gateway {

FileCheck checkFile(const GatewayRequest& r, const std::optional<queuedb::RecordedFile>& note) {
  if (!note) {
    // Written by a server of an earlier version (or before the server's
    // notes began): only a completion this gateway saw itself vouches.
    if (r.file) return {FileVerdict::Serve, *r.file};
    return {FileVerdict::Unvouched, {}};
  }
  if (note->sequence != r.sequence) return {FileVerdict::Replaced, {}};
  // The gateway saw the completion after the server noted it: a difference
  // means the file was replaced in between.
  if (r.file && *r.file != note->identity) return {FileVerdict::Replaced, {}};
  return {FileVerdict::Serve, note->identity};
}

std::optional<ByteRange> requestedRange(std::string_view header, std::uint64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  if (header.substr(0, kUnit.size()) != kUnit) return std::nullopt;
  const std::string_view spec = header.substr(kUnit.size());
  const std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos) return std::nullopt;
  // A number of the whole text given, or nullopt.
  auto number = [](std::string_view text) -> std::optional<std::uint64_t> {
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
  };
  const std::string_view from = spec.substr(0, dash), to = spec.substr(dash + 1);
  if (from.empty()) {  // the last `to` bytes
    const auto suffix = number(to);
    if (!suffix) return std::nullopt;
    if (*suffix == 0 || size == 0) return ByteRange{0, 0, false};
    const std::uint64_t length = std::min(*suffix, size);
    return ByteRange{size - length, length, true};
  }
  const auto first = number(from);
  const auto last = to.empty() ? first : number(to);  // "FIRST-": to the end
  if (!first || !last || *last < *first) return std::nullopt;
  if (*first >= size) return ByteRange{0, 0, false};
  return ByteRange{*first, (to.empty() ? size - 1 : std::min(*last, size - 1)) - *first + 1, true};
}

std::string entityTag(std::int64_t sequence, const queuedb::FileIdentity& identity) {
  char tag[96];
  std::snprintf(tag, sizeof tag, "\"%lld-%llx-%llx-%llx\"", static_cast<long long>(sequence),
                static_cast<unsigned long long>(identity.size), static_cast<unsigned long long>(identity.mtimeNs),
                static_cast<unsigned long long>(identity.inode));
  return tag;
}

bool matchesNoneMatch(std::string_view header, std::string_view tag) {
  const auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  while (!header.empty()) {
    const std::size_t comma = header.find(',');
    std::string_view one = trim(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    if (one == "*") return true;
    if (one.starts_with("W/")) one.remove_prefix(2);
    if (one == tag) return true;
  }
  return false;
}

}  // namespace quorlin::gateway
