// quorlin export: the raw export from the command line, on real files.
#include <filesystem>

#include <gtest/gtest.h>

#include "sqlite/sqlite.h"
#include "tests/export/readers.h"
#include "tests/support/temp_dir.h"

using namespace quorlin;
using quorlin::testing::readWorkbook;
using quorlin::testing::runProgram;
using quorlin::testing::TempDir;

// Each test fills a small SQLite database in a temporary folder, runs the export tool on it as a
// separate process, and judges the exit status together with the file left behind. The database
// object lives in an inner block, so it is closed before the tool opens the same file. Workbooks
// and CSV files are read back and compared cell by cell or byte by byte. Status 0 stands for
// success, 1 for a database or object that cannot be found, and 2 for a usage mistake.
TEST(ExportCommand, ExportsATableOrQueryByItsNameInAnyCase) {
  TempDir dir;
  const std::string dbPath = dir.file("shop.db");
  {
    sqlite::Database db(dbPath, sqlite::OpenMode::Create);
    db.exec(
        "CREATE TABLE \"Odd \"\"name\"\"; DROP TABLE x\"(a INTEGER, b TEXT);"
        "INSERT INTO \"Odd \"\"name\"\"; DROP TABLE x\" VALUES(1, 'one'), (2, 'two');"
        "CREATE VIEW qryTwo AS SELECT b, a * 10 AS a10 FROM \"Odd \"\"name\"\"; DROP TABLE x\" WHERE a = 2;");
  }
  const std::string out = dir.file("Report3.xls");
  ASSERT_EQ(runProgram({QUORLIN_TOOL, "export", dbPath, "QRYTWO", out}, nullptr), 0);
  auto book = readWorkbook(out);
  EXPECT_TRUE(book["errors"].empty()) << book["errors"].dump();
  // The sheet takes the name as the database stores it, not as the command line spelled it.
  EXPECT_EQ(book["sheets_xlrd"][0]["name"], "qryTwo");
  EXPECT_EQ(book["sheets_xlrd"][0]["rows"]["0"][1]["v"], "a10");
  // Row 0 holds the headings, so row 1 is the one record the view keeps: a = 2 gives 2 * 10 = 20.
  EXPECT_EQ(book["sheets_xlrd"][0]["rows"]["1"][1]["v"], 20.0);

  // A name holding quotes and SQL is only ever a name.
  ASSERT_EQ(runProgram({QUORLIN_TOOL, "export", dbPath, "odd \"name\"; drop table x", out}, nullptr), 0);
  book = readWorkbook(out);
  // The same output path now holds the table instead of the view: one heading row and two records
  // make 3.
  EXPECT_EQ(book["sheets_xlrd"][0]["nrows"], 3);
}

TEST(ExportCommand, OnlyReadsTheDatabase) {
  TempDir dir;
  const std::string dbPath = dir.file("shop.db");
  {
    sqlite::Database db(dbPath, sqlite::OpenMode::Create);
    db.exec("CREATE TABLE t(a INTEGER, d DATE); INSERT INTO t VALUES(1, '2024-05-01')");
  }
  // Taken once the database is closed, so any difference later comes from the tool's run.
  const std::string before = quorlin::testing::readFile(dbPath);
  const std::string out = dir.file("out.xls");
  ASSERT_EQ(runProgram({QUORLIN_TOOL, "export", dbPath, "T", out}, nullptr), 0);
  // The value is stored as text; the column's declared type DATE is what makes it a date cell.
  EXPECT_EQ(readWorkbook(out)["sheets_xlrd"][0]["rows"]["1"][1]["t"], "date");
  EXPECT_EQ(quorlin::testing::readFile(dbPath), before);
}

TEST(ExportCommand, BadInputFailsAndCreatesNothing) {
  TempDir dir;
  const std::string dbPath = dir.file("shop.db");
  {
    sqlite::Database db(dbPath, sqlite::OpenMode::Create);
    db.exec("CREATE TABLE t(a)");
  }
  const std::string out = dir.file("out.xls");
  EXPECT_EQ(runProgram({QUORLIN_TOOL, "export", dir.file("missing.db"), "t", out}, nullptr), 1);
  // Opening a database in a creating mode would leave an empty file at the mistyped path.
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing.db")));
  EXPECT_EQ(runProgram({QUORLIN_TOOL, "export", dbPath, "qryNone", out}, nullptr), 1);
  EXPECT_EQ(runProgram({QUORLIN_TOOL, "export", dbPath}, nullptr), 2) << "a usage mistake";
  EXPECT_FALSE(std::filesystem::exists(out));
}

// The output file's extension chooses the raw format.
TEST(ExportCommand, WritesXlsxAndCsvByTheFileExtension) {
  TempDir dir;
  const std::string dbPath = dir.file("shop.db");
  {
    sqlite::Database db(dbPath, sqlite::OpenMode::Create);
    db.exec("CREATE TABLE t(a INTEGER, b TEXT); INSERT INTO t VALUES(1, 'x,y')");
  }
  ASSERT_EQ(runProgram({QUORLIN_TOOL, "export", dbPath, "t", dir.file("out.CSV")}, nullptr), 0);
  // The upper-case extension still selects CSV. Only the value holding a comma is quoted, and
  // every line, the last included, ends in CR LF.
  EXPECT_EQ(quorlin::testing::readFile(dir.file("out.CSV")), "a,b\r\n1,\"x,y\"\r\n");
  ASSERT_EQ(runProgram({QUORLIN_TOOL, "export", dbPath, "t", dir.file("out.xlsx")}, nullptr), 0);
  const auto book = quorlin::testing::runChecker("xlsx_check.py", dir.file("out.xlsx"));
  EXPECT_EQ(book["sheets"][0]["rows"]["1"][1]["v"], "x,y");
  EXPECT_EQ(runProgram({QUORLIN_TOOL, "export", dbPath, "t", dir.file("out.ods")}, nullptr), 2) << "an extension the command does not know is a usage mistake";
  EXPECT_FALSE(std::filesystem::exists(dir.file("out.ods")));
}
