/*
 * Turns the text PostgreSQL sends for a value into the engine's cell: pgKind maps a column's type
 * OID to a kind, and pgCell parses the text by that kind. A number or date that its parser does
 * not take is kept as text, so the value still shows as it was sent. No state is kept between
 * calls.
 */
#include "engine/data/pg_types.h"

#include <libpq-fe.h>

#include <charconv>
#include <memory>

#include "decimal/decimal.h"
#include "engine/data/date_rule.h"

namespace quorlin::engine {
namespace {

struct TypeRow {
  unsigned oid;
  PgKind kind;
};

// The built-in types' OIDs are fixed (pg_type.dat); every other type reads
// as text.
constexpr TypeRow kTypes[] = {
    {16, PgKind::Boolean},     {17, PgKind::Bytes},   {20, PgKind::Integer},   {21, PgKind::Integer},
    {23, PgKind::Integer},     {26, PgKind::Integer}, {700, PgKind::Real},     {701, PgKind::Real},
    {1700, PgKind::Numeric},   {1082, PgKind::Date},  {1114, PgKind::Timestamp}, {1184, PgKind::TimestampTz},
};

// Significant digits of a decimal text: from the first non-zero digit to the
// last, the point and an exponent left out.
int significantDigits(std::string_view text) {
  const std::size_t e = text.find_first_of("eE");
  if (e != std::string_view::npos) text = text.substr(0, e);
  // Zeros at either end do not count: 0.00120 gives 2 and 1000 gives 1, but 100.05 gives 5.
  std::size_t first = text.find_first_of("123456789");
  if (first == std::string_view::npos) return 0;
  std::size_t last = text.find_last_of("123456789");
  int n = 0;
  for (std::size_t i = first; i <= last; ++i) n += text[i] >= '0' && text[i] <= '9';
  return n;
}

// "2026-01-17 10:11:12.5+01", "...+05:30": the wall-clock part, without the
// offset that the session's time zone gave it.
std::string_view withoutOffset(std::string_view text) {
  // The date's own hyphens stand at 4 and 7, so a sign past 10 belongs to the offset; in
  // "2026-01-17 10:11:12.5+01" it is at 21.
  const std::size_t sign = text.find_last_of("+-");
  return sign != std::string_view::npos && sign > 10 ? text.substr(0, sign) : text;
}

Cell dateCell(std::string_view wallClock, std::string_view text) {
  if (auto date = parseIsoDate(wallClock)) return exporting::RawDate{*date, std::string(text)};
  return std::string(text);
}

}  // namespace

PgKind pgKind(unsigned oid) {
  for (const TypeRow& row : kTypes)
    if (row.oid == oid) return row.kind;
  return PgKind::Text;
}

Cell pgCell(PgKind kind, std::string_view text) {
  switch (kind) {
    case PgKind::Integer: {
      std::int64_t n = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
      // The end check refuses a partial read, such as 12 from "12x"; a number beyond 64 bits sets
      // the error.
      if (error == std::errc() && end == text.data() + text.size()) return n;
      return std::string(text);
    }
    case PgKind::Real:
      if (auto x = decimal::parse(text)) return *x;
      return std::string(text);  // NaN, Infinity
    case PgKind::Numeric:
      // 1234.50 has 5 digits and becomes a real; 12345678901234.56 has 16 and stays text.
      if (significantDigits(text) <= 15)
        if (auto x = decimal::parse(text)) return *x;
      return std::string(text);
    case PgKind::Boolean: return text == "t";
    case PgKind::Date:
    case PgKind::Timestamp: return dateCell(text, text);
    case PgKind::TimestampTz: return dateCell(withoutOffset(text), text);
    case PgKind::Bytes: {
      std::size_t length = 0;
      // libpq allocates the result, so PQfreemem has to release it; the length is kept because the
      // bytes may contain zeros.
      std::unique_ptr<unsigned char, decltype(&PQfreemem)> bytes(
          PQunescapeBytea(reinterpret_cast<const unsigned char*>(std::string(text).c_str()), &length), &PQfreemem);
      if (!bytes) return exporting::RawBytes{};
      return exporting::RawBytes{std::string(reinterpret_cast<const char*>(bytes.get()), length)};
    }
    case PgKind::Text: break;
  }
  if (auto date = storedDate(text, false)) return exporting::RawDate{*date, std::string(text)};
  return std::string(text);
}

}  // namespace quorlin::engine
