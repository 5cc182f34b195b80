// The requester's database: saved queries, stored reports and the authorizer
// that keeps request SQL inside its own database.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/data/requester_db.h"
#include "tests/engine/fixtures.h"

namespace quorlin::engine {
namespace {

using quorlin::testing::TempDir;

// Gives each test its own database file with three orders and the saved query qryTest, which
// selects all of tblTest. Tests open their own connections, so they can choose the access mode or
// start afresh for each case.
class RequesterDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("req.sqlite");
    quorlin::testing::makeTestDatabase(path_,
        "('A', 'North', 10, '2026-01-14'), ('B', 'South', 20, '2026-02-03'), ('C', 'North', 30, '2026-03-08')");
  }
  // Counts through a new connection and from the table itself, so the result shows what reached
  // the file and doesn't depend on what a test did to qryTest.
  int rowCount() {
    RequesterDatabase db(path_);
    return static_cast<int>(db.selectRows("tblTest", "").rows.size());
  }
  TempDir dir_;
  std::string path_;
};

TEST_F(RequesterDbTest, OpensOnlyExistingDatabases) {
  const std::string missing = dir_.file("missing.sqlite");
  try {
    RequesterDatabase db(missing);
    FAIL() << "opened a missing file";
  } catch (const DatabaseError& e) {
    EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
  }
  // SQLite's default way of opening creates a missing file, so the refusal must also leave nothing
  // behind.
  EXPECT_FALSE(std::filesystem::exists(missing));
  const std::string junk = dir_.file("junk.sqlite");
  { std::ofstream(junk) << "this is not a database, just some text that is long enough to have a header"; }
  // The braces matter: with parentheses the statement would declare a new variable named junk
  // instead of opening the file. SQLite doesn't read a file's contents when it opens it, so the
  // constructor has to read something for this to throw.
  EXPECT_THROW(RequesterDatabase{junk}, DatabaseError);
}

TEST_F(RequesterDbTest, QueriesMatchWithoutRegardToCase) {
  RequesterDatabase db(path_);
  // value_or turns a missing view into an empty string, so the comparison fails with a readable
  // message instead of an exception.
  EXPECT_EQ(db.findView("QRYTEST").value_or(""), "qryTest");
  EXPECT_FALSE(db.findView("tblTest"));  // a table is not a saved query
  EXPECT_EQ(db.viewSql("qrytest"), "SELECT * FROM tblTest");
  db.replaceView("QryTest", "SELECT * FROM tblTest WHERE Region = 'North'");
  EXPECT_EQ(db.viewSql("qryTest"), "SELECT * FROM tblTest WHERE Region = 'North'");
  EXPECT_EQ(db.selectRows("QRYTEST", "").rows.size(), 2u);
  EXPECT_EQ(db.findView("qryTest").value_or(""), "qryTest");  // the stored name keeps its case
  try {
    db.replaceView("qryNope", "SELECT 1");
    FAIL();
  } catch (const DatabaseError& e) {
    EXPECT_EQ(std::string(e.what()), "The query 'qryNope' does not exist in database '" + path_ + "'.");
  }
}

TEST_F(RequesterDbTest, RefusedSqlLeavesTheOldViewWithSqlitesMessage) {
  RequesterDatabase db(path_);
  // SQLite accepts a CREATE VIEW that names a missing table or column and complains only when the
  // view is used. The second and third cases therefore require replaceView to check the query
  // itself before the old view is given up.
  const std::pair<const char*, const char*> cases[] = {
      {"SELEC * FROM tblTest", "syntax error"},
      {"SELECT * FROM tblNope", "no such table"},
      {"SELECT Nope FROM tblTest", "no such column: Nope"},
      {"", "incomplete input"},
  };
  // One connection serves all the cases, so a refused replacement must also leave it fit for the
  // next one.
  for (const auto& [sql, message] : cases) {
    try {
      db.replaceView("qryTest", sql);
      ADD_FAILURE() << "accepted " << sql;
    } catch (const DatabaseError& e) {
      EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << sql << ": " << e.what();
    }
    EXPECT_EQ(db.viewSql("qryTest"), "SELECT * FROM tblTest") << sql;
  }
  // A trailing semicolon is one statement; a recursive query is reading.
  db.replaceView("qryTest", "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 5) SELECT x FROM n;");
  // The recursion adds a row while x < 5, giving 1 to 5.
  EXPECT_EQ(db.selectRows("qryTest", "").rows.size(), 5u);
}

TEST_F(RequesterDbTest, RequestSqlCannotReachBeyondItsView) {
  const std::string other = dir_.file("other.sqlite");
  const std::string attach = "SELECT * FROM tblTest; ATTACH DATABASE '" + other + "' AS x";
  struct Case {
    std::string sql;
    const char* reason;
  };
  // Request SQL comes in by two ways, as the body of a view here and as a where text below. Each
  // case names a part of the message it must be refused with, so a refusal for some other reason
  // fails the test.
  const Case viewCases[] = {
      {attach, "only one SQL statement"},
      {"SELECT * FROM tblTest; INSERT INTO tblTest (Name) VALUES ('evil')", "only one SQL statement"},
      {"SELECT * FROM tblTest; PRAGMA writable_schema = 1", "only one SQL statement"},
      {"SELECT * FROM pragma_table_info('tblTest')", "PRAGMA is not allowed"},
      {"SELECT load_extension('/tmp/x.so')", "load_extension"},
      {"INSERT INTO tblTest (Name) VALUES ('evil')", "syntax error"},
  };
  for (const auto& c : viewCases) {
    RequesterDatabase db(path_);
    try {
      db.replaceView("qryTest", c.sql);
      ADD_FAILURE() << "accepted " << c.sql;
    } catch (const DatabaseError& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.sql << ": " << e.what();
    }
    EXPECT_EQ(db.viewSql("qryTest"), "SELECT * FROM tblTest");
  }
  // The where text is placed inside parentheses. "1)" closes them early and "--" comments out what
  // follows, so the second statement is well formed and must be refused for being a second one.
  // The last case uses both parentheses to form a single SELECT, whose five constants match the
  // view's five columns.
  const Case whereCases[] = {
      {"1)\n; ATTACH DATABASE '" + other + "' AS x; --", "only one SQL statement"},
      {"1)\n; INSERT INTO tblTest (Name) VALUES ('evil'); --", "only one SQL statement"},
      {"1)\n; PRAGMA journal_mode = DELETE; --", "only one SQL statement"},
      {"(SELECT count(*) FROM pragma_database_list) > 0", "PRAGMA is not allowed"},
      {"load_extension('/tmp/x.so') IS NULL", "load_extension is not allowed"},
      {"Region = 'North') UNION SELECT 1,2,3,4,5 FROM (SELECT 1", ""},  // reading its own database is allowed
  };
  for (const auto& c : whereCases) {
    RequesterDatabase db(path_);
    try {
      auto rows = db.selectRows("qryTest", c.sql);
      // An empty reason marks a case that must be accepted, so getting here with a reason is a
      // failure.
      EXPECT_EQ(std::string(c.reason), "") << "accepted " << c.sql;
    } catch (const DatabaseError& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.sql << ": " << e.what();
      // Searching for an empty reason succeeds in any message, so the check above can't catch a
      // refusal of the allowed case; this one does.
      EXPECT_NE(std::string(c.reason), "") << e.what();
    }
  }
  // None of the INSERT texts may have added a row, nor any ATTACH have created the other file.
  EXPECT_EQ(rowCount(), 3);
  EXPECT_FALSE(std::filesystem::exists(other));
}

TEST_F(RequesterDbTest, RowsAreFilteredAndTyped) {
  RequesterDatabase db(path_);
  // A and C match; B is in the South and its 20 is not above 25.
  RowSet rows = db.selectRows("qryTest", "Region = 'North' OR Amount > 25");
  ASSERT_EQ(rows.rows.size(), 2u);
  EXPECT_EQ(rows.columns, (std::vector<std::string>{"ID", "Name", "Region", "Amount", "OrderDate"}));
  // std::get throws when the cell holds another type, so this also requires that the number
  // arrives as a double.
  EXPECT_EQ(std::get<double>(rows.rows[0][3]), 10);
  ASSERT_TRUE(std::holds_alternative<DateValue>(rows.rows[0][4]));
  EXPECT_EQ(std::get<DateValue>(rows.rows[0][4]).serial, serialFromDate(2026, 1, 14));
  // A SELECT text works in place of a table or query name; B and C match.
  EXPECT_EQ(db.selectRows("SELECT Name FROM tblTest WHERE Amount >= 20", "").rows.size(), 2u);
  // A where text of blanks only counts as no filter.
  EXPECT_EQ(db.selectRows("qryTest", "  ").rows.size(), 3u);
  try {
    db.selectRows("qryMissing", "");
    FAIL();
  } catch (const DatabaseError& e) {
    EXPECT_EQ(std::string(e.what()), "The table or query 'qryMissing' does not exist in database '" + path_ + "'.");
  }
  EXPECT_THROW(db.selectRows("qryTest", "Nope = 1"), DatabaseError);
}

// The record source of reports and the raw export read the same texts as
// dates: any ISO form in a column declared as a date, only whole dates (with
// an optional time to the second) elsewhere, never an impossible date.
TEST_F(RequesterDbTest, ReportRowsAndRawRowsReadDatesByOneRule) {
  struct Case {
    const char* text;
    bool inDateColumn, elsewhere;  // read as a date
  } cases[] = {
      {"2024-02-29", true, true},
      {"2024-02-29 13:45", true, true},
      {"2024-02-29T13:45:30", true, true},
      {"1899-12-31", true, true},  // the engine reads it; only a workbook cannot show it
      {"2024-02-29 13:45:30.250", true, false},
      {"2023-02-30", false, false},
      {"2024-02-29x", false, false},
      {"2024-2-9", false, false},
      {"not a date", false, false},
  };
  const std::string path = dir_.file("dates.sqlite");
  {
    sqlite::Database make(path, sqlite::OpenMode::Create);
    // The columns differ in declared type: two date types, one text and one with none. DATE and
    // TIMESTAMP make SQLite try to turn text into a number, but none of the case texts is one, so
    // they are stored unchanged.
    make.exec("CREATE TABLE t(n INTEGER, d DATE, s TIMESTAMP, x TEXT, y)");
    // ?2 appears four times but is bound once, so a row holds the same text in every column but n.
    auto insert = make.prepare("INSERT INTO t VALUES(?1, ?2, ?2, ?2, ?2)");
    int n = 0;
    for (const Case& c : cases) {
      insert.bind(1, n++).bind(2, c.text).step();
      // SQLite refuses to bind to a statement that has been stepped and not reset.
      insert.reset();
    }
    // An expression has no declared type, so "computed" must follow the stricter rule even for a
    // good date. ORDER BY n keeps the rows in the order of cases, which the index into report.rows
    // below relies on.
    make.exec("CREATE VIEW v AS SELECT d, s, x, y, x || '' AS computed FROM t ORDER BY n");
  }
  // In the order of the view's columns: d, s, x, y, computed.
  const bool dateColumn[] = {true, true, false, false, false};
  RequesterDatabase db(path);
  const RowSet report = db.selectRows("V", "");
  RawRows raw = db.selectAll("v");
  EXPECT_EQ(raw.columns(), report.columns);
  std::vector<exporting::RawCell> row;
  for (const Case& c : cases) {
    ASSERT_TRUE(raw.next(row)) << c.text;
    // The index is the distance of c from the start of the array, so c must stay a reference; a
    // copy would give a meaningless one.
    const std::vector<Value>& reportRow = report.rows[static_cast<std::size_t>(&c - cases)];
    for (std::size_t col = 0; col < row.size(); ++col) {
      // For example, "2024-02-29 13:45:30.250" must be a date in d and s but text in x, y and
      // computed.
      const bool want = dateColumn[col] ? c.inDateColumn : c.elsewhere;
      const auto* rawDate = std::get_if<exporting::RawDate>(&row[col]);
      const auto* reportDate = std::get_if<DateValue>(&reportRow[col]);
      EXPECT_EQ(rawDate != nullptr, want) << c.text << " in " << report.columns[col];
      EXPECT_EQ(reportDate != nullptr, want) << c.text << " in " << report.columns[col];
      // The expectations above don't stop the test, so either pointer may still be null here.
      if (rawDate && reportDate) {
        EXPECT_EQ(rawDate->date, *reportDate) << c.text;
        // A raw date keeps the stored text beside the parsed value.
        EXPECT_EQ(rawDate->text, c.text);
      }
      if (!want) {
        EXPECT_EQ(std::get<std::string>(row[col]), c.text);
      }
    }
  }
  EXPECT_FALSE(raw.next(row));
}

TEST_F(RequesterDbTest, ReadOnlyAccessLeavesTheFileAsItWas) {
  const auto before = std::filesystem::last_write_time(path_);
  const auto size = std::filesystem::file_size(path_);
  {
    // The inner scope closes the connection before the file is compared, so a write made on
    // closing would show as well.
    RequesterDatabase db(path_, DatabaseAccess::ReadOnly);
    EXPECT_EQ(db.selectRows("qryTest", "").rows.size(), 3u);
    EXPECT_THROW(db.saveReport("rptA", "{}"), DatabaseError);
    EXPECT_THROW(db.replaceView("qryTest", "SELECT 1"), DatabaseError);
    EXPECT_EQ(db.tableOrView("QRYTEST"), "qryTest");
  }
  EXPECT_EQ(std::filesystem::last_write_time(path_), before);
  EXPECT_EQ(std::filesystem::file_size(path_), size);
  // rowCount opens the file with the default access, so it comes after the time and size are
  // compared.
  EXPECT_EQ(rowCount(), 3);
  EXPECT_EQ(RequesterDatabase(path_).viewSql("qryTest"), "SELECT * FROM tblTest");
}

TEST_F(RequesterDbTest, StoresReportsByNameWithoutRegardToCase) {
  RequesterDatabase db(path_);
  // A database with no stored reports gives an empty list and no definition, not an error.
  EXPECT_TRUE(db.reportNames().empty());
  EXPECT_FALSE(db.reportDefinition("rptA"));
  db.saveReport("rptB", "{\"v\":1}");
  db.saveReport("rptA", "{\"v\":2}");
  db.saveReport("RPTB", "{\"v\":3}");
  // Saving under another case replaces the definition and the name's spelling, so two reports
  // remain. The order ignores case too: by bytes, "RPTB" would come before "rptA".
  EXPECT_EQ(db.reportNames(), (std::vector<std::string>{"rptA", "RPTB"}));
  EXPECT_EQ(db.reportDefinition("rptb").value_or(""), "{\"v\":3}");
  EXPECT_TRUE(db.deleteReport("RptA"));
  // The report is already gone, so a second delete returns false and doesn't throw.
  EXPECT_FALSE(db.deleteReport("rptA"));
}

}  // namespace
}  // namespace quorlin::engine
