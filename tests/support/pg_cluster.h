// tests/support/pg_cluster.h: a PostgreSQL cluster of the tests' own.
//
// Tests that need PostgreSQL start a real server with initdb and pg_ctl in a
// temporary folder, listening only on a Unix socket in that folder, with
// trust authentication for local connections. As root, the folder belongs to
// and the server runs as the `postgres` user, as PostgreSQL requires. The
// cluster's superuser is always named "postgres".
#pragma once

#include <string>

namespace quorlin::testing {

class PgCluster {
 public:
  // Starts a new cluster. Throws std::runtime_error with the tools' output
  // when PostgreSQL is not installed or a step fails; tests do not skip.
  PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;
  // Stops the server (immediate mode) and removes the folder.
  ~PgCluster();

  // The cluster of this test program, started at first use and stopped at
  // exit. Not thread-safe at first use: call it from the test thread.
  static PgCluster& shared();

  // Creates a new empty database (a fresh name when `name` is empty) and
  // returns its URI for the superuser.
  std::string createDatabase(const std::string& name = "");
  // `prefix` with a number no earlier call gave, for a database or a role of
  // the cluster's (which outlive a test when a program runs its tests again,
  // as --gtest_repeat does).
  std::string freshName(const std::string& prefix);
  // The URI of database `db` for `user` (no password: local trust).
  std::string uri(const std::string& db, const std::string& user = "postgres") const;
  // Runs SQL as the superuser in `db` through psql; throws with psql's
  // output when it fails.
  void psql(const std::string& db, const std::string& sql) const;

  // Stops and starts the server again (pg_ctl restart -m fast), keeping the
  // data: connections held by the tests are dropped.
  void restart();
  // Stops the server (pg_ctl stop -m fast), keeping the data, until start():
  // every connection fails as it does against a server that is down.
  void stop();
  void start();

  const std::string& folder() const { return folder_; }

 private:
  // Runs a PostgreSQL tool (by name, from the server's bin folder) as the
  // cluster's owner; throws with its output when it exits non-zero.
  std::string run(const std::string& tool, const std::string& arguments) const;
  void startServer();

  std::string bin_;
  std::string folder_;
  bool asPostgresUser_ = false;
  int names_ = 0;
};

}  // namespace quorlin::testing
