// The raw export as comma-separated text (RFC 4180): one record per row,
// CR LF after each, a field in double quotes when it holds a quote, a comma
// or a line break, inner quotes doubled. UTF-8 without a byte order mark.
// A text a spreadsheet would run as a formula is neutralised unless kept
// (csv_formulas.h). The rows source polls the request's limits.
#include <cmath>
#include <string_view>

#include "decimal/decimal.h"
#include "engine/export/export.h"
#include "engine/export/output_file.h"
#include "engine/export/text_encoding.h"

namespace quorlin::exporting {
namespace {

// The shortest text that reads back as `v`.
std::string shortest(double v) {
  if (!std::isfinite(v)) return decimal::general(v, 17);
  for (int digits = 15; digits < 17; ++digits) {
    std::string text = decimal::general(v, digits);
    if (decimal::parse(text) == v) return text;
  }
  return decimal::general(v, 17);
}

// `text` as valid UTF-8: a malformed byte becomes U+FFFD.
std::string validUtf8(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : decodeUtf8(text)) appendUtf8(out, c);
  return out;
}

// A text from the database as the field shows it: with an apostrophe
// before it where its first character would make a spreadsheet read it as
// a formula.
std::string textField(const std::string& text, CsvFormulas formulas) {
  std::string field = validUtf8(text);
  if (formulas == CsvFormulas::Neutralise && !field.empty() &&
      std::string_view("=+-@\t\r").find(field.front()) != std::string_view::npos)
    field.insert(field.begin(), '\'');
  return field;
}

struct FieldText {
  CsvFormulas formulas;
  std::string operator()(std::monostate) const { return {}; }
  std::string operator()(std::int64_t v) const { return std::to_string(v); }
  std::string operator()(double v) const { return shortest(v); }
  std::string operator()(const std::string& v) const { return textField(v, formulas); }
  std::string operator()(const RawBytes& v) const {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string hex = "0x";
    hex.reserve(2 + 2 * v.bytes.size());
    for (unsigned char byte : v.bytes) {
      hex.push_back(kHex[byte >> 4]);
      hex.push_back(kHex[byte & 15]);
    }
    return hex;
  }
  // The text the database holds: the file keeps what was stored.
  std::string operator()(const RawDate& v) const { return textField(v.text, formulas); }
};

void putField(std::string& line, const std::string& field) {
  if (field.find_first_of("\",\r\n") == std::string::npos) {
    line += field;
    return;
  }
  line += '"';
  for (char c : field) {
    if (c == '"') line += '"';
    line += c;
  }
  line += '"';
}

}  // namespace

void writeRawCsv(RowSource& rows, const std::string& path, bool fieldNames, CsvFormulas formulas) {
  TextOutput out(path);
  std::string line;
  auto record = [&](auto&& fields) {
    line.clear();
    bool first = true;
    for (const std::string& f : fields) {
      if (!first) line += ',';
      first = false;
      putField(line, f);
    }
    // A lone empty field would be a blank line, which readers skip.
    if (line.empty()) line = "\"\"";
    line += "\r\n";
    out.write(line);
  };
  const std::vector<std::string>& names = rows.columns();
  if (fieldNames) {
    std::vector<std::string> heads;
    // A field name is the request's SQL to choose (SELECT 1 AS "=...").
    for (const std::string& n : names) heads.push_back(textField(n, formulas));
    record(heads);
  }
  std::vector<RawCell> row;
  std::vector<std::string> fields(names.size());
  while (rows.next(row)) {
    for (std::size_t c = 0; c < fields.size() && c < row.size(); ++c) fields[c] = std::visit(FieldText{formulas}, row[c]);
    record(fields);
  }
  out.commit();
}

}  // namespace quorlin::exporting
