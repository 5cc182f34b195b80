// A report over a SQLite file that another connection writes to while the
// report is read (tests/engine/changing_orders.h), through the engine's
// request as the server drives it: in WAL mode one consistent document while
// the writer's rows land; with a rollback journal, where the engine holds no
// read across the report, an ordinary failure that says what happened.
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

TEST_F(SnapshotReadTest, WithARollbackJournalPassesThatDisagreeFailAsAChangedDatabase) {
  sqlite::Database(db_, sqlite::OpenMode::ReadWriteKeepJournal).exec("PRAGMA journal_mode=DELETE");
  Application app;
  try {
    produce(app);
    ADD_FAILURE() << "the report was written over rows that changed between its passes";
  } catch (const DatabaseChanged& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("Report 'rptCustomers': the database '" + db_ + "' changed while the report was read"),
              std::string::npos) << text;
    EXPECT_NE(text.find("its pages were counted as "), std::string::npos) << text;
    EXPECT_NE(text.find("rollback journal (journal mode delete)"), std::string::npos) << text;
    EXPECT_NE(text.find("PRAGMA journal_mode=WAL"), std::string::npos) << text;
  }
  EXPECT_FALSE(std::filesystem::exists(pdf_));
  EXPECT_EQ(annsOrders(), 2 + writes_ * orders::kRowsPerWrite) << "the writer went on";
}

}  // namespace
}  // namespace quorlin::engine
