/*
 * Maps a name to a zero-based slot and reads that slot as a Value, with blank requests folded into
 * Null.
 */
#include "engine/report/request_values.h"

namespace quorlin::engine {

std::optional<std::size_t> requestValueIndex(std::string_view name) {
  if (name.size() < 2 || name.size() > 3 || (name[0] != 'P' && name[0] != 'p')) return std::nullopt;
  if (name == "P10" || name == "p10") return 9;
  if (name.size() == 2 && name[1] >= '1' && name[1] <= '9') return static_cast<std::size_t>(name[1] - '1');
  return std::nullopt;
}

// `index` must be 0 to 9, as requestValueIndex returns it; at() throws std::out_of_range beyond
// that.
Value requestValue(const RequestValues& values, std::size_t index) {
  const std::optional<std::string>& v = values.at(index);
  if (!v || v->empty() || *v == " ") return Value{};
  return Value{*v};
}

}  // namespace quorlin::engine
