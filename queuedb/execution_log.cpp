/*
 * Builds the SQL and parameter values that store finished requests and server heartbeats, and
 * reads them back as records, server lists and totals, on SQLite or PostgreSQL. Writers work on a
 * connection the caller passes in, so the caller decides which transaction a row belongs to. Each
 * reading function opens a Reader of its own, checks that its table exists, then turns rows of
 * optional text into typed fields by position. SELECT lists and the index numbers after them
 * therefore have to change together, as do the log's column list and both sets of insert values.
 */
#include "queuedb/execution_log.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>

#include <sqlite3.h>

#include "decimal/decimal.h"
#include "env/env.h"
#include "queuedb/queue_request.h"
#include "queuedb/server_queue.h"

namespace quorlin::queuedb {
namespace {

// Held as std::string because the statements below are joined with +, which does not take a
// string_view beside a string.
const std::string kLog(kExecutionLogTable);
const std::string kServers(kServersTable);

using Row = std::vector<std::optional<std::string>>;

// The few reads of this file over either backend: SQL written once, with
// the placeholders and types each backend wants.
class Reader {
 public:
  // Exactly one of the two connections is set here, and pg() picks between them from then on, so
  // no method has to handle a Reader with neither.
  explicit Reader(const std::string& location) {
    if (pgsql::isUri(location)) {
      pg_.emplace(location);
    } else {
      lite_.emplace(location, sqlite::OpenMode::ReadOnly, sqlite::Database::kDefaultBusyTimeoutMs, kQueueRole);
    }
  }
  bool pg() const { return pg_.has_value(); }
  // Parameter n as a number, a text.
  std::string real(int n) const { return pg() ? "$" + std::to_string(n) + "::double precision" : "CAST(?" + std::to_string(n) + " AS REAL)"; }
  std::string text(int n) const { return pg() ? "$" + std::to_string(n) + "::text" : "?" + std::to_string(n); }
  std::string integer(int n) const { return pg() ? "$" + std::to_string(n) + "::bigint" : "CAST(?" + std::to_string(n) + " AS INTEGER)"; }
  // This reader's clock in seconds since the epoch, as SQL.
  std::string nowSql() const { return pg() ? "extract(epoch FROM now())" : "?99"; }

  // Asked before a table is queried, because a queue no server has prepared yet would otherwise
  // fail with a missing table instead of reading as empty. to_regclass gives NULL for an unknown
  // name rather than an error.
  bool has(std::string_view table) {
    if (pg()) return pg_->execParams("SELECT to_regclass($1) IS NOT NULL", {std::string(table)}).text(0, 0) == "t";
    auto st = lite_->prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1");
    st.bind(1, table);
    return st.step();
  }

  // Gives every value as text, with nullopt for NULL, so callers convert the same way for both
  // backends. params[0] fills placeholder 1, params[1] placeholder 2, and so on.
  std::vector<Row> rows(const std::string& sql, const std::vector<pgsql::Param>& params = {}) {
    std::vector<Row> out;
    if (pg()) {
      const pgsql::Result r = pg_->execParams(sql, params);
      for (int i = 0; i < r.rows(); ++i) {
        Row row;
        for (int j = 0; j < r.columns(); ++j) row.push_back(r.optionalText(i, j));
        out.push_back(std::move(row));
      }
      return out;
    }
    auto st = lite_->prepare(sql);
    // Values are bound as text, which is why real() wraps its placeholder in a CAST. SQLite sorts
    // any number before any text, so without the cast a computed age compared with <= to the bound
    // value would hold for every row.
    for (std::size_t i = 0; i < params.size(); ++i) st.bind(static_cast<int>(i + 1), params[i]);
    // The clock has the number 99 to stay clear of the callers' own parameters, which count up
    // from 1. It is bound only when the statement uses it, since SQLite refuses a number the
    // statement lacks. One binding serves every use, so a query that names the clock twice sees a
    // single instant.
    if (sql.find("?99") != std::string::npos)
      st.bind(99, std::chrono::duration<double>(env::wallNow().time_since_epoch()).count());
    while (st.step()) {
      Row row;
      for (int j = 0; j < st.columnCount(); ++j) {
        // NULL is tested first so that it stays distinct from an empty text. Floating values are
        // written with 17 significant digits, enough to get the same double back; epoch times with
        // fractions need that many.
        if (st.isNull(j)) row.push_back(std::nullopt);
        else if (st.type(j) == SQLITE_FLOAT) row.push_back(decimal::general(st.real(j), 17));
        else row.push_back(st.text(j));
      }
      out.push_back(std::move(row));
    }
    return out;
  }

 private:
  std::optional<pgsql::Connection> pg_;
  std::optional<sqlite::Database> lite_;
};

std::optional<double> number(const std::optional<std::string>& v) {
  return v ? decimal::parse(*v) : std::nullopt;
}
// Text with no leading number, or a number beyond 64 bits, makes stoll throw; it then counts as
// absent, like NULL, and the caller's value_or decides what to show.
std::optional<std::int64_t> whole(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  try {
    return std::stoll(*v);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}
pgsql::Param param(const std::optional<double>& v) {
  return v ? pgsql::Param(decimal::general(*v, 17)) : std::nullopt;
}
pgsql::Param param(const std::optional<std::int64_t>& v) {
  return v ? pgsql::Param(std::to_string(*v)) : std::nullopt;
}
// An empty text becomes NULL, so a request that no server took has no ServerId, Host or Folder in
// the log rather than blank ones.
pgsql::Param param(const std::string& v) { return v.empty() ? std::nullopt : pgsql::Param(v); }

// A missing time has to be stored as NULL and not 0: readLogTotals leaves out rows whose start or
// finish is NULL, while a 0 would count as a render lasting since the epoch.
void bindReal(sqlite::Statement& st, int i, const std::optional<double>& v) {
  if (v) st.bind(i, *v); else st.bindNull(i);
}
void bindInt(sqlite::Statement& st, int i, const std::optional<std::int64_t>& v) {
  if (v) st.bind(i, *v); else st.bindNull(i);
}

double wallSeconds() { return std::chrono::duration<double>(env::wallNow().time_since_epoch()).count(); }

}  // namespace

// The final return is reached only for a kind that has no entry in kOutcomeKinds; it repeats the
// name of OutcomeKind::Failed.
std::string_view outcomeName(OutcomeKind kind) {
  for (const OutcomeKindInfo& k : kOutcomeKinds)
    if (k.kind == kind) return k.name;
  return "failed";
}

// The comparison is exact, case included, so "Done" gives nullopt.
std::optional<OutcomeKind> outcomeByName(std::string_view name) {
  for (const OutcomeKindInfo& k : kOutcomeKinds)
    if (k.name == name) return k.kind;
  return std::nullopt;
}

std::string executionTablesSql() {
  // AUTOINCREMENT: a log number is never given twice, even once old rows go.
  return "CREATE TABLE IF NOT EXISTS " + kLog +
         " (LogId INTEGER PRIMARY KEY AUTOINCREMENT, Sequence INTEGER, ReportName TEXT, ReportFormat TEXT,"
         " DatabasePath TEXT, Outcome TEXT NOT NULL, Error TEXT, ServerId TEXT, Host TEXT, Pid INTEGER, Folder TEXT,"
         " QueuedAt REAL, ClaimedAt REAL, StartedAt REAL, FinishedAt REAL, ReadSeconds REAL, LayoutSeconds REAL,"
         " WriteSeconds REAL, RowCount INTEGER, PageCount INTEGER, ByteCount INTEGER);"
         "CREATE INDEX IF NOT EXISTS " + kLog + "_Finished ON " + kLog + " (FinishedAt);"
         "CREATE TABLE IF NOT EXISTS " + kServers +
         " (ServerId TEXT PRIMARY KEY, Host TEXT, Pid INTEGER, Folder TEXT, StartedAt REAL, LastSeen REAL,"
         " RequestInHand INTEGER, StoppedAt REAL);";
}

// One statement per string, because a parameterised PostgreSQL call accepts a single command.
// LogId is GENERATED ALWAYS, so an insert must leave it out, as kPgLogColumns does. Unquoted names
// are folded to lower case by the server, which does no harm here as results are read by position.
std::vector<std::string> pgExecutionTablesSql() {
  return {"CREATE TABLE IF NOT EXISTS " + kLog +
              " (LogId bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY, Sequence bigint, ReportName text,"
              " ReportFormat text, DatabasePath text, Outcome text NOT NULL, Error text, ServerId text, Host text,"
              " Pid bigint, Folder text, QueuedAt double precision, ClaimedAt double precision,"
              " StartedAt double precision, FinishedAt double precision, ReadSeconds double precision,"
              " LayoutSeconds double precision, WriteSeconds double precision, RowCount bigint, PageCount bigint,"
              " ByteCount bigint)",
          "CREATE INDEX IF NOT EXISTS " + kLog + "_Finished ON " + kLog + " (FinishedAt)",
          "CREATE TABLE IF NOT EXISTS " + kServers +
              " (ServerId text PRIMARY KEY, Host text, Pid bigint, Folder text, StartedAt double precision,"
              " LastSeen double precision, RequestInHand bigint, StoppedAt double precision)"};
}

void insertExecutionRecord(sqlite::Database& db, const ExecutionRecord& r, std::int64_t requestRow) {
  // The queue's note of when the row was queued goes with its completion
  // (quorlin_request_queued's trigger), so it is read first.
  auto st = db.prepare("INSERT INTO " + kLog + " (" + kPgLogColumns +
                       ", QueuedAt) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16,"
                       " ?17, ?18, ?19, coalesce(?20, (SELECT QueuedAt FROM quorlin_request_queued"
                       " WHERE RequestRow = ?21)))");
  // Numbers 1 to 19 follow the order of kPgLogColumns, which is spliced into the statement above.
  // A column added or moved there shifts these bindings and the list in pgLogParams as well.
  st.bind(1, r.sequence).bind(2, r.reportName).bind(3, r.reportFormat).bind(4, r.databasePath).bind(5, r.outcome);
  st.bind(6, r.error);
  st.bind(7, param(r.serverId)).bind(8, param(r.host));
  bindInt(st, 9, r.pid);
  st.bind(10, param(r.folder));
  bindReal(st, 11, r.claimedAt);
  bindReal(st, 12, r.startedAt);
  bindReal(st, 13, r.finishedAt);
  bindReal(st, 14, r.readSeconds);
  bindReal(st, 15, r.layoutSeconds);
  bindReal(st, 16, r.writeSeconds);
  bindInt(st, 17, r.rows);
  bindInt(st, 18, r.pages);
  bindInt(st, 19, r.bytes);
  // NULL here lets coalesce fall through to the queue's note for requestRow. If there is no such
  // note either, QueuedAt stays NULL and the row is still written.
  bindReal(st, 20, r.queuedAt);
  st.bind(21, requestRow);
  st.step();
}

// Nineteen values in the order of kPgLogColumns. QueuedAt is not among them, so a statement built
// on these has to supply it separately.
std::vector<pgsql::Param> pgLogParams(const ExecutionRecord& r) {
  return {std::to_string(r.sequence), r.reportName, r.reportFormat, r.databasePath, r.outcome, r.error,
          param(r.serverId), param(r.host), param(r.pid), param(r.folder), param(r.claimedAt), param(r.startedAt),
          param(r.finishedAt), param(r.readSeconds), param(r.layoutSeconds), param(r.writeSeconds), param(r.rows),
          param(r.pages), param(r.bytes)};
}

// An upsert keyed by ServerId. A later beat replaces LastSeen, RequestInHand, StoppedAt and
// StartedAt, while Host, Pid and Folder keep what the first beat wrote. A beat without stoppedAt
// clears an earlier stop, so the server can count as alive again.
void sqliteBeat(sqlite::Database& db, const ServerPresence& b) {
  auto st = db.prepare("INSERT INTO " + kServers +
                       " (ServerId, Host, Pid, Folder, StartedAt, LastSeen, RequestInHand, StoppedAt)"
                       " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT (ServerId) DO UPDATE SET"
                       " LastSeen = excluded.LastSeen, RequestInHand = excluded.RequestInHand,"
                       " StoppedAt = excluded.StoppedAt, StartedAt = excluded.StartedAt");
  st.bind(1, b.serverId).bind(2, b.host).bind(3, b.pid).bind(4, b.folder).bind(5, b.startedAt);
  // The time of writing, not the beat's own lastSeen field. It comes from env::wallNow, the same
  // source Reader binds for ages in a queue file.
  st.bind(6, wallSeconds());
  bindInt(st, 7, b.requestInHand);
  bindReal(st, 8, b.stoppedAt);
  st.step();
}

// The same upsert as sqliteBeat, but stoppedAt serves only as a yes or no: its value is dropped
// and the CASE puts in the database's time, or NULL when the server has not stopped. StartedAt is
// still the value the server passed.
void pgBeat(pgsql::Connection& c, const ServerPresence& b) {
  // LastSeen and StoppedAt by the database's clock, which every reader of
  // a PostgreSQL queue judges by.
  c.execPrepared("quorlin_beat",
                 "INSERT INTO " + kServers +
                     " (ServerId, Host, Pid, Folder, StartedAt, LastSeen, RequestInHand, StoppedAt)"
                     " VALUES ($1, $2, $3::bigint, $4, $5::double precision, extract(epoch FROM now()), $6::bigint,"
                     " CASE WHEN $7::boolean THEN extract(epoch FROM now()) END) ON CONFLICT (ServerId) DO UPDATE SET"
                     " LastSeen = EXCLUDED.LastSeen, RequestInHand = EXCLUDED.RequestInHand,"
                     " StoppedAt = EXCLUDED.StoppedAt, StartedAt = EXCLUDED.StartedAt",
                 {b.serverId, b.host, std::to_string(b.pid), b.folder, decimal::general(b.startedAt, 17),
                  param(b.requestInHand), std::string(b.stoppedAt ? "true" : "false")});
}

std::vector<ServerPresence> readServers(const std::string& location, double goneWithinSeconds) {
  Reader db(location);
  std::vector<ServerPresence> servers;
  // A missing claims table makes the query fall back to the RequestInHand of the last beat. With
  // the table there, a server holding no claim gets NULL from min(), which reads as no request in
  // hand.
  if (!db.has(kServersTable)) return servers;
  // The request in hand is the server's claim, written with the claim
  // itself, so it is never a beat behind.
  const std::string inHand = db.has(kClaimsTable)
                                 ? "(SELECT min(c.Sequence) FROM " + std::string(kClaimsTable) +
                                       " c WHERE c.Holder = s.ServerId)"
                                 : "RequestInHand";
  // The age is computed in SQL, by the clock that fits the backend, and comes back as the ninth
  // column for the alive test below. A row whose LastSeen is NULL fails the comparison and is not
  // listed.
  const auto rows = db.rows("SELECT ServerId, Host, Pid, Folder, StartedAt, LastSeen, " + inHand + ", StoppedAt, " +
                                db.nowSql() + " - LastSeen FROM " + kServers + " s WHERE " + db.nowSql() +
                                " - LastSeen <= " + db.real(1) + " ORDER BY StartedAt, ServerId",
                            {decimal::general(goneWithinSeconds, 17)});
  for (const Row& r : rows) {
    ServerPresence s;
    s.serverId = r[0].value_or("");
    s.host = r[1].value_or("");
    s.pid = whole(r[2]).value_or(0);
    s.folder = r[3].value_or("");
    s.startedAt = number(r[4]).value_or(0);
    s.lastSeen = number(r[5]).value_or(0);
    s.requestInHand = whole(r[6]);
    s.stoppedAt = number(r[7]);
    // With kAliveSeconds at 30, a beat 12 seconds old passes and one exactly 30 seconds old does
    // not. An unreadable age is taken as 30, hence not alive. The holder check comes last, so it
    // runs only for servers that pass the first two tests.
    s.alive = !s.stoppedAt && number(r[8]).value_or(kAliveSeconds) < kAliveSeconds && !holderIsGone(s.serverId);
    servers.push_back(std::move(s));
  }
  // The partition must be stable: it moves the living to the front and keeps the query's order by
  // StartedAt and ServerId within both groups.
  std::stable_partition(servers.begin(), servers.end(), [](const ServerPresence& s) { return s.alive; });
  return servers;
}

std::vector<ExecutionRecord> readExecutionLog(const std::string& location, const LogFilter& f) {
  Reader db(location);
  std::vector<ExecutionRecord> records;
  if (!db.has(kExecutionLogTable)) return records;
  // The always-true start lets every condition be appended with AND, whichever filters are set.
  std::string where = " WHERE 1=1";
  std::vector<pgsql::Param> params;
  // Callers number the placeholder params.size() + 1 while building the condition, before the
  // value is pushed here, so number and position agree. With outcome and since set, outcome
  // becomes parameter 1 and since parameter 2.
  auto add = [&](const std::string& condition, pgsql::Param value) {
    params.push_back(std::move(value));
    where += " AND " + condition;
  };
  if (f.outcome) add("Outcome = " + db.text(static_cast<int>(params.size() + 1)), *f.outcome);
  if (f.report) add("lower(ReportName) = lower(" + db.text(static_cast<int>(params.size() + 1)) + ")", *f.report);
  if (f.server) {
    // One parameter used three times, so a single value is pushed for it. The match respects case,
    // unlike the report filter. Rows whose ServerId, Host and Folder are all NULL, such as
    // requests withdrawn before a server took them, never match.
    const std::string p = db.text(static_cast<int>(params.size() + 1));
    // A part of the name, taken literally (no LIKE patterns).
    const std::string in = db.pg() ? "strpos(" : "instr(";
    add("(" + in + "ServerId, " + p + ") > 0 OR " + in + "Host, " + p + ") > 0 OR " + in + "Folder, " + p + ") > 0)",
        *f.server);
  }
  // The start is included and the end is not, so two windows that meet at a moment do not both
  // return a row finished then. Setting either bound drops rows without a FinishedAt.
  if (f.since) add("FinishedAt >= " + db.real(static_cast<int>(params.size() + 1)), decimal::general(*f.since, 17));
  if (f.until) add("FinishedAt < " + db.real(static_cast<int>(params.size() + 1)), decimal::general(*f.until, 17));
  // The order of this list is the index order r[0] to r[20] below. Sorting by LogId gives the
  // newest entries first, and the limit then keeps the newest rows.
  std::string sql = "SELECT LogId, Sequence, ReportName, ReportFormat, DatabasePath, Outcome, Error, ServerId, Host,"
                    " Pid, Folder, QueuedAt, ClaimedAt, StartedAt, FinishedAt, ReadSeconds, LayoutSeconds,"
                    " WriteSeconds, RowCount, PageCount, ByteCount FROM " + kLog + where + " ORDER BY LogId DESC";
  if (f.limit > 0) sql += " LIMIT " + std::to_string(f.limit);
  for (const Row& r : db.rows(sql, params)) {
    ExecutionRecord e;
    e.logId = whole(r[0]).value_or(0);
    e.sequence = whole(r[1]).value_or(0);
    e.reportName = r[2].value_or("");
    e.reportFormat = r[3].value_or("");
    e.databasePath = r[4].value_or("");
    e.outcome = r[5].value_or("");
    e.error = r[6];
    e.serverId = r[7].value_or("");
    e.host = r[8].value_or("");
    e.pid = whole(r[9]);
    e.folder = r[10].value_or("");
    e.queuedAt = number(r[11]);
    e.claimedAt = number(r[12]);
    e.startedAt = number(r[13]);
    e.finishedAt = number(r[14]);
    e.readSeconds = number(r[15]);
    e.layoutSeconds = number(r[16]);
    e.writeSeconds = number(r[17]);
    e.rows = whole(r[18]);
    e.pages = whole(r[19]);
    e.bytes = whole(r[20]);
    records.push_back(std::move(e));
  }
  return records;
}

// Runs two separate queries with no transaction around them, so a request logged in between can
// appear in the render times and not yet in the outcome counts.
LogTotals readLogTotals(const std::string& location, std::span<const double> bounds) {
  Reader db(location);
  LogTotals totals;
  if (!db.has(kExecutionLogTable)) return totals;
  // Missing and empty formats are folded together in both the select and the grouping, so they
  // form one total and not two.
  for (const Row& r : db.rows("SELECT Outcome, coalesce(ReportFormat, ''), count(*) FROM " + kLog +
                              " GROUP BY Outcome, coalesce(ReportFormat, '') ORDER BY 1, 2"))
    totals.outcomes.push_back({r[0].value_or(""), r[1].value_or(""), whole(r[2]).value_or(0)});
  // One pass: every bucket's count in a column of its own.
  std::string columns;
  // Each bound gets its own sum column, counting all renders at or below it, so the counts are
  // cumulative and the bounds need no particular order. For bounds 1 and 5 and renders of 0.5, 3
  // and 9 seconds, the columns give 1 and 2, beside a count of 3 and a sum of 12.5.
  const std::string d = "(FinishedAt - StartedAt)";
  for (double b : bounds)
    columns += ", sum(CASE WHEN " + d + " <= " + decimal::general(b, 17) + " THEN 1 ELSE 0 END)";
  for (const Row& r : db.rows("SELECT coalesce(ReportFormat, ''), count(*), sum(" + d + ")" + columns + " FROM " + kLog +
                              " WHERE Outcome = 'done' AND StartedAt IS NOT NULL AND FinishedAt IS NOT NULL"
                              " GROUP BY coalesce(ReportFormat, '') ORDER BY 1")) {
    RenderTimes t;
    t.format = r[0].value_or("");
    t.count = whole(r[1]).value_or(0);
    t.sum = number(r[2]).value_or(0);
    // The first three columns are format, count and sum, so the bucket for bounds[i] sits at 3 +
    // i. With no bounds the list stays empty, and count and sum are still filled.
    for (std::size_t i = 0; i < bounds.size(); ++i) t.cumulative.push_back(whole(r[3 + i]).value_or(0));
    totals.renderTimes.push_back(std::move(t));
  }
  return totals;
}

}  // namespace quorlin::queuedb
