// Report engine speed: a warm engine producing a one-page report again and
// again, grouped reports of 1,000 and 20,000 rows to PDF and snapshot, and
// the 1,000-row report with a chart per group.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/app/application.h"
#include "engine/formats/formats.h"
#include "sqlite/sqlite.h"
#include "engine/app/test_report.h"

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using namespace quorlin;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

fs::path benchDir() {
  static fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("quorlin-engine-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// The sample's schema and reports with `rows` generated orders.
std::string salesDatabase(int rows) {
  std::string path = (benchDir() / ("sales-" + std::to_string(rows) + ".sqlite")).string();
  if (fs::exists(path)) return path;
  const std::string dir = QUORLIN_SALES_DIR;
  {
    sqlite::Database db(path, sqlite::OpenMode::Create);
    std::string schema = readFile(dir + "/schema.sql");
    // The schema imports CSV with sqlite3 dot-commands; here only the tables
    // and views are needed, and the rows come from sales_rows.sql.
    std::string sql;
    std::istringstream lines(schema);
    for (std::string line; std::getline(lines, line);)
      if (!line.starts_with(".")) sql += line + "\n";
    db.exec(sql);
    const char* customers[] = {"North", "South", "East", "West"};
    for (int c = 1; c <= 24; ++c)
      db.exec("INSERT INTO tblCustomers (CustomerID, CustomerName, Region) VALUES (" + std::to_string(c) +
              ", 'Customer " + std::to_string(c) + "', '" + customers[c % 4] + "')");
    std::string gen = readFile(std::string(QUORLIN_SALES_DIR) + "/../../bench/engine/sales_rows.sql");
    for (auto at = gen.find(":rows"); at != std::string::npos; at = gen.find(":rows", at))
      gen.replace(at, 5, std::to_string(rows));
    db.exec(gen);
  }
  engine::RequesterDatabase db(path);
  const std::string sales = readFile(dir + "/rptSales.json");
  db.saveReport("rptSales", sales);
  // The same report with a column chart of each region's products in the
  // region's header, linked to it: one query and one chart per group.
  nlohmann::json charts = nlohmann::json::parse(sales);
  charts["name"] = "rptSalesCharts";
  nlohmann::json& header = charts["grouping"][0]["header"];
  header["controls"].push_back(
      {{"type", "chart"}, {"name", "chProducts"}, {"chartType", "column"}, {"format", "Standard"},
       {"rowSource", "SELECT Product, round(sum(Amount), 2) AS Amount, Region FROM qrySales GROUP BY Region, Product"},
       {"linkMasterFields", {"Region"}}, {"linkChildFields", {"Region"}},
       {"left", 0}, {"top", header["height"]}, {"width", 9000}, {"height", 2600}});
  db.saveReport("rptSalesCharts", charts.dump());
  return path;
}

std::string testDatabase() {
  std::string path = (benchDir() / "test.sqlite").string();
  if (fs::exists(path)) return path;
  {
    sqlite::Database db(path, sqlite::OpenMode::Create);
    db.exec(
        "CREATE TABLE tblTest (ID INTEGER PRIMARY KEY, Name TEXT, Region TEXT, Amount REAL, OrderDate TEXT);"
        "INSERT INTO tblTest (Name, Region, Amount, OrderDate) VALUES ('Alder Supplies', 'North', 1250.5, '2026-01-14'),"
        " ('Birch & Sons', 'North', 310.0, '2026-02-03'), ('Cedar Works', 'South', 4780.25, '2026-02-19'),"
        " ('Dogwood Ltd', 'East', 92.4, '2026-03-08'), ('Elm Street Café', 'West', 1999.99, '2026-03-27'),"
        " ('Fir O''Connell', 'East', 640.0, '2026-04-11');"
        "CREATE VIEW qryTest AS SELECT * FROM tblTest;");
  }
  engine::installTestReport(path);
  // The same page in one font face: Qt embeds each face of a PDF anew, a
  // fixed cost per face and file, so this shows what the faces cost.
  std::string plain = engine::testReportDefinition();
  for (const char* face : {"\"bold\": true", "\"italic\": true"})
    for (auto at = plain.find(face); at != std::string::npos; at = plain.find(face))
      plain.replace(at, std::string(face).size(), "\"bold\": false");
  plain.replace(plain.find("\"rptTest\""), 9, "\"rptPlain\"");
  engine::RequesterDatabase(path).saveReport("rptPlain", plain);
  return path;
}

double peakMegabytes() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024.0;
}

// A warm engine: the database stays open, fonts are loaded, each iteration
// is one request's OpenReport, OutputTo and Close.
void oneReport(benchmark::State& state, formats::Writer writer, const char* ext, const char* report = "rptTest") {
  const std::string format(formats::byWriter(writer).outputTo);
  engine::Application app;
  app.OpenCurrentDatabase(testDatabase());
  const std::string out = (benchDir() / (std::string("one.") + ext)).string();
  for (auto _ : state) {
    app.OpenReport(report, 2, "");
    app.OutputTo("", format, out);
    app.Close();
  }
  state.counters["bytes"] = static_cast<double>(fs::file_size(out));
}
void BM_OnePagePdf(benchmark::State& state) { oneReport(state, formats::Writer::Pdf, "pdf"); }
void BM_OnePagePdfOneFace(benchmark::State& state) { oneReport(state, formats::Writer::Pdf, "pdf", "rptPlain"); }
void BM_OnePageSnapshot(benchmark::State& state) { oneReport(state, formats::Writer::Snapshot, "snp"); }
BENCHMARK(BM_OnePagePdf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OnePagePdfOneFace)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OnePageSnapshot)->Unit(benchmark::kMillisecond);

void grouped(benchmark::State& state, formats::Writer writer, const char* ext, bool withinLimits = false,
             const char* report = "rptSales") {
  const std::string format(formats::byWriter(writer).outputTo);
  const int rows = static_cast<int>(state.range(0));
  const std::string db = salesDatabase(rows);
  engine::Application app;
  app.OpenCurrentDatabase(db);
  const std::string out = (benchDir() / ("grouped-" + std::to_string(rows) + "." + ext)).string();
  double pages = 0;
  for (auto _ : state) {
    // As the server runs a request: under quorlin.conf's default limits,
    // its memory trimmed at the end.
    if (withinLimits) app.beginRequest({300, 50000, 1024});
    app.OpenReport(report, 2, "");
    pages = static_cast<double>(app.activePageCount());
    app.OutputTo("", format, out);
    app.Close();
    if (withinLimits) app.endRequest();
  }
  state.counters["pages"] = pages;
  state.counters["pages/s"] = benchmark::Counter(pages, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["rows/s"] = benchmark::Counter(rows, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_MB"] = peakMegabytes();
  state.counters["file_MB"] = static_cast<double>(fs::file_size(out)) / 1e6;
}
void BM_GroupedPdf(benchmark::State& state) { grouped(state, formats::Writer::Pdf, "pdf"); }
void BM_GroupedSnapshot(benchmark::State& state) { grouped(state, formats::Writer::Snapshot, "snp"); }
BENCHMARK(BM_GroupedPdf)->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GroupedSnapshot)->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond);
// The cost of the limits' checks and the trim: compare with BM_GroupedPdf/1000.
void BM_GroupedPdfWithinLimits(benchmark::State& state) { grouped(state, formats::Writer::Pdf, "pdf", true); }
BENCHMARK(BM_GroupedPdfWithinLimits)->Arg(1000)->Unit(benchmark::kMillisecond);

// A chart per group: compare with BM_GroupedPdf/1000 and BM_GroupedSnapshot/1000.
void BM_GroupedChartsPdf(benchmark::State& state) {
  grouped(state, formats::Writer::Pdf, "pdf", false, "rptSalesCharts");
}
void BM_GroupedChartsSnapshot(benchmark::State& state) {
  grouped(state, formats::Writer::Snapshot, "snp", false, "rptSalesCharts");
}
BENCHMARK(BM_GroupedChartsPdf)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GroupedChartsSnapshot)->Arg(1000)->Unit(benchmark::kMillisecond);

// Resident memory before, at the height of, and after a large request: what
// the end of a request gives back.
void BM_MemoryGivenBack(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const std::string db = salesDatabase(rows);
  const std::string out = (benchDir() / "given-back.snp").string();
  engine::Application app;
  app.OpenCurrentDatabase(db);
  double before = 0, during = 0, after = 0;
  for (auto _ : state) {
    before = static_cast<double>(engine::limits::residentBytes());
    app.beginRequest({0, 0, 0});
    app.OpenReport("rptSales", 2, "");
    app.OutputTo("", std::string(formats::byWriter(formats::Writer::Snapshot).outputTo), out);
    during = static_cast<double>(engine::limits::residentBytes());
    app.Close();
    app.endRequest();
    after = static_cast<double>(engine::limits::residentBytes());
  }
  state.counters["before_MB"] = before / 1e6;
  state.counters["during_MB"] = during / 1e6;
  state.counters["after_MB"] = after / 1e6;
}
BENCHMARK(BM_MemoryGivenBack)->Arg(200000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(benchDir());
  return 0;
}
