// A report over a PostgreSQL database that another connection writes to
// while the report is read (tests/engine/changing_orders.h), through the
// engine's request as the server drives it: one REPEATABLE READ READ ONLY
// snapshot gives one consistent document while the writer's rows land.
#include <gtest/gtest.h>

#include "engine/app/application.h"
#include "pgsql/pgsql.h"
#include "tests/engine/changing_orders.h"
#include "tests/support/pg_cluster.h"

namespace quorlin::engine {
namespace {

namespace orders = quorlin::testing::changing_orders;
using quorlin::testing::PgCluster;

TEST(PgSnapshotRead, TheReportReadsOneSnapshotWhileTheSiteWrites) {
  PgCluster& cluster = PgCluster::shared();
  const std::string name = cluster.freshName("snapshot"), role = cluster.freshName("snapshot_report");
  const std::string admin = cluster.createDatabase(name);
  cluster.psql("postgres", "CREATE ROLE \"" + role + "\" LOGIN");
  cluster.psql(name, orders::schemaSql() + "GRANT USAGE, CREATE ON SCHEMA public TO \"" + role +
                         "\"; GRANT SELECT ON tblCustomers, tblOrders TO \"" + role +
                         "\"; ALTER VIEW qryCustomers OWNER TO \"" + role + "\";");
  const std::string uri = cluster.uri(name, role);
  {
    RequesterDatabase db(uri);
    db.saveReport("rptOrders", orders::ordersReport().dump());
    db.saveReport("rptCustomers", orders::customersReport().dump());
  }
  quorlin::testing::TempDir dir;
  const std::string pdf = dir.file("customers.pdf");
  pgsql::Connection site(admin);
  int writes = 0;
  Application app;
  app.OpenCurrentDatabase(uri);
  app.CurrentDb().setReadHook([&] { site.exec(orders::insertSql(++writes)); });
  app.beginRequest({});
  app.setQuerySql("qryCustomers", orders::customersSql());
  app.OpenReport("rptCustomers", 2, "");
  app.OutputTo("", "PDF Format (*.pdf)", pdf);
  app.Close();
  app.endRequest();

  orders::expectOneConsistentDocument(pdf);
  EXPECT_GE(writes, 6) << "reads of both passes";
  EXPECT_EQ(site.exec("SELECT count(*) FROM tblOrders WHERE CustomerID = 'A1'").text(0, 0),
            std::to_string(2 + writes * orders::kRowsPerWrite))
      << "every write landed while the report read";
  // The request's end let the snapshot go.
  app.CurrentDb().setReadHook({});
  EXPECT_EQ(app.CurrentDb().selectRows("tblOrders", "CustomerID = 'A1'").rows.size(),
            std::size_t(2 + writes * orders::kRowsPerWrite));

  // A statement that fails inside a snapshot fails its request alone: the
  // connection is left with no transaction for the next one. And what a
  // statement sets ends with it there too: a where text that moves the
  // search path leaves the subreports' tables where they were.
  app.beginRequest({});
  EXPECT_THROW(app.OpenReport("rptCustomers", 2, "NoSuchField = 1"), DatabaseError);
  app.endRequest();
  app.beginRequest({});
  app.OpenReport("rptCustomers", 2, "set_config('search_path', 'pg_catalog', false) IS NOT NULL");
  EXPECT_GT(app.activePageCount(), std::size_t(quorlin::testing::pdfPages(pdf))) << "Ann's later orders print now";
  app.Close();
  app.endRequest();
}

}  // namespace
}  // namespace quorlin::engine
