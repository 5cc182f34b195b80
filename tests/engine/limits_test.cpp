// A request's limits over real databases (time, pages, memory), bounded
// parsing of expressions and definitions, and stored values no date can be.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/app/application.h"
#include "engine/app/test_report.h"
#include "engine/formats/formats.h"
#include "engine/report/definition.h"
#include "engine/report/expression.h"
#include "tests/engine/fixtures.h"

#include <nlohmann/json.hpp>

namespace quorlin::engine {
namespace {

using Clock = std::chrono::steady_clock;

// A where text and a view body that never yield a row and never end.
const std::string kEndless =
    "ID IN (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c WHERE x < 0)";
const std::string kEndlessView = "SELECT * FROM tblTest WHERE " + kEndless;

// The most memory this process has held resident so far.
long peakResidentBytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss * 1024L;
}

std::string limitText(const std::function<void()>& f) {
  try {
    f();
  } catch (const limits::LimitError& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("not a limit: ") + e.what();
  }
  return "no error";
}

class LimitsTest : public ::testing::Test {
 protected:
  // tblTest with `rows` orders whose names are `nameBytes` long.
  void makeDatabase(int rows, int nameBytes = 12) {
    quorlin::testing::makeTestDatabase(db_, "('first', 'North', 1, '2026-01-01')");
    sqlite::Database db(db_, sqlite::OpenMode::ReadWriteKeepJournal);
    db.exec("WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) +
            ") INSERT INTO tblTest (Name, Region, Amount, OrderDate) SELECT printf('%." +
            std::to_string(nameBytes) + "c', 'x'), 'South', i, '2026-02-01' FROM n");
    installTestReport(db_);
    app_.OpenCurrentDatabase(db_);
  }
  quorlin::testing::TempDir dir_;
  std::string db_ = dir_.file("requester.sqlite");
  Application app_;
};

TEST_F(LimitsTest, AnEndlessQueryStopsAtTheTimeLimitWhereverItRuns) {
  makeDatabase(3);
  const std::string expected = "The request ran longer than the limit of 1 second ([limits] seconds in quorlin.conf).";
  struct Case {
    const char* what;
    std::function<void()> run;
  } cases[] = {
      {"the where text", [&] { app_.OpenReport("rptTest", 2, kEndless); }},
      {"a rewritten view", [&] {
         app_.setQuerySql("qryTest", kEndlessView);
         app_.OpenReport("rptTest", 2, "");
       }},
      {"the raw export of that view", [&] { app_.TransferSpreadsheet("qryTest", dir_.file("r.xls"), true); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    app_.beginRequest({1, 0, 0});
    const auto start = Clock::now();
    EXPECT_EQ(limitText(c.run), expected);
    // Without the limit each never ends; the bound leaves a loaded machine
    // slack and still fails long before CTest gives up.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(60));
    app_.endRequest();
  }
  // Without a request the engine has no limits, and with a fresh one the
  // same database serves the next request.
  app_.setQuerySql("qryTest", "SELECT * FROM tblTest");
  app_.beginRequest({1, 0, 0});
  EXPECT_NO_THROW(app_.OpenReport("rptTest", 2, ""));
  app_.endRequest();
}

TEST_F(LimitsTest, AnOversizedReportStopsAtThePageLimit) {
  makeDatabase(400);
  app_.beginRequest({0, 3, 0});
  EXPECT_EQ(limitText([&] { app_.OpenReport("rptTest", 2, ""); }),
            "The report has more pages than the limit of 3 pages ([limits] pages in quorlin.conf).");
  EXPECT_EQ(app_.activeReport(), nullptr);
  app_.endRequest();
  app_.beginRequest({0, 50000, 0});
  app_.OpenReport("rptTest", 2, "");
  ASSERT_NE(app_.activeReport(), nullptr);
  EXPECT_GT(app_.activeReport()->pages.size(), 3u);
  app_.endRequest();
}

TEST_F(LimitsTest, ARequestThatHoldsTooMuchStopsAtTheMemoryLimit) {
  makeDatabase(40000, 2000);  // about 80 MB of names
  app_.beginRequest({0, 0, 16});
  EXPECT_EQ(limitText([&] { app_.OpenReport("rptTest", 2, ""); }),
            "The request needed more memory than the limit of 16 MB ([limits] memory_mb in quorlin.conf).");
  app_.endRequest();
}

// Every writer counts its file, and each file it keeps for it meanwhile,
// against the output limit before the bytes reach the disk: in each format
// a request that would pass 1 MB fails with the limit's text and leaves no
// file behind, and the next request, under the same limit, is served. The
// report's rows are many and short (the page spools, the workbook's cells
// and the PDF pass the limit as they grow); the raw rows are few and wide
// (the .xls passes it as it saves its strings).
TEST_F(LimitsTest, EveryFormatStopsAtTheOutputLimitAndLeavesNoFile) {
  makeDatabase(1);
  {
    // Random hexadecimal, which a PDF's compression keeps at half its size
    // at best.
    sqlite::Database db(db_, sqlite::OpenMode::ReadWriteKeepJournal);
    db.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30000) "
            "INSERT INTO tblTest (Name, Region, Amount, OrderDate) SELECT hex(randomblob(12)), 'South', i, "
            "'2026-02-01' FROM n;"
            "CREATE TABLE tblWide AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40) "
            "SELECT i AS ID, hex(randomblob(16000)) AS Wide FROM n");
  }
  const std::string out = dir_.file("reports");
  std::filesystem::create_directory(out);
  Application app([&](const PdfWriterFn& writePdf) { writePdf(out + "/Report.PDF"); });
  app.OpenCurrentDatabase(db_);
  limits::Limits oneMb;
  oneMb.outputMb = 1;
  auto produce = [&](const formats::ReportFormat& f, const std::string& where) {
    const std::string path = out + "/Report." + std::string(f.extension);
    if (f.writer == formats::Writer::Pdf) return app.OpenReport("rptTest", 0, where);
    if (f.writer == formats::Writer::RawCsv) return app.TransferText("tblWide", path, true);
    if (formats::isRawRows(f.writer)) return app.TransferSpreadsheet("tblWide", path, true, f.writer);
    app.OpenReport("rptTest", 2, where);
    app.OutputTo("", std::string(f.outputTo), path);
    app.Close();
  };
  for (const formats::ReportFormat& f : formats::kFormats) {
    SCOPED_TRACE(std::string(f.code));
    app.beginRequest(oneMb);
    EXPECT_EQ(limitText([&] { produce(f, ""); }),
              "The report file grew larger than the limit of 1 MB ([limits] output_mb in quorlin.conf).");
    app.endRequest();
    app.Close();
    for (const auto& entry : std::filesystem::directory_iterator(out)) ADD_FAILURE() << "left " << entry.path();
  }
  // The same request with a filter small enough, under the same limit.
  app.beginRequest(oneMb);
  EXPECT_NO_THROW(produce(*formats::byCode("PDF"), "ID = 1"));
  app.endRequest();
  EXPECT_TRUE(std::filesystem::exists(out + "/Report.PDF"));
}

// Each would overflow the stack if parsed, evaluated or freed recursively.
// A scope with no fields, pages or aggregates, for expressions of constants.
struct NoScope : Scope {
  Value field(const std::string&) const override { return {}; }
  Value page() const override { return {}; }
  Value pages() const override { return {}; }
  Value aggregate(Aggregate, const Expr*) const override { return {}; }
  double now() const override { return 0; }
};

TEST(BoundedParsing, ExpressionsDeeperThanTheBoundAreRefusedWithTheirPlace) {
  auto times = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const struct {
    const char* what;
    std::string text;
  } deep[] = {
      {"5000 parentheses", std::string(5000, '(') + "1" + std::string(5000, ')')},
      {"a 300,000-term sum", "1" + times("+1", 299999)},
      {"5000 signs", std::string(5000, '-') + "1"},
      {"5000 Nots", times("Not ", 5000) + "True"},
      {"5000 nested calls", times("Abs(", 5000) + "1" + std::string(5000, ')')},
      {"a 5000-term concatenation", "\"a\"" + times(" & \"a\"", 4999)},
  };
  for (const auto& c : deep) {
    SCOPED_TRACE(c.what);
    try {
      parseExpression(c.text);
      ADD_FAILURE() << "parsed";
    } catch (const ExpressionError& e) {
      EXPECT_NE(std::string(e.what()).find("Syntax error at position "), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("nested deeper than 500 levels"), std::string::npos) << e.what();
    }
  }
  // Below the bound, deep expressions still work.
  const NoScope scope;
  EXPECT_EQ(evaluate(*parseExpression(std::string(400, '(') + "7" + std::string(400, ')')), scope), Value{7.0});
  EXPECT_EQ(evaluate(*parseExpression("1" + times("+1", 399)), scope), Value{400.0});
}

TEST(BoundedParsing, TextFunctionsRefuseHugeResults) {
  const NoScope scope;
  for (const char* text : {"Len(Space(2000000000))", "String(1e308, \"x\")", "Space(9e6) & Space(9e6)",
                           "Replace(Space(9e6), \" \", \"ab\")"}) {
    SCOPED_TRACE(text);
    const long before = peakResidentBytes();
    try {
      evaluate(*parseExpression(text), scope);
      ADD_FAILURE() << "evaluated";
    } catch (const ExpressionError& e) {
      EXPECT_NE(std::string(e.what()).find("Out of string space"), std::string::npos) << e.what();
    }
    // Refused before the text is built: building the first would take 2 GB,
    // the folded characters Replace compares take some 400 MB of their own.
    EXPECT_LT(peakResidentBytes() - before, 1L << 30) << "the refused text was built";
  }
  EXPECT_EQ(evaluate(*parseExpression("Len(Space(1000))"), scope), Value{1000.0});
}

// A deep document, and a definition whose one expression is too deep: at
// import (the tool) and when a stored one is loaded for a request.
TEST_F(LimitsTest, DeepDefinitionsAreRefusedAtImportAndWhenLoaded) {
  makeDatabase(3);
  const std::string deepJson = "{\"name\": \"rptDeep\", \"x\": " + std::string(5000, '[') + std::string(5000, ']') + "}";
  std::string deepExpression = testReportDefinition();
  const std::string from = "\"controlSource\": \"ID\"";
  deepExpression.replace(deepExpression.find(from), from.size(),
                         "\"controlSource\": \"=" + std::string(5000, '(') + "1" + std::string(5000, ')') + "\"");
  const struct {
    const char* what;
    std::string text, message;
  } cases[] = {
      {"nested arrays", deepJson, "nests deeper than 64 levels at line 1, column 89"},
      {"a nested expression", deepExpression, "nested deeper than 500 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = dir_.file("deep.json");
    std::ofstream(file) << c.text;
    int status = 0;
    const std::string out = quorlin::testing::run(std::string(QUORLIN_TOOL) + " report import '" + db_ + "' '" +
                                                  file + "' 2>&1", &status);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find(c.message), std::string::npos) << out;

    app_.CurrentDb().saveReport("rptDeep", c.text);
    try {
      app_.OpenReport("rptDeep", 2, "");
      ADD_FAILURE() << "opened";
    } catch (const DefinitionError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

// Numbers no date can be, in a requester's table: every date function and
// format gives #Error or a defined value, never undefined behaviour (the
// sanitizer build runs this).
TEST_F(LimitsTest, HostileStoredDatesLayOutWithoutFault) {
  quorlin::testing::makeDatabase(db_,
      "CREATE TABLE tblDates (ID INTEGER PRIMARY KEY, d REAL, t DATE);"
      "INSERT INTO tblDates (d, t) VALUES (1e308, 1e308), (-1e308, -1e308), (9e15, '9999-12-31'),"
      " (-9e15, '0000-01-01'), (NULL, NULL), (9e999, -9e999), (46000.5, '2026-01-01 12:00');");
  std::string controls;
  const char* sources[] = {
      "=Format([d], \"yyyy-mm-dd hh:nn\")", "=Year([d])", "=Month([t])", "=Weekday([d])", "=Hour([d])",
      "=DateAdd(\"m\", 1, [d])", "=DateAdd(\"yyyy\", [d], #2026-01-01#)", "=DateAdd(\"d\", [d], #2026-01-01#)",
      "=DateDiff(\"m\", [d], #2026-01-01#)", "=DateSerial([d], [d], [d])", "=CDate([d])", "=Space([d])",
      "=Left(\"abc\", [d])", "=Mid(\"abc\", [d])", "=InStr([d], \"abc\", \"b\")", "=Round(1.5, [d])",
      "=Choose([d], 1, 2)", "=MonthName([d])", "=[t]", "=Format([d], \"0.00E+00\")"};
  int i = 0;
  for (const char* s : sources) {
    if (i) controls += ",";
    controls += R"({"type": "textBox", "name": "c)" + std::to_string(i) + R"(", "left": 0, "top": )" +
                std::to_string(i * 200) + R"(, "width": 4000, "height": 200, "controlSource": )" +
                nlohmann::json(s).dump() + "}";
    ++i;
  }
  const std::string def = R"({"name": "rptDates", "recordSource": "tblDates",
      "grouping": [{"field": "d", "groupOn": "year"}, {"field": "t", "groupOn": "week"}],
      "detail": {"height": 4200, "controls": [)" + controls + "]}}";
  {
    RequesterDatabase db(db_);
    db.saveReport("rptDates", def);
  }
  app_.OpenCurrentDatabase(db_);
  app_.OpenReport("rptDates", 2, "");
  ASSERT_NE(app_.activeReport(), nullptr);
  std::size_t errors = 0, detailBands = 0;
  for (const auto& band : app_.activeReport()->bands) {
    ++detailBands;
    for (const auto& c : band.controls) errors += c.formatted == "#Error";
  }
  EXPECT_EQ(detailBands, 7u);
  EXPECT_GT(errors, 20u);
  const std::string pdf = dir_.file("dates.pdf"), snp = dir_.file("dates.snp");
  app_.OutputTo("", "PDF Format (*.pdf)", pdf);
  app_.OutputTo("", "Microsoft Excel (*.xls)", dir_.file("dates.xls"));
  app_.OutputTo("", "Snapshot Format", snp);
  EXPECT_GT(quorlin::testing::pdfPages(pdf), 0);
}

}  // namespace
}  // namespace quorlin::engine
