// tests/engine/changing_orders.h: a report over a database that a site
// writes to while the report is read, the same on SQLite and PostgreSQL.
//
// Customers with their orders in a subreport, each customer's total, a
// grand count, a chart of the first customer's orders in the report footer
// and "Page N of M" in the page footer. The test's writer adds orders for
// the first customer before every read of the report (the database's read
// hook): while the pages are counted, between the passes and while they are
// written. Enough of them to take more than a page, so two passes that saw
// different rows could not agree on the pages.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/engine/fixtures.h"

namespace quorlin::testing::changing_orders {

using nlohmann::json;

constexpr int kCidOrders = 70;        // Cid's orders go on over a page break
constexpr int kRowsPerWrite = 60;     // more than a page of the subreport
constexpr const char* kNewItem = "#New";  // the items the writer adds

// The tables in SQL both databases read, and the saved query the request
// rewrites (its first text shows no customer).
inline std::string schemaSql() {
  std::string sql =
      "CREATE TABLE tblCustomers (CustomerID TEXT, Name TEXT);"
      "INSERT INTO tblCustomers VALUES ('A1', 'Ann'), ('B2', 'Bob'), ('C3', 'Cid');"
      "CREATE TABLE tblOrders (OrderID INTEGER PRIMARY KEY, CustomerID TEXT, Item TEXT, Amount REAL);"
      "INSERT INTO tblOrders VALUES (1, 'A1', '#A1', 10), (2, 'A1', '#A2', 20)";
  for (int i = 1; i <= kCidOrders; ++i)
    sql += ", (" + std::to_string(100 + i) + ", 'C3', '#C" + std::to_string(i) + "', " + std::to_string(i) + ")";
  return sql + "; CREATE VIEW qryCustomers AS SELECT * FROM tblCustomers WHERE 1 = 0;";
}

// The rewrite of qryCustomers the request makes before its report.
inline const char* customersSql() {
  return "SELECT c.CustomerID, c.Name, (SELECT count(*) FROM tblOrders o WHERE o.CustomerID = c.CustomerID) "
         "AS OrderCount FROM tblCustomers c ORDER BY c.CustomerID";
}

// The writer's `n`-th write: kRowsPerWrite new orders of Ann's.
inline std::string insertSql(int n) {
  std::string sql = "INSERT INTO tblOrders VALUES ";
  for (int i = 0; i < kRowsPerWrite; ++i) {
    const int id = 10000 + n * kRowsPerWrite + i;
    sql += (i ? ", (" : "(") + std::to_string(id) + ", 'A1', '" + kNewItem + std::to_string(id) + "', 1)";
  }
  return sql;
}

inline json textBox(const std::string& name, const std::string& source, int left, const std::string& format = "") {
  json box = {{"type", "textBox"}, {"name", name}, {"controlSource", source}, {"left", left},
              {"top", 0},          {"width", 2400}, {"height", 280}};
  if (!format.empty()) box["format"] = format;
  return box;
}

inline json ordersReport() {
  return {{"name", "rptOrders"},
          {"recordSource", "SELECT * FROM tblOrders ORDER BY OrderID"},
          {"detail",
           {{"height", 300},
            {"controls", {textBox("txtItem", "Item", 0), textBox("txtAmount", "Amount", 2600, "Fixed")}}}},
          {"reportFooter", {{"height", 300}, {"controls", {textBox("txtTotal", "=Sum([Amount])", 2600, "Fixed")}}}}};
}

inline json customersReport() {
  json orders = {{"type", "subreport"}, {"name", "subOrders"}, {"report", "rptOrders"}, {"left", 600},
                 {"top", 300},          {"width", 6000},        {"height", 300},
                 {"linkMasterFields", {"CustomerID"}}, {"linkChildFields", {"CustomerID"}}};
  // The chart's categories are the items without their '#', told apart
  // from the subreport's lines.
  json chart = {{"type", "chart"}, {"name", "chAnn"}, {"chartType", "bar"},
                {"rowSource",
                 "SELECT substr(Item, 2) AS Item, Amount FROM tblOrders WHERE CustomerID = 'A1' ORDER BY OrderID"},
                {"left", 0}, {"top", 400}, {"width", 6000}, {"height", 2000}};
  return {{"name", "rptCustomers"},
          {"recordSource", "qryCustomers"},
          {"detail",
           {{"height", 600},
            {"controls",
             {textBox("txtName", "Name", 0), textBox("txtSum", "=[subOrders].[Report].[txtTotal]", 6000, "Fixed"),
              orders}}}},
          {"reportFooter",
           {{"height", 2500},
            {"controls", {textBox("txtAll", "=\"Orders in all: \" & Sum([OrderCount])", 0), chart}}}},
          {"pageFooter",
           {{"height", 300},
            {"controls", {textBox("txtPage", "=\"Page \" & [Page] & \" of \" & [Pages]", 0)}}}}};
}

// Every page of the PDF is numbered out of the pages the file has.
inline void expectPagesNumberedOutOfTheirCount(const std::string& pdf) {
  const int pages = pdfPages(pdf);
  ASSERT_GE(pages, 2) << "Cid's orders go on over a page";
  for (int p = 1; p <= pages; ++p) {
    const std::string text = pdfPageText(pdf, p);
    EXPECT_EQ(count(text, "Page " + std::to_string(p) + " of " + std::to_string(pages)), 1u) << text;
  }
}

// Each customer's total as its line shows it ("" for none), by name.
inline std::map<std::string, std::string> customerTotals(const std::string& text) {
  std::map<std::string, std::string> totals;
  std::istringstream lines(text);
  const std::regex customer(R"(^\s*(Ann|Bob|Cid)\s*(\S*)\s*$)");
  for (std::string line; std::getline(lines, line);)
    if (std::smatch m; std::regex_search(line, m, customer)) totals[m[1]] = m[2];
  return totals;
}

// The PDF shows the orders as they were when the report began, whatever
// was written meanwhile: no new item in a subreport or the chart, each
// customer's total and the grand count agreeing with the lines, and every
// page numbered out of the pages the file has.
inline void expectOneConsistentDocument(const std::string& pdf) {
  expectPagesNumberedOutOfTheirCount(pdf);
  const std::string text = pdfText(pdf);
  EXPECT_EQ(text.find(kNewItem), std::string::npos) << "a subreport read a later order";
  EXPECT_EQ(text.find(std::string(kNewItem).substr(1)), std::string::npos) << "the chart read a later order";
  EXPECT_EQ(count(text, "#A"), 2u);
  EXPECT_EQ(count(text, "#C"), static_cast<std::size_t>(kCidOrders));
  EXPECT_NE(text.find("Orders in all: 72"), std::string::npos) << text;
  std::map<std::string, std::string> totals = customerTotals(text);
  EXPECT_EQ(totals["Ann"], "30.00");
  EXPECT_EQ(totals["Bob"], "") << "no orders, no total";
  EXPECT_EQ(totals["Cid"], "2485.00");
  // The chart's two bars, named by their items ("A1" beside the line "#A1").
  EXPECT_EQ(count(text, "A1"), 2u) << text;
  EXPECT_EQ(count(text, "A2"), 2u) << text;
}

}  // namespace quorlin::testing::changing_orders
