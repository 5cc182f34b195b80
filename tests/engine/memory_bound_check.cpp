// A report of 100,000 rows in every format, each rendered in a child process
// whose address space is limited to what a 1,000-row report of the same
// format reached plus 400 MB. The allowance is relative because Qt, its
// fonts and fontconfig reserve address space of their own (90 to 120 MB
// here, depending on the machine's fonts); a writer that held the report's
// pages (about 4.4 KB a row) needs more than 400 MB beyond that and fails.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "engine/formats/formats.h"
#include "tests/engine/fixtures.h"

namespace quorlin::engine {
namespace {

namespace fs = std::filesystem;

// The sample's customers and reports with `rows` generated orders, spread
// over every customer and six months.
std::string salesWith(const std::string& path, int rows) {
  fs::copy_file(QUORLIN_SAMPLE_DB, path, fs::copy_options::overwrite_existing);
  sqlite::Database db(path, sqlite::OpenMode::ReadWriteKeepJournal);
  db.exec("DELETE FROM tblOrders;"
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) + ")"
          " INSERT INTO tblOrders (OrderID, CustomerID, OrderDate, Product, Quantity, UnitPrice)"
          " SELECT 100000 + i, 1 + (i * 7) % 24, date('2026-01-01', '+' || ((i * 13) % 181) || ' days'),"
          " 'Product ' || (i % 8), 1 + (i * 5) % 40, round(2 + ((i * 37) % 1900) / 10.0, 2) FROM n");
  return path;
}

struct Render {
  int status = -1;
  long vmPeakKb = -1;
  int pages = -1;
};

// Starts every render at once and waits for them all.
std::vector<Render> renderAll(const std::vector<std::string>& commands) {
  std::vector<FILE*> pipes;
  for (const auto& c : commands) pipes.push_back(::popen((c + " 2>&1").c_str(), "r"));
  std::vector<Render> runs;
  for (std::size_t i = 0; i < pipes.size(); ++i) {
    Render run;
    if (!pipes[i]) {
      ADD_FAILURE() << "cannot run " << commands[i];
      runs.push_back(run);
      continue;
    }
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipes[i])) > 0;) out.append(buf, n);
    const int rc = ::pclose(pipes[i]);
    run.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : 128 + WTERMSIG(rc);
    if (auto at = out.find("vmpeak_kb "); at != std::string::npos) run.vmPeakKb = std::atol(out.c_str() + at + 10);
    if (auto at = out.find("pages "); at != std::string::npos) run.pages = std::atoi(out.c_str() + at + 6);
    if (run.status != 0) ADD_FAILURE() << commands[i] << "\n" << out;
    runs.push_back(run);
  }
  return runs;
}

TEST(BoundedMemory, AHundredThousandRowsRenderInEveryFormatWithin400MbOfASmallReport) {
  quorlin::testing::TempDir dir;
  const std::string small = salesWith(dir.file("small.sqlite"), 1000);
  const std::string large = salesWith(dir.file("large.sqlite"), 100000);
  std::vector<std::string> extensions;
  for (const formats::ReportFormat& f : formats::kFormats)
    if (!f.outputTo.empty()) extensions.emplace_back(f.extension);

  auto command = [&](long limitMb, const std::string& db, const std::string& out) {
    return std::string(RENDER_WITHIN_LIMIT) + " " + std::to_string(limitMb) + " '" + db + "' rptSales '" + out + "'";
  };
  std::vector<std::string> measure, limited;
  for (const auto& ext : extensions) measure.push_back(command(0, small, dir.file("small." + ext)));
  const std::vector<Render> needs = renderAll(measure);
  for (std::size_t i = 0; i < extensions.size(); ++i)
    limited.push_back(command(needs[i].vmPeakKb / 1024 + 400, large, dir.file("large." + extensions[i])));
  const std::vector<Render> runs = renderAll(limited);

  for (std::size_t i = 0; i < extensions.size(); ++i) {
    SCOPED_TRACE(extensions[i]);
    EXPECT_EQ(runs[i].status, 0);
    EXPECT_GT(runs[i].pages, 1500);  // about 19 rows a page
    EXPECT_EQ(runs[i].pages, runs[0].pages);
    EXPECT_GT(fs::file_size(dir.file("large." + extensions[i])), 1'000'000u);
    std::cout << extensions[i] << ": a 1,000-row report reached " << needs[i].vmPeakKb / 1024
              << " MB of address space, 100,000 rows " << runs[i].vmPeakKb / 1024 << " MB\n";
  }
  EXPECT_EQ(quorlin::testing::pdfPages(dir.file("large.PDF")), runs[0].pages);

  // The snapshot turns into the same PDF within 200 MB of a small one's
  // conversion: it is read a page at a time (the whole model of these pages
  // takes some 450 MB).
  const std::string snapshotCommand = std::string(RENDER_WITHIN_LIMIT) + " %ld --snapshot '" + dir.file("%s.SNP") +
                                      "' '" + dir.file("%s-back.pdf") + "'";
  auto convert = [&](long limitMb, const char* stem) {
    char buf[2048];
    std::snprintf(buf, sizeof buf, snapshotCommand.c_str(), limitMb, stem, stem);
    return std::string(buf);
  };
  const Render smallBack = renderAll({convert(0, "small")}).at(0);
  const Render back = renderAll({convert(smallBack.vmPeakKb / 1024 + 200, "large")}).at(0);
  EXPECT_EQ(back.status, 0);
  std::cout << "snapshot to PDF: 1,000 rows reached " << smallBack.vmPeakKb / 1024 << " MB, 100,000 rows "
            << back.vmPeakKb / 1024 << " MB\n";
  const std::string direct = quorlin::testing::pdfText(dir.file("large.PDF"));
  EXPECT_GT(direct.size(), 1'000'000u);
  EXPECT_TRUE(quorlin::testing::pdfText(dir.file("large-back.pdf")) == direct) << "the converted PDF's text differs";
}

// Rows of 4 KB each, 200 MB of them, sort and print within 200 MB of a small
// report's address space: past the row memory they wait on disk, and are
// merged into the order they would have in memory.
TEST(BoundedMemory, WideRowsSortOnDiskWithin200MbOfASmallReport) {
  quorlin::testing::TempDir dir;
  auto wide = [&](const std::string& name, int rows) {
    const std::string path = salesWith(dir.file(name), rows);
    sqlite::Database db(path, sqlite::OpenMode::ReadWriteKeepJournal);
    db.exec("DROP VIEW qrySales;"
            "CREATE VIEW qrySales AS SELECT o.OrderID, o.OrderDate, c.Region, c.CustomerName, o.Product, o.Quantity,"
            " o.UnitPrice, round(o.Quantity * o.UnitPrice, 2) AS Amount,"
            " printf('%.4000c', char(65 + o.OrderID % 26)) AS Padding"
            " FROM tblOrders AS o JOIN tblCustomers AS c ON c.CustomerID = o.CustomerID");
    return path;
  };
  const std::string small = wide("small.sqlite", 1000), large = wide("large.sqlite", 50000);
  const std::string narrow = salesWith(dir.file("narrow.sqlite"), 50000);
  auto command = [&](long limitMb, const std::string& db, const std::string& out) {
    return std::string(RENDER_WITHIN_LIMIT) + " " + std::to_string(limitMb) + " '" + db + "' rptSales '" + out + "'";
  };
  const std::vector<Render> free =
      renderAll({command(0, small, dir.file("small.PDF")), command(0, narrow, dir.file("narrow.PDF"))});
  const Render run = renderAll({command(free[0].vmPeakKb / 1024 + 200, large, dir.file("large.PDF"))}).at(0);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.pages, free[1].pages);
  std::cout << "wide rows: 1,000 reached " << free[0].vmPeakKb / 1024 << " MB of address space, 50,000 rows "
            << run.vmPeakKb / 1024 << " MB\n";
  // The same rows without their padding sort in memory: the two reports
  // print the same text, the minute they were printed aside.
  auto printed = [](const std::string& pdf) {
    std::istringstream in(quorlin::testing::pdfText(pdf));
    std::string out;
    for (std::string line; std::getline(in, line);)
      if (line.find("Printed ") == std::string::npos) out += line + "\n";
    return out;
  };
  const std::string want = printed(dir.file("narrow.PDF"));
  EXPECT_GT(want.size(), 1'000'000u);
  EXPECT_TRUE(printed(dir.file("large.PDF")) == want) << "rows sorted on disk print otherwise than in memory";
}

// The sample's customers each with their orders as a subreport: a band
// holds one customer's orders (some 4,200 of them here) while it is placed,
// never the report's.
TEST(BoundedMemory, SubreportsOfAHundredThousandRowsRenderWithin400MbOfASmallReport) {
  quorlin::testing::TempDir dir;
  const std::string small = salesWith(dir.file("small.sqlite"), 1000);
  const std::string large = salesWith(dir.file("large.sqlite"), 100000);
  const std::vector<std::string> extensions = {"PDF", "XLSX"};
  auto command = [&](long limitMb, const std::string& db, const std::string& out) {
    return std::string(RENDER_WITHIN_LIMIT) + " " + std::to_string(limitMb) + " '" + db + "' rptCustomerOrders '" +
           out + "'";
  };
  std::vector<std::string> measure, limited;
  for (const auto& ext : extensions) measure.push_back(command(0, small, dir.file("small." + ext)));
  const std::vector<Render> needs = renderAll(measure);
  for (std::size_t i = 0; i < extensions.size(); ++i)
    limited.push_back(command(needs[i].vmPeakKb / 1024 + 400, large, dir.file("large." + extensions[i])));
  const std::vector<Render> runs = renderAll(limited);
  for (std::size_t i = 0; i < extensions.size(); ++i) {
    SCOPED_TRACE(extensions[i]);
    EXPECT_EQ(runs[i].status, 0);
    EXPECT_GT(runs[i].pages, 1500);  // about 54 order lines a page
    std::cout << extensions[i] << ": subreports of 1,000 rows reached " << needs[i].vmPeakKb / 1024
              << " MB of address space, of 100,000 rows " << runs[i].vmPeakKb / 1024 << " MB\n";
  }
  EXPECT_EQ(quorlin::testing::pdfPages(dir.file("large.PDF")), runs[0].pages);
}

}  // namespace
}  // namespace quorlin::engine
