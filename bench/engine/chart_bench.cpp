// One request of the 1,000-row sales report by region and customer, with a
// column chart of each customer's month totals in the customer's footer
// (rptCustomerCharts) or without it (rptCustomers): its time, the process's
// peak memory and how many times the charts' row source ran. chart_bench.sh
// runs it side by side for two builds, medians of three.
//   chart_bench make DB ROWS        writes the database with both reports
//   chart_bench run DB REPORT OUT   prints "seconds peak_MB pages queries"
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/app/application.h"
#include "engine/formats/formats.h"
#include "sqlite/sqlite.h"
#include "tests/support/statement_counter.h"

namespace {

using namespace quorlin;

// The charts' row source names this alias, and only it: the counter's mark.
constexpr const char* kMark = "ChartMonthTotal";

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void make(const std::string& path, int rows) {
  const std::string dir = QUORLIN_SALES_DIR;
  {
    sqlite::Database db(path, sqlite::OpenMode::Create);
    std::string sql;
    std::istringstream lines(readFile(dir + "/schema.sql"));
    for (std::string line; std::getline(lines, line);)
      if (!line.starts_with(".")) sql += line + "\n";  // the tables and views, not the CSV imports
    db.exec(sql);
    const char* regions[] = {"North", "South", "East", "West"};
    for (int c = 1; c <= 24; ++c)
      db.exec("INSERT INTO tblCustomers (CustomerID, CustomerName, Region) VALUES (" + std::to_string(c) +
              ", 'Customer " + std::to_string(c) + "', '" + regions[c % 4] + "')");
    std::string gen = readFile(dir + "/../../bench/engine/sales_rows.sql");
    for (auto at = gen.find(":rows"); at != std::string::npos; at = gen.find(":rows", at))
      gen.replace(at, 5, std::to_string(rows));
    db.exec(gen);
  }
  // The sample's report with its second level by customer instead of month.
  nlohmann::json def = nlohmann::json::parse(readFile(dir + "/rptSales.json"));
  def["name"] = "rptCustomers";
  nlohmann::json& customer = def["grouping"][1];
  customer = {{"field", "CustomerName"},
              {"keepTogether", "withFirstDetail"},
              {"header",
               {{"height", 340},
                {"controls",
                 {{{"type", "textBox"}, {"name", "txtCustomer"}, {"left", 0}, {"top", 60}, {"width", 4000},
                   {"height", 280}, {"controlSource", "CustomerName"}, {"font", {{"bold", true}}}}}}}},
              {"footer",
               {{"height", 400},
                {"controls",
                 {{{"type", "textBox"}, {"name", "txtCustomerTotal"}, {"left", 8038}, {"top", 50}, {"width", 1600},
                   {"height", 280}, {"controlSource", "=Sum([Amount])"}, {"format", "Currency"}}}}}}};
  engine::RequesterDatabase db(path);
  db.saveReport("rptCustomers", def.dump());
  def["name"] = "rptCustomerCharts";
  customer["footer"]["height"] = 3000;
  customer["footer"]["controls"].push_back(
      {{"type", "chart"}, {"name", "chMonths"}, {"chartType", "column"}, {"format", "Standard"},
       {"rowSource", std::string("SELECT strftime('%Y-%m', OrderDate) AS Month, round(sum(Amount), 2) AS ") + kMark +
                         ", CustomerName FROM qrySales GROUP BY CustomerName, Month"},
       {"linkMasterFields", {"CustomerName"}}, {"linkChildFields", {"CustomerName"}},
       {"left", 0}, {"top", 400}, {"width", 9638}, {"height", 2500}});
  db.saveReport("rptCustomerCharts", def.dump());
}

// A warm request: the first one loads the fonts, the second is timed.
int run(const std::string& path, const std::string& report, const std::string& out) {
  const testing::StatementCounter counter({kMark});
  engine::Application app;
  app.OpenCurrentDatabase(path);
  const std::string format(formats::byWriter(formats::Writer::Pdf).outputTo);
  app.OpenReport(report, 2, "");
  app.OutputTo("", format, out);
  app.Close();
  const long before = counter.count(kMark);
  const auto start = std::chrono::steady_clock::now();
  app.OpenReport(report, 2, "");
  const std::size_t pages = app.activePageCount();
  app.OutputTo("", format, out);
  app.Close();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  std::printf("%.4f %.1f %zu %ld\n", seconds, u.ru_maxrss / 1024.0, pages, counter.count(kMark) - before);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "make" && argc == 4) {
      make(argv[2], std::stoi(argv[3]));
      return 0;
    }
    if (mode == "run" && argc == 5) return run(argv[2], argv[3], argv[4]);
  } catch (const std::exception& e) {
    std::cerr << "chart_bench: " << e.what() << "\n";
    return 1;
  }
  std::cerr << "usage: chart_bench make DB ROWS | chart_bench run DB REPORT OUT.pdf\n";
  return 2;
}
