// gateway/redact.h: server paths taken out of every text the gateway hands
// to its callers.
//
// Error texts of the queue and the engine name files (the requester's
// database, the report folder, the queue); callers see a label in their
// place, such as "[database sales]" or "[report folder]", while the log
// keeps the paths. Threads: a const PathRedactor may be used from any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace quorlin::gateway {

class PathRedactor {
 public:
  // Texts will show `label` where they showed `path` (or its canonical form;
  // a trailing "/" does not count). Paths of fewer than two characters are
  // ignored, so "/" never becomes a label.
  void add(const std::string& path, const std::string& label);

  // `text` with every known path replaced, the longest first.
  std::string operator()(std::string text) const;
  // The same for an HTML text, whose paths may also appear escaped.
  std::string html(std::string text) const;

 private:
  std::vector<std::pair<std::string, std::string>> paths_;  // longest first
};

}  // namespace quorlin::gateway
