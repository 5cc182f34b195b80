// tests/export/report_fixture.h: a grouped report laid out by hand, the input
// of the writer tests and benchmarks (no layout engine involved).
#pragma once

#include <string>
#include <vector>

#include "engine/pages/pages.h"

namespace quorlin::testing {

struct SaleRow {
  std::string region;
  std::string customer;
  double soldSerial;  // Excel serial
  double amount;
};

// Rows sorted by region: "Sales by Region" with a page header of three
// column labels over a rule, a group header per region ("Region: North"),
// detail lines (customer, date, amount), a group footer with the region's
// total in a box, a report footer with the grand total, and "Page n of m"
// in every page footer, on A4 pages with margins of an inch.
pages::Pages salesReport(const std::vector<SaleRow>& rows);

// `count` rows over four regions, customers with non-ASCII, markup and RTF
// control characters among them.
std::vector<SaleRow> sampleSales(int count);

// The text "1,234.50" of an amount, as the fixture prints it.
std::string formatAmount(double v);
// "2024-05-01" for an Excel serial.
std::string formatDate(double serial);

}  // namespace quorlin::testing
