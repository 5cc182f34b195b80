// A report over a SQLite file that another connection writes to while the
// report is read (tests/engine/changing_orders.h), through the engine's
// request as the server drives it: in WAL mode one consistent document while
// the writer's rows land; with a rollback journal, where the engine holds no
// read across the report, pages that agree; and a report written outside
// its request's snapshot, an ordinary failure that says what happened.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/app/application.h"
#include "sqlite/sqlite.h"
#include "tests/engine/changing_orders.h"

namespace quorlin::engine {
namespace {

namespace orders = quorlin::testing::changing_orders;

class SnapshotReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quorlin::testing::makeDatabase(db_, orders::schemaSql());  // WAL, as a new file is made
    RequesterDatabase db(db_);
    db.saveReport("rptOrders", orders::ordersReport().dump());
    db.saveReport("rptCustomers", orders::customersReport().dump());
  }

  // One request as the queue server makes it: the saved query rewritten,
  // the report opened, written as a PDF and closed, while the site's writer
  // adds Ann's orders before every read of the report.
  void produce(Application& app) {
    app.OpenCurrentDatabase(db_);
    sqlite::Database site(db_, sqlite::OpenMode::ReadWriteKeepJournal);
    app.CurrentDb().setReadHook([&] { site.exec(orders::insertSql(++writes_)); });
    app.beginRequest({});
    app.setQuerySql("qryCustomers", orders::customersSql());
    app.OpenReport("rptCustomers", 2, "");
    app.OutputTo("", "PDF Format (*.pdf)", pdf_);
    app.Close();
    app.endRequest();
  }

  int annsOrders() {
    sqlite::Database db(db_, sqlite::OpenMode::ReadOnly);
    auto st = db.prepare("SELECT count(*) FROM tblOrders WHERE CustomerID = 'A1'");
    st.step();
    return static_cast<int>(st.int64(0));
  }

  quorlin::testing::TempDir dir_;
  const std::string db_ = dir_.file("orders.sqlite"), pdf_ = dir_.file("customers.pdf");
  int writes_ = 0;
};

TEST_F(SnapshotReadTest, InWalModeTheReportReadsOneSnapshotWhileTheSiteWrites) {
  Application app;
  produce(app);
  orders::expectOneConsistentDocument(pdf_);
  // The writer was never held back: every write landed while the report read.
  EXPECT_GE(writes_, 6) << "reads of both passes";
  EXPECT_EQ(annsOrders(), 2 + writes_ * orders::kRowsPerWrite);
  // The request's end let the snapshot go: the connection reads the rows now.
  app.CurrentDb().setReadHook({});
  EXPECT_EQ(app.CurrentDb().selectRows("tblOrders", "CustomerID = 'A1'").rows.size(), std::size_t(annsOrders()));
}

// Under a rollback journal no read is held (it would stop the writer), and
// each subreport keeps the rows it read first: both passes print them, so
// the pages are numbered right and each total agrees with its lines, though
// Ann's lines are those of a later moment than the main report's rows.
TEST_F(SnapshotReadTest, WithARollbackJournalBothPassesPrintTheRowsEachSubreportReadFirst) {
  sqlite::Database(db_, sqlite::OpenMode::ReadWriteKeepJournal).exec("PRAGMA journal_mode=DELETE");
  Application app;
  produce(app);
  orders::expectPagesNumberedOutOfTheirCount(pdf_);
  const std::string text = quorlin::testing::pdfText(pdf_);
  const std::size_t later = quorlin::testing::count(text, orders::kNewItem);
  EXPECT_GE(later, std::size_t(orders::kRowsPerWrite)) << "Ann's subreport read after a write";
  EXPECT_EQ(orders::customerTotals(text)["Ann"], std::to_string(30 + later) + ".00") << "each new order is 1";
  EXPECT_EQ(orders::customerTotals(text)["Cid"], "2485.00");
  EXPECT_EQ(annsOrders(), 2 + writes_ * orders::kRowsPerWrite) << "the writer went on";
}

// A report opened in one request and written after it ended reads outside
// its snapshot: when the rows changed since its pages were counted, it
// fails as a changed database, an ordinary failure that says so.
TEST_F(SnapshotReadTest, AReportWrittenAfterItsRequestFailsAsAChangedDatabase) {
  Application app;
  app.OpenCurrentDatabase(db_);
  app.beginRequest({});
  app.setQuerySql("qryCustomers", orders::customersSql());
  app.OpenReport("rptCustomers", 2, "");
  app.endRequest();
  sqlite::Database site(db_, sqlite::OpenMode::ReadWriteKeepJournal);
  site.exec(orders::insertSql(1));
  try {
    app.OutputTo("", "PDF Format (*.pdf)", pdf_);
    ADD_FAILURE() << "the report was written over rows that changed between its passes";
  } catch (const DatabaseChanged& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("Report 'rptCustomers': the database '" + db_ + "' changed while the report was read, and "
                        "its pages were counted as "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("outside a request's snapshot"), std::string::npos) << text;
  }
  EXPECT_FALSE(std::filesystem::exists(pdf_));
}

}  // namespace
}  // namespace quorlin::engine
