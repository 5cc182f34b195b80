// engine/report/request_values.h: the request's free values P1 to P10 as a
// report's expressions read them.
//
// A page passes up to ten values with its request; a report reads them as
// [P1] .. [P10], so it can print "Prepared for ..." without a rewritten
// query. A field or a text box of the same name comes first (see
// docs/reports.md). Pure functions; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "engine/report/value.h"

namespace quorlin::engine {

// P1 .. P10 of one request, as the queue row holds them; nullopt for Null.
using RequestValues = std::array<std::optional<std::string>, 10>;

// 0 .. 9 for the names P1 .. P10 (letter case ignored); nullopt for every
// other name ("P0", "P11", "P01").
std::optional<std::size_t> requestValueIndex(std::string_view name);

// What [Pn] shows: Null when the page gave no value, that is when the row
// holds Null, "" or the single space a page's omitted value is queued as;
// the text otherwise.
Value requestValue(const RequestValues& values, std::size_t index);

}  // namespace quorlin::engine
