// engine/data/date_rule.h: which texts of a requester's database are dates.
//
// SQLite has no date type; dates are stored as ISO texts. One rule decides
// which texts are dates, for the record source of every report and for the
// raw export alike (docs/reports.md, "Dates in the database"):
//   - in a column whose declared type names a date or a time (DATE,
//     DATETIME, TIMESTAMP, TIME; letter case ignored), every text that
//     parseIsoDate reads: "YYYY-MM-DD", then optionally ' ' or 'T' and
//     "HH:MM", "HH:MM:SS" or "HH:MM:SS.fff";
//   - in every other column, and in computed columns, only a text that is
//     wholly "YYYY-MM-DD", "YYYY-MM-DD HH:MM" or "YYYY-MM-DD HH:MM:SS" (or
//     with 'T'), so that a longer text that merely begins with a date stays
//     text.
// In both cases an impossible date ("2023-02-30") stays text.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "engine/report/value.h"
#include "sqlite/sqlite.h"

namespace quorlin::engine {

// For each result column of `st`, whether its declared type names a date or
// a time. `st` must be prepared; it need not have been stepped.
std::vector<bool> dateColumns(const sqlite::Statement& st);

// The date that `text`, read from a column of the kind `dateColumn` says,
// stands for; nothing when it is text.
std::optional<DateValue> storedDate(std::string_view text, bool dateColumn);

}  // namespace quorlin::engine
