// server/queue/produce_report_internal.h: the split of a request's query
// fields, apart from the public header so that only report production and
// its tests see it.
#pragma once

#include <string>
#include <vector>

namespace quorlin::queue {

// Splits one field by the delimiter as the queue's requests are written for:
// items end at the delimiter, the scan steps over one character, the loop
// stops at the first empty item, and the last item is trimmed of spaces.
// Throws std::out_of_range ("Subscript out of range") past 100 items.
std::vector<std::string> splitQueryField(const std::string& field, const std::string& delimiter);

}  // namespace quorlin::queue
