/*
 * Copies report files into PostgreSQL large objects and back out to a descriptor, with one row per
 * request in quorlin_report_objects naming the object. Storing creates that table when needed;
 * reading and the clean-ups take its absence as nothing stored. Large object descriptors are valid
 * only inside a transaction, so both copying functions begin one before opening the object.
 * Deleting a row does not free its object, so code that drops or replaces a row must also call
 * lo_unlink.
 */
#include "queuedb/report_objects.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <libpq/libpq-fs.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "posix/unique_fd.h"

namespace quorlin::queuedb {
namespace {

using pgsql::Connection;
using pgsql::PgError;

constexpr const char* kObjectsSql =
    "CREATE TABLE IF NOT EXISTS quorlin_report_objects (Sequence bigint PRIMARY KEY, ReportFile text NOT NULL,"
    " Object oid NOT NULL, Size bigint NOT NULL, StoredAt timestamptz NOT NULL DEFAULT now())";
// "CREATE TABLE IF NOT EXISTS " is 27 characters long, so this stops the build if the name in the
// SQL and the constant drift apart.
static_assert(std::string_view(kObjectsSql).substr(27, kReportObjectsTable.size()) == kReportObjectsTable);

constexpr std::size_t kChunk = 256 * 1024;

// A failure of a lo_* call, in libpq's words.
[[noreturn]] void fail(Connection& c, const std::string& what) {
  // The lo_* calls hand back no result to take an SQLSTATE from, so that argument stays empty; the
  // last one is true when the connection is no longer usable.
  throw PgError(what + ": " + PQerrorMessage(c.handle()), "", PQstatus(c.handle()) != CONNECTION_OK);
}

// An open large object, closed with its transaction or before.
class LargeObject {
 public:
  LargeObject(Connection& c, Oid oid, int mode) : c_(c), fd_(lo_open(c.handle(), oid, mode)) {
    if (fd_ < 0) fail(c_, "the stored report could not be opened");
  }
  LargeObject(const LargeObject&) = delete;
  LargeObject& operator=(const LargeObject&) = delete;
  ~LargeObject() { lo_close(c_.handle(), fd_); }
  int fd() const { return fd_; }

 private:
  Connection& c_;
  int fd_;
};

using FileDescriptor = posix::UniqueFd;

bool haveTable(Connection& c) {
  return c.exec("SELECT to_regclass('quorlin_report_objects') IS NOT NULL").text(0, 0) == "t";
}

// Creates the table unless it is there; two servers creating it at once is
// no failure.
void ensureTable(Connection& c) {
  if (haveTable(c)) return;
  try {
    c.exec(kObjectsSql);
  } catch (const PgError& e) {
    // IF NOT EXISTS can still collide with a concurrent creation: 23505 is a unique violation in
    // the catalog, 42P07 a duplicate table. Either way the table now exists.
    if (e.sqlState() != "23505" && e.sqlState() != "42P07") throw;
  }
}

void writeAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    // write may take fewer bytes than asked, so the loop moves on by what was taken.
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) throw std::system_error(errno, std::generic_category(), "the report could not be written");
    data += w;
    n -= static_cast<std::size_t>(w);
  }
}

}  // namespace

void storeReportObject(Connection& c, std::int64_t sequence, const std::string& reportFile, const std::string& path) {
  // Done before the transaction begins, because a failed CREATE inside it would abort everything
  // after.
  ensureTable(c);
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0)
    throw std::system_error(errno, std::generic_category(), "the report file " + path + " could not be read");
  pgsql::Transaction tx(c);
  const Oid oid = lo_creat(c.handle(), INV_READ | INV_WRITE);
  if (oid == InvalidOid) fail(c, "no large object could be made for the report");
  std::int64_t size = 0;
  {
    // The inner block closes the object before the row is written and the transaction commits.
    LargeObject object(c, oid, INV_WRITE);
    std::vector<char> buffer(kChunk);
    for (;;) {
      const ssize_t n = ::read(file.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw std::system_error(errno, std::generic_category(), "the report file " + path + " could not be read");
      if (n == 0) break;
      // A short write counts as a failure just as -1 does, so size matches what was stored.
      if (lo_write(c.handle(), object.fd(), buffer.data(), static_cast<std::size_t>(n)) != n)
        fail(c, "the report could not be stored");
      size += n;
    }
  }
  const std::string seq = std::to_string(sequence);
  // The old object must go before the upsert overwrites its oid, the only reference to it here.
  // For a request's first store this matches no row.
  c.execParams("SELECT lo_unlink(Object) FROM quorlin_report_objects WHERE Sequence = $1", {seq});
  c.execParams("INSERT INTO quorlin_report_objects (Sequence, ReportFile, Object, Size) VALUES ($1, $2, $3, $4)"
               " ON CONFLICT (Sequence) DO UPDATE SET ReportFile = EXCLUDED.ReportFile, Object = EXCLUDED.Object,"
               " Size = EXCLUDED.Size, StoredAt = now()",
               {seq, reportFile, std::to_string(oid), std::to_string(size)});
  tx.commit();
}

std::optional<StoredReport> readReportObject(Connection& c, std::int64_t sequence, int fd,
                                             const std::optional<std::string>& reportFile) {
  if (!haveTable(c)) return std::nullopt;
  pgsql::Transaction tx(c);
  const pgsql::Result r =
      c.execParams("SELECT ReportFile, Object, Size FROM quorlin_report_objects WHERE Sequence = $1",
                   {std::to_string(sequence)});
  // A missing row or another file name returns before anything is written to fd; a failure later
  // in the loop can leave part of the report there.
  if (r.rows() == 0 || (reportFile && r.text(0, 0) != *reportFile)) return std::nullopt;
  StoredReport stored{r.text(0, 0), std::stoll(r.text(0, 2))};
  LargeObject object(c, static_cast<Oid>(std::stoul(r.text(0, 1))), INV_READ);
  std::vector<char> buffer(kChunk);
  for (;;) {
    const int n = lo_read(c.handle(), object.fd(), buffer.data(), buffer.size());
    if (n < 0) fail(c, "the stored report could not be read");
    if (n == 0) break;
    writeAll(fd, buffer.data(), static_cast<std::size_t>(n));
  }
  return stored;
}

std::int64_t removeObjectsOfGoneRequests(Connection& c) {
  if (!haveTable(c)) return 0;
  // One statement deletes the rows and unlinks the objects they return, so neither outlives the
  // other; the count is of objects removed.
  return std::stoll(
      c.exec("WITH gone AS (DELETE FROM quorlin_report_objects o WHERE NOT EXISTS (SELECT 1 FROM tblReportQueue q"
             " WHERE q.Sequence = o.Sequence) RETURNING Object) SELECT count(lo_unlink(Object)) FROM gone")
          .text(0, 0));
}

std::int64_t removeOldReportObjects(Connection& c, int keepHours) {
  // Zero or a negative number of hours keeps everything. With 48, rows stored over two days ago
  // go, and storing a request again restarts its time.
  if (keepHours <= 0 || !haveTable(c)) return 0;
  return std::stoll(c.execParams("WITH gone AS (DELETE FROM quorlin_report_objects WHERE StoredAt < now() -"
                                 " $1::integer * interval '1 hour' RETURNING Object)"
                                 " SELECT count(lo_unlink(Object)) FROM gone",
                                 {std::to_string(keepHours)})
                        .text(0, 0));
}

}  // namespace quorlin::queuedb
