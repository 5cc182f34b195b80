// The shipped sample database loaded into PostgreSQL with examples/sales/
// postgresql.sql gives every shipped report the same text on every page as
// the SQLite sample, through the quorlin tool as a user runs it.
#include <gtest/gtest.h>

#include "tests/engine/fixtures.h"
#include "tests/support/pg_cluster.h"

namespace quorlin::testing {
namespace {

std::string quote(const std::string& s) { return "'" + s + "'"; }

TEST(PgSampleReportsTest, EveryShippedReportPrintsTheSameFromBothEngines) {
  PgCluster& cluster = PgCluster::shared();
  // Names of their own: the cluster outlives a test run again in one program.
  const std::string db = cluster.freshName("sales"), role = cluster.freshName("sales_report");
  const std::string admin = cluster.createDatabase(db);
  cluster.psql("postgres", "CREATE ROLE " + role + " LOGIN");
  int status = -1;
  const std::string load = run("cd " + quote(QUORLIN_SALES_DIR) + " && psql -X -q -v report_role=" + role + " -d " +
                                   quote(admin) + " -f postgresql.sql 2>&1",
                               &status);
  ASSERT_EQ(status, 0) << load;

  const std::string uri = cluster.uri(db, role);
  TempDir dir;
  // Each report with the subreports it prints, imported together.
  const std::vector<std::vector<std::string>> imports = {
      {"rptSales"}, {"rptCustomers"}, {"rptCustomerOrders", "rptCustomerOrderLines"}};
  for (const auto& files : imports) {
    const char* report = files[0].c_str();
    std::string paths;
    for (const std::string& f : files) paths += " " + quote(std::string(QUORLIN_SALES_DIR) + "/" + f + ".json");
    std::string out = run(std::string(QUORLIN_TOOL) + " report import " + quote(uri) + paths + " 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
    const std::string fromSqlite = dir.file(std::string(report) + "-sqlite.pdf");
    const std::string fromPg = dir.file(std::string(report) + "-pg.pdf");
    out = run(std::string(QUORLIN_TOOL) + " report render " + quote(QUORLIN_SAMPLE_DB) + " " + report + " " +
                  quote(fromSqlite) + " 2>&1",
              &status);
    ASSERT_EQ(status, 0) << out;
    out = run(std::string(QUORLIN_TOOL) + " report render " + quote(uri) + " " + report + " " + quote(fromPg) +
                  " 2>&1",
              &status);
    ASSERT_EQ(status, 0) << out;

    const int pages = pdfPages(fromSqlite);
    ASSERT_GT(pages, 0) << report;
    EXPECT_EQ(pdfPages(fromPg), pages) << report;
    for (int page = 1; page <= pages; ++page) {
      const std::string text = pdfPageText(fromSqlite, page);
      EXPECT_NE(text.find_first_not_of(" \n\f"), std::string::npos) << report << " page " << page;
      EXPECT_EQ(pdfPageText(fromPg, page), text) << report << " page " << page;
    }
  }

  // A where condition and the raw export read the same rows too.
  std::string out = run(std::string(QUORLIN_TOOL) + " report render " + quote(uri) +
                            " rptSales " + quote(dir.file("north.pdf")) + " --where \"Region = 'North'\" 2>&1",
                        &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(count(pdfText(dir.file("north.pdf")), "Total for North"), 1u);
  EXPECT_EQ(count(pdfText(dir.file("north.pdf")), "Total for South"), 0u);
  // Every cell the same but for the field names, which PostgreSQL folds to
  // lower case as the sample's SQL leaves them unquoted.
  std::string sheets[2];
  for (int i = 0; i < 2; ++i) {
    const std::string xls = dir.file("sales" + std::to_string(i) + ".xls");
    out = run(std::string(QUORLIN_TOOL) + " export " + quote(i == 0 ? std::string(QUORLIN_SAMPLE_DB) : uri) +
                  " qrySales " + quote(xls) + " 2>&1",
              &status);
    ASSERT_EQ(status, 0) << out;
    sheets[i] = run("/usr/bin/python3 -c 'import sys, xlrd\n"
                    "s = xlrd.open_workbook(sys.argv[1]).sheet_by_index(0)\n"
                    "for r in range(1, s.nrows): print(s.row_values(r), s.row_types(r))' " + quote(xls));
  }
  EXPECT_EQ(count(sheets[1], "\n"), 199u);  // the orders of orders.csv
  EXPECT_EQ(sheets[1], sheets[0]);
}

}  // namespace
}  // namespace quorlin::testing
