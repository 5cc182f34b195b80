// Writers fed a page at a time write what they write from the whole model,
// also where what a file begins with comes late (the headings of a workbook
// on the second page, no detail band at all), and a write given up part way
// leaves nothing behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/app/application.h"
#include "engine/export/export.h"
#include "engine/layout/layout.h"
#include "engine/render/render.h"
#include "engine/render/snapshot.h"
#include "sqlite/sqlite.h"
#include "tests/export/readers.h"
#include "tests/support/temp_dir.h"

#include <nlohmann/json.hpp>

using namespace quorlin;
using nlohmann::json;

namespace {

// Binary mode keeps line ends and control bytes as they are on disk, so comparing two results
// compares the files exactly. A file that cannot be opened gives an empty string.
std::string bytesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Top is always 0, so the controls of a band share one line and only `left` tells them apart.
// `source` is a field name or, with a leading `=`, an expression.
json text(const std::string& name, int left, const std::string& source) {
  return {{"type", "textBox"}, {"name", name}, {"left", left}, {"top", 0}, {"width", 2000}, {"height", 280},
          {"controlSource", source}};
}
// The control's name comes from its caption: "Customer" becomes "lblCustomer". Two labels with the
// same caption in one design would therefore share a name.
json label(const std::string& caption, int left) {
  return {{"type", "label"}, {"name", "lbl" + caption}, {"left", left}, {"top", 0}, {"width", 2000}, {"height", 280},
          {"caption", caption}};
}

// Three regions of 50 orders, three pages or so, headed by labels.
json ordersReport() {
  // The page footer prints [Pages], so the very first page already needs the total page count,
  // even when pages are written one at a time.
  return {{"name", "rptOrders"},
          {"recordSource", "tblOrders"},
          {"pageHeader", {{"height", 300}, {"controls", {label("Customer", 0), label("Amount", 4000)}}}},
          {"grouping",
           {{{"field", "Region"},
             {"header", {{"height", 300}, {"controls", {text("txtRegion", 0, "Region")}}}},
             {"footer", {{"height", 300}, {"controls", {text("txtTotal", 4000, "=Sum([Amount])")}}}}}}},
          {"detail", {{"height", 420}, {"controls", {text("Customer", 0, "Customer"), text("Amount", 4000, "Amount")}}}},
          {"pageFooter", {{"height", 300}, {"controls", {text("txtPage", 0, "=\"Page \" & [Page] & \" of \" & [Pages]")}}}}};
}

// Each call a sink is given, in order, with what tells its page or band.
struct CallLog : pages::PageSink {
  void begin(const pages::DocumentInfo& info) override {
    calls.push_back("begin " + info.reportName + " " + std::to_string(info.pageCount));
  }
  void page(pages::Page&& page) override { calls.push_back("page " + std::to_string(page.items.size())); }
  void band(pages::BandRecord&& record) override {
    calls.push_back("band " + std::to_string(record.page) + " " + std::to_string(static_cast<int>(record.section)) +
                    " " + std::to_string(record.controls.size()));
  }
  void finish() override { calls.push_back("finish"); }
  std::vector<std::string> calls;
};

class Streaming : public ::testing::Test {
 protected:
  void SetUp() override {
    sqlite::Database db(db_, sqlite::OpenMode::Create);
    // i % 3 deals the rows out in turn: order 1 goes to South, 2 to East, 3 to North, so 150 rows
    // give 50 per region and neighbouring rows belong to different groups. Amounts are multiples
    // of 1.25, which a double holds exactly, so the sums carry no rounding noise.
    db.exec("CREATE TABLE tblOrders (ID INTEGER PRIMARY KEY, Customer TEXT, Region TEXT, Amount REAL);"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 150)"
            " INSERT INTO tblOrders (Customer, Region, Amount)"
            " SELECT 'Customer ' || i, CASE i % 3 WHEN 0 THEN 'North' WHEN 1 THEN 'South' ELSE 'East' END, i * 1.25"
            " FROM n");
  }
  engine::RowSet rows() { return engine::RequesterDatabase(db_).selectRows("tblOrders", ""); }

  // Must stay declared before db_, whose initializer calls dir_.file(); members are initialized in
  // declaration order.
  quorlin::testing::TempDir dir_;
  std::string db_ = dir_.file("orders.sqlite");
};

TEST_F(Streaming, EveryWriterFedPageByPageWritesWhatTheWholeModelGives) {
  struct Design {
    const char* what;
    json def;
  };
  std::vector<Design> designs;
  designs.push_back({"headings on every page", ordersReport()});
  {
    // The first page header comes after the first page's details.
    json d = ordersReport();
    d["pageHeaderOn"] = "notWithReportHeader";
    d["reportHeader"] = {{"height", 9000}, {"controls", {label("Orders", 0)}}};
    designs.push_back({"no page header beside the report header", d});
  }
  {
    json d = ordersReport();
    d.erase("pageHeader");
    d["grouping"][0]["header"]["controls"].push_back(label("Amount", 4000));
    designs.push_back({"headings in the group header only", d});
  }
  {
    json d = ordersReport();
    d["detail"]["visible"] = false;
    d["grouping"][0]["header"]["height"] = 6000;  // the groups alone fill two pages
    designs.push_back({"no detail band", d});
  }
  const engine::RowSet source = rows();
  for (const Design& design : designs) {
    SCOPED_TRACE(design.what);
    const engine::ReportDefinition def = engine::parseDefinition(design.def.dump());
    engine::LayoutOptions options;
    options.now = 46000;
    const pages::Pages whole = engine::layoutReport(def, source, options);
    ASSERT_GE(whole.pages.size(), 2u);
    engine::PreparedReport prepared(def, source, options);
    ASSERT_EQ(prepared.pageCount(), whole.pages.size());
    const struct {
      const char* ext;
      exporting::SinkMaker sink;
      void (*writeWhole)(const pages::Pages&, const std::string&);
    } formats[] = {
        {"xls", exporting::reportWorkbookSink, exporting::writeReportWorkbook},
        {"rtf", exporting::rtfSink, exporting::writeRtf},
        {"htm", exporting::htmlSink, exporting::writeHtml},
    };
    for (const auto& f : formats) {
      SCOPED_TRACE(f.ext);
      const std::string streamed = dir_.file(std::string("streamed.") + f.ext), all = dir_.file(std::string("all.") + f.ext);
      prepared.write(*f.sink(streamed));
      f.writeWhole(whole, all);
      EXPECT_EQ(bytesOf(streamed), bytesOf(all));
    }
    // The .xlsx holds the time it was written: its cells are compared, as
    // an independent reader reads them.
    const std::string xlsxStreamed = dir_.file("streamed.xlsx"), xlsxAll = dir_.file("all.xlsx");
    prepared.write(*exporting::reportXlsxSink(xlsxStreamed));
    exporting::writeReportXlsx(whole, xlsxAll);
    EXPECT_EQ(quorlin::testing::runChecker("xlsx_check.py", xlsxStreamed),
              quorlin::testing::runChecker("xlsx_check.py", xlsxAll));
    // The snapshot against its in-memory encoder, byte for byte; read back
    // a page at a time, it gives a sink what layout gave, in that order.
    const std::string snp = dir_.file("streamed.snp");
    prepared.write(*render::snapshotSink(snp));
    EXPECT_EQ(bytesOf(snp), render::encodeSnapshot(whole));
    CallLog fromLayout, fromFile;
    prepared.write(fromLayout);
    render::readSnapshot(snp, fromFile);
    EXPECT_GT(fromLayout.calls.size(), whole.pages.size() + 2);
    EXPECT_EQ(fromFile.calls, fromLayout.calls);
  }
}

TEST_F(Streaming, AWriteGivenUpPartWayLeavesNothingInTheFolder) {
  const engine::RowSet source = rows();
  const engine::ReportDefinition def = engine::parseDefinition(ordersReport().dump());
  const pages::Pages whole = engine::layoutReport(def, source);
  // A folder of its own, because dir_ already holds orders.sqlite and would never be empty.
  const std::string folder = dir_.file("out");
  std::filesystem::create_directory(folder);
  for (const char* format : {"PDF Format (*.pdf)", "Snapshot Format", "Rich Text Format (*.rtf)", "HTML (*.html)",
                             "Microsoft Excel (*.xls)", "Excel Workbook (*.xlsx)"}) {
    SCOPED_TRACE(format);
    {
      auto sink = engine::reportSink(format, folder + "/report");
      sink->begin(pages::documentInfo(whole));
      // Page and band are passed as copies, which leaves `whole` intact for the next format.
      sink->page(pages::Page(whole.pages[0]));
      sink->band(pages::BandRecord(whole.bands[0]));
      // A limit or a cancel ends the write here: no finish().
    }
    // The sink went out of scope with the inner block, so its destructor has run by now. Checking
    // the whole folder, not one name, also catches temporary files, and the next format starts
    // from an empty folder.
    EXPECT_TRUE(std::filesystem::is_empty(folder));
  }
}

}  // namespace
