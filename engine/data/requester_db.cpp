/*
 * Turns a request's source names, conditions and linked values into SQL, runs it on a SQLite or
 * PostgreSQL backend, and gathers the rows in memory. A row read goes from the source through
 * fromClause to readRows, which may wrap the statement by measuringSql and converts the cells with
 * toValue; selectAll skips that path and hands on a live cursor. Reads and writes share one
 * backend and a snapshot count: while the count is above zero, rewriting a view or storing or
 * deleting a report is refused. Rewriting a view also empties the column cache that linked reads
 * keep.
 */
#include "engine/data/requester_db.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>

#include "engine/data/pg_backend.h"
#include "engine/data/sqlite_backend.h"
#include "decimal/decimal.h"
#include "engine/limits/limits.h"
#include "pgsql/pgsql.h"

namespace quorlin::engine {
namespace {

// Only the text is folded to lower case, so `w` must be given in lower case. A letter or digit
// right after the word rejects it: "selection" is not "select", while "select(" and a text ending
// at the word match.
bool startsWithWord(const std::string& text, std::size_t i, const char* w) {
  const std::size_t n = std::strlen(w);
  if (text.size() < i + n) return false;
  for (std::size_t k = 0; k < n; ++k)
    if (std::tolower(static_cast<unsigned char>(text[i + k])) != w[k]) return false;
  return text.size() == i + n || !std::isalnum(static_cast<unsigned char>(text[i + n]));
}

// Opening parentheses are skipped along with spaces, so "((SELECT 1) ..." counts as a statement.
// What fails here is looked up as a table or view name by fromClause.
bool looksLikeSelect(const std::string& source) {
  std::size_t i = 0;
  while (i < source.size() && (std::isspace(static_cast<unsigned char>(source[i])) || source[i] == '(')) ++i;
  return startsWithWord(source, i, "select") || startsWithWord(source, i, "with") ||
         startsWithWord(source, i, "values");
}

}  // namespace

// The base class is built before the members, so the message still reads `column` whole before it
// is moved into `column_`. An empty column means neither name nor size is known, and the message
// then gives only the limit.
ValueTooLarge::ValueTooLarge(std::string column, std::uint64_t bytes, std::uint64_t limit)
    : DatabaseError(column.empty()
                        ? "A value is larger than the " + std::to_string(limit) + " bytes the read allows."
                        : "The value of the column '" + column + "' is " + std::to_string(bytes) +
                              " bytes, more than the " + std::to_string(limit) + " bytes the read allows."),
      column_(std::move(column)),
      bytes_(bytes),
      limit_(limit) {}

// Every number becomes a double here, so an integer beyond 2^53 may be rounded: 9007199254740993
// arrives as 9007199254740992. toRawCell keeps integers as they are.
Value toValue(const Cell& cell) {
  struct {
    Value operator()(std::monostate) const { return Value{}; }
    Value operator()(std::int64_t n) const { return Value{static_cast<double>(n)}; }
    Value operator()(double x) const { return Value{x}; }
    Value operator()(const std::string& s) const { return Value{s}; }
    // Kept whole for an image control; a text box shows kBinaryDataText.
    Value operator()(const exporting::RawBytes& b) const {
      // The bytes are copied once into a shared string, so copies of the Value share one buffer
      // instead of duplicating a picture.
      return Value{pages::Bytes{std::make_shared<const std::string>(b.bytes)}};
    }
    Value operator()(const exporting::RawDate& d) const { return Value{d.date}; }
    Value operator()(bool b) const { return Value{b}; }
  } convert;
  return std::visit(convert, cell);
}

// Null, and a kind with no branch here, gives no text at all, which a caller can tell from an
// empty string.
std::optional<std::string> parameterText(const Value& v) {
  if (const auto* d = std::get_if<double>(&v)) {
    // The shortest text that reads back as the same double: 20.05, not
    // 20.050000000000001, which a numeric column would not equal.
    for (int digits = 15; digits < 17; ++digits)
      if (std::string text = decimal::general(*d, digits); decimal::parse(text) == *d) return text;
    // Seventeen significant digits always identify a double. The sum 0.1 + 0.2 gets here: at 15
    // and 16 digits it reads back as 0.3, a different double, so it is sent as
    // 0.30000000000000004.
    return decimal::general(*d, 17);
  }
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* b = std::get_if<bool>(&v)) return std::string(*b ? "true" : "false");
  if (const auto* date = std::get_if<DateValue>(&v)) {
    int y, m, d, hh, mm, ss;
    dateFromSerial(date->serial, y, m, d);
    timeFromSerial(date->serial, hh, mm, ss);
    char buf[40];
    // The time is written only when some part of it is not zero, so a date at midnight becomes a
    // plain "2024-03-05".
    if (hh || mm || ss) std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", y, m, d, hh, mm, ss);
    else std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
    return std::string(buf);
  }
  return std::nullopt;
}

void toRawCell(const Cell& cell, exporting::RawCell& out) {
  if (const auto* s = std::get_if<std::string>(&cell)) {
    if (auto* kept = std::get_if<std::string>(&out)) kept->assign(*s);  // keeps the buffer of the last row
    else out.emplace<std::string>(*s);
    return;
  }
  // A workbook has no Boolean of the raw export's kinds: it shows the word a
  // report shows for it.
  if (const auto* b = std::get_if<bool>(&cell)) {
    out.emplace<std::string>(*b ? "True" : "False");
    return;
  }
  // Strings and Booleans have returned above, but the visitor must still compile for every
  // alternative; the constexpr test leaves out those two assignments, and the remaining kinds are
  // copied unchanged.
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (!std::is_same_v<T, bool> && !std::is_same_v<T, std::string>) out = v;
      },
      cell);
}

namespace {
constexpr const char* kNoSnapshotBegun =
    "it was read outside a request's snapshot, each statement as the database was at that moment";
}  // namespace

RequesterDatabase::RequesterDatabase(const std::string& path, DatabaseAccess access)
    : backend_(pgsql::isUri(path) ? openPgBackend(path, access == DatabaseAccess::ReadOnly)
                                  : openSqliteBackend(path, access == DatabaseAccess::ReadOnly)),
      whyNoSnapshot_(kNoSnapshotBegun) {}

RequesterDatabase::~RequesterDatabase() = default;
// A move leaves the source without a backend, so nearly every call on it, path() included, would
// dereference null. Do not move an object while a ReadSnapshot points to it: that snapshot would
// end on the emptied object.
RequesterDatabase::RequesterDatabase(RequesterDatabase&&) noexcept = default;
RequesterDatabase& RequesterDatabase::operator=(RequesterDatabase&&) noexcept = default;

// The count rises only after beginRead() returns. If that throws, the count stays at zero, no
// endSnapshot() is owed and the next call tries again. Nested calls only count.
void RequesterDatabase::beginSnapshot() {
  if (snapshots_ == 0) whyNoSnapshot_ = backend_->beginRead();
  ++snapshots_;
}

void RequesterDatabase::endSnapshot() noexcept {
  // The first test stops an unmatched call before the count can go negative. After two begins, the
  // first end takes the count from 2 to 1 and returns; the second reaches 0 and ends the read.
  if (snapshots_ == 0 || --snapshots_ > 0) return;
  backend_->endRead();
  whyNoSnapshot_ = kNoSnapshotBegun;
}

void RequesterDatabase::checkWritable(const char* what) const {
  if (snapshots_ > 0)
    throw std::logic_error(std::string("RequesterDatabase: ") + what + " while a read snapshot of '" + path() +
                           "' is open.");
}

std::optional<std::string> RequesterDatabase::findView(const std::string& name) {
  return backend_->findObject(name, ObjectKind::View);
}

std::optional<std::string> RequesterDatabase::findTableOrView(const std::string& name) {
  return backend_->findObject(name, ObjectKind::TableOrView);
}

// Callers quote the result, and quoting makes letter case matter, so they must use this stored
// spelling and not the name they were given.
std::string RequesterDatabase::tableOrView(const std::string& name) {
  auto stored = findTableOrView(name);
  if (!stored) throw MissingObject("The table or query '" + name + "' does not exist in database '" + path() + "'.");
  return *stored;
}

std::string RequesterDatabase::viewSql(const std::string& name) {
  auto stored = findView(name);
  if (!stored) throw MissingObject("The query '" + name + "' does not exist in database '" + path() + "'.");
  return backend_->viewSql(*stored);
}

void RequesterDatabase::replaceView(const std::string& name, const std::string& selectSql) {
  auto stored = findView(name);
  if (!stored) throw MissingObject("The query '" + name + "' does not exist in database '" + path() + "'.");
  checkWritable("a saved query rewritten");
  backend_->replaceView(*stored, selectSql);
  // The whole cache goes, not one entry: its keys are FROM clauses, and a cached SELECT may read
  // the rewritten view without being named after it. If the backend throws, this is not reached
  // and the entries stay, matching the unchanged view.
  linkColumns_.clear();
}

std::vector<std::string> RequesterDatabase::reportNames() { return backend_->reportNames(); }

std::optional<std::string> RequesterDatabase::reportDefinition(const std::string& name) {
  return backend_->reportDefinition(name);
}

void RequesterDatabase::saveReport(const std::string& name, const std::string& definitionJson) {
  checkWritable("a report stored");
  try {
    backend_->saveReport(name, definitionJson);
  } catch (const DatabaseError& e) {
    // Only database errors are reworded to name the report; other exceptions pass through as they
    // are.
    throw DatabaseError("Could not store the report '" + name + "' in database '" + path() + "': " + e.what());
  }
}

bool RequesterDatabase::deleteReport(const std::string& name) {
  checkWritable("a report deleted");
  return backend_->deleteReport(name);
}

std::string RequesterDatabase::fromClause(const std::string& source) {
  // A statement becomes a named subquery, which every dialect reads.
  return looksLikeSelect(source) ? "(" + source + ") AS quorlin_source"
                                 : backend_->quoteIdentifier(tableOrView(source));
}

RowSet RequesterDatabase::selectRows(const std::string& recordSource, const std::string& whereCondition,
                                     std::size_t maxRows, const MeasuredColumns& measured) {
  if (readHook_) readHook_();
  std::string sql = "SELECT * FROM " + fromClause(recordSource);
  // A condition of nothing but blanks counts as none, since an empty pair of parentheses after
  // WHERE would be a syntax error. The line breaks around a real condition keep a trailing "--"
  // comment in it from swallowing the closing parenthesis.
  const bool blank = whereCondition.find_first_not_of(" \t\r\n") == std::string::npos;
  // The parentheses keep the condition one expression: "a OR b" stays whole,
  // and a ")" in it is a syntax error rather than a way out.
  if (!blank) sql += " WHERE (\n" + whereCondition + "\n)";
  return readRows(sql, {}, maxRows, measured);
}

RowSet RequesterDatabase::selectLinkedRows(const std::string& source, const std::vector<std::string>& childFields,
                                           const std::vector<Value>& values, std::size_t maxRows,
                                           const MeasuredColumns& measured) {
  if (readHook_) readHook_();
  const std::string from = fromClause(source);
  const std::string sql = "SELECT * FROM " + from;
  // Each child field by its stored spelling: a database that folds
  // unquoted names (PostgreSQL's "customername") must get them as stored
  // once quoted. Read once per source (the check without values reads
  // them too), until a saved query is rewritten.
  auto known = linkColumns_.find(from);
  // A call without values always reads the columns afresh and renews the cache entry; a call with
  // values does so only when the source is not cached yet. The false condition yields columns but
  // no rows.
  if (values.empty() || known == linkColumns_.end()) {
    RowSet columns = readRows(sql + " WHERE 1 = 0", {}, kAllRows);
    known = linkColumns_.insert_or_assign(from, columns.columns).first;
    if (values.empty()) return columns;
  }
  std::vector<Value> params;
  std::string where;
  for (std::size_t i = 0; i < childFields.size(); ++i) {
    // A field that matches no stored column keeps the caller's spelling.
    std::string column = childFields[i];
    for (const std::string& stored : known->second)
      if (sameName(stored, column)) column = stored;
    // Values pair with fields by position, and at() throws std::out_of_range if there are fewer
    // values than fields. Parameters count from 1, so the field at index 0 is compared with
    // parameter 1, which is params[0].
    params.push_back(values.at(i));
    where += (where.empty() ? "" : " AND ") + backend_->quoteIdentifier(column) + " = " +
             backend_->parameter(static_cast<int>(i) + 1);
  }
  return readRows(where.empty() ? sql : sql + " WHERE " + where, params, maxRows, measured);
}

// Works in two steps: it asks for the columns of `sql`, then wraps `sql` as a subquery that
// selects each column again by name. An empty result tells readRows to run `sql` itself, and
// `sized` is then empty too.
std::string RequesterDatabase::measuringSql(const std::string& sql, const std::vector<Value>& params,
                                            const MeasuredColumns& measured, std::vector<std::size_t>& sized) {
  if (measured.names.empty()) return {};
  // The statement's columns, run without a row (LIMIT 0), so nothing is read.
  auto described = backend_->query(sql + " LIMIT 0", params);
  const std::vector<std::string> columns = described->columns();
  // Columns are selected by name: a statement with two columns of one name
  // (PostgreSQL keeps both) is read as it is.
  if (std::set<std::string>(columns.begin(), columns.end()).size() != columns.size()) return {};
  // The places are collected in rising order, and the size columns are added below in that same
  // order; readRows relies on it to pair each size with its column.
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (described->mayHoldBytes(i) && std::any_of(measured.names.begin(), measured.names.end(),
                                                  [&](const std::string& n) { return sameName(n, columns[i]); }))
      sized.push_back(i);
  if (sized.empty()) return {};
  std::string items, sizes;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const std::string name = backend_->quoteIdentifier(columns[i]);
    const std::string column = "quorlin_measured." + name;
    std::string item = column;
    if (std::find(sized.begin(), sized.end(), i) != sized.end()) {
      const std::string length = backend_->byteLength(column);
      // Without an ELSE, a value over the bound comes back as Null beside its true size. With
      // columns id and photo and a bound of 1000, a 5000-byte photo gives id, Null and
      // quorlin_size_1 = 5000.
      item = "CASE WHEN " + length + " <= " + std::to_string(measured.maxBytes) + " THEN " + column + " END";
      sizes += ", " + length + " AS quorlin_size_" + std::to_string(i);
    }
    items += (i ? ", " : "") + item + " AS " + name;
  }
  return "SELECT " + items + sizes + " FROM (" + sql + ") AS quorlin_measured";
}

RowSet RequesterDatabase::readRows(const std::string& sql, const std::vector<Value>& params, std::size_t maxRows,
                                   const MeasuredColumns& measured) {
  std::vector<std::size_t> sized;
  const std::string measuring = measuringSql(sql, params, measured, sized);
  auto cursor = measuring.empty()
                    ? backend_->query(sql, params)
                    : backend_->query(measuring, params, measured.maxBytes * MeasuredColumns::kUnmeasuredBound);
  RowSet out;
  out.columns = cursor->columns();
  // For id, photo and one size the cursor reports three columns, and 3 - 1 leaves the two the
  // caller asked for.
  out.columns.resize(out.columns.size() - sized.size());  // the sizes follow the statement's own columns
  std::vector<Cell> cells;
  // Stopping early ends the statement as reading to the end does (the
  // cursor's destructor): the rows not read are never fetched.
  while (out.rows.size() < maxRows && cursor->next(cells)) {
    // This check must come before the row is kept, or an oversized value would pass for a Null
    // one. A Null value has no integer size, so it is skipped here and stays Null.
    for (std::size_t k = 0; k < sized.size(); ++k)
      if (const auto* bytes = std::get_if<std::int64_t>(&cells[out.columns.size() + k]);
          bytes && static_cast<std::uint64_t>(*bytes) > measured.maxBytes)
        throw ValueTooLarge(out.columns[sized[k]], static_cast<std::uint64_t>(*bytes), measured.maxBytes);
    std::vector<Value> row;
    row.reserve(out.columns.size());
    for (std::size_t i = 0; i < out.columns.size(); ++i) row.push_back(toValue(cells[i]));
    out.rows.push_back(std::move(row));
    // Polled after each row so that a stop or a passed limit can also end a long read between
    // fetches; an exception from here discards the rows gathered so far.
    limits::checkpoint();
  }
  return out;
}

// Rows are fetched only as the caller steps the result, so there is no row cap, no size measuring
// and no call of the read hook here.
RawRows RequesterDatabase::selectAll(const std::string& name) {
  return RawRows(backend_->query("SELECT * FROM " + backend_->quoteIdentifier(tableOrView(name))));
}

}  // namespace quorlin::engine
