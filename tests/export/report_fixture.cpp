/*
 * Builds a sales report in memory in two forms at once: positioned items on pages, and bands of
 * controls with values, printed text and number formats. Small helpers make one item or one
 * control each, and salesReport places them in a single walk over the rows. Its lambdas share a
 * running y and the report itself, and room must be asked for before anything is placed, since
 * that may start a page. Page footers stay blank on the way and get their text in a last pass,
 * once the number of pages is known.
 */
#include "tests/export/report_fixture.h"

#include <cmath>
#include <cstdio>

#include "decimal/decimal.h"

namespace quorlin::testing {
namespace {

using namespace pages;

constexpr int kLeft = 1440, kTop = 1440, kPageW = 11906, kPageH = 16838;
constexpr int kCustomerX = 1440, kCustomerW = 3600, kSoldX = 5100, kSoldW = 1500, kAmountX = 6700,
              kAmountW = 1800;

TextItem text(int x, int y, int w, int h, std::string s, bool bold = false, HAlign align = HAlign::Left,
              double size = 10) {
  TextItem t;
  t.rect = {x, y, w, h};
  t.text = s;
  t.lines = {s};
  t.font.family = "Arial";
  t.font.pointSize = size;
  t.font.bold = bold;
  t.align = align;
  return t;
}

// Carries the raw value beside its printed text, such as 1234.5 and 1,234.50. Page items count
// from the page edge, bands from the margin: kSoldX 5100 becomes left 3660.
BandControl control(std::string name, Value v, std::string formatted, int left, int width,
                    std::string format = "") {
  BandControl c;
  c.name = std::move(name);
  c.value = std::move(v);
  c.formatted = std::move(formatted);
  c.left = left - kLeft;
  c.width = width;
  c.numberFormat = std::move(format);
  return c;
}

BandControl label(std::string caption, int left, int width) {
  BandControl c;
  c.name = "lbl" + caption;
  c.isLabel = true;
  c.formatted = std::move(caption);
  c.left = left - kLeft;
  c.width = width;
  return c;
}

}  // namespace

std::string formatAmount(double v) {
  std::string digits = decimal::fixed(std::fabs(v), 2), out;
  const std::size_t dot = digits.find('.');
  for (std::size_t i = 0; i < dot; ++i) {
    // A comma goes in where a multiple of three digits is left before the point: in 1234.50 dot is
    // 4, so at i = 1. Testing i keeps 123.00 from starting with one.
    if (i && (dot - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return (v < 0 ? "-" : "") + out + digits.substr(dot);
}

std::string formatDate(double serial) {
  // Civil date from days since 1899-12-30 (serials past 1900-03-01).
  long z = static_cast<long>(serial) - 25569 + 719468;
  // z counts days from 0000-03-01; 25569 is the serial of 1970-01-01 and 719468 its place in that
  // count. Serial 45413 gives z 739312, era 5 and day 8827 of the era, which falls in its year 24,
  // so 2024.
  const long era = (z >= 0 ? z : z - 146096) / 146097;
  const long doe = z - era * 146097;
  const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long y = yoe + era * 400;
  const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, which puts the leap day last: day 61 gives mp 2 and d 1, May
  // 1st. January and February belong to the next calendar year.
  const long mp = (5 * doy + 2) / 153;
  const long d = doy - (153 * mp + 2) / 5 + 1;
  const long m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04ld-%02ld-%02ld", y, m, d);
  return buf;
}

std::vector<SaleRow> sampleSales(int count) {
  static const char* const regions[] = {"East", "North", "South", "West"};
  static const char* const customers[] = {"Müller & Söhne", "東京 Trading", "Œuvre {brace} \\ back",
                                          "<script>alert(1)</script>", "Smith Ltd", "😀 Emoji Inc"};
  std::vector<SaleRow> rows;
  for (int i = 0; i < count; ++i) {
    SaleRow r;
    // i stays below count, so the index ends at 3 and each region is one unbroken run, as
    // salesReport needs; 150 rows split into 38, 37, 38 and 37.
    r.region = regions[i * 4 / std::max(count, 1)];
    r.customer = std::string(customers[i % 6]) + " " + std::to_string(i + 1);
    r.soldSerial = 45413 + i % 200;  // from 2024-05-01
    r.amount = std::round((i * 37.5 + 1234.5) * 100) / 100;
    rows.push_back(r);
  }
  return rows;
}

Pages salesReport(const std::vector<SaleRow>& rows) {
  Pages report;
  report.reportName = "rptSales";
  report.caption = "Sales by Region";
  const int footerY = kPageH - kTop - 300;
  const int detailH = 260, headerH = 320, footerH = 360;
  const int bottomLimit = footerY - 100;

  int y = 0;
  // Page footers are printed as each page ends; "of m" is filled in at the end.
  auto pageFooter = [&] {
    // Takes the last page, so it must run before the next one is added. Its item must stay the
    // last on that page, as the final pass finds it by back().
    const int p = static_cast<int>(report.pages.size()) - 1;
    report.pages[p].items.push_back(text(kLeft, footerY, kPageW - 2 * kLeft, 260, "", false, HAlign::Center, 9));
    report.bands.push_back({SectionKind::PageFooter, -1, p, {control("PageNo", "", "", kLeft, kPageW - 2 * kLeft)}});
  };
  auto newPage = [&] {
    if (!report.pages.empty()) pageFooter();
    report.pages.push_back(Page{kPageW, kPageH, {}, {}, {}});
    y = kTop;
    const int pageNo = static_cast<int>(report.pages.size()) - 1;
    auto& items = report.pages.back().items;
    if (pageNo == 0) {
      items.push_back(text(kLeft, y, 7000, 400, "Sales by Region", true, HAlign::Left, 16));
      BandRecord rh{SectionKind::ReportHeader, -1, pageNo, {label("Sales by Region", kLeft, 7000)}};
      report.bands.push_back(rh);
      y += 500;
    }
    items.push_back(text(kCustomerX, y, kCustomerW, 280, "Customer", true));
    items.push_back(text(kSoldX, y, kSoldW, 280, "Sold", true));
    items.push_back(text(kAmountX, y, kAmountW, 280, "Amount", true, HAlign::Right));
    items.push_back(LineItem{kLeft, y + 300, kAmountX + kAmountW, y + 300, {0, 0, 0}, 15});
    report.bands.push_back({SectionKind::PageHeader, -1, pageNo,
                            {label("Customer", kCustomerX, kCustomerW), label("Sold", kSoldX, kSoldW),
                             label("Amount", kAmountX, kAmountW)}});
    y += 360;
  };
  // Also makes the first page. With y at 14840 a detail line of 260 would end at 15100, past the
  // limit of 14998, and so moves to a new page.
  auto room = [&](int h) {
    if (report.pages.empty() || y + h > bottomLimit) newPage();
  };

  double grand = 0;
  for (std::size_t i = 0; i < rows.size();) {
    const std::string region = rows[i].region;
    // Asks for the header and one detail line together, so that a region's heading is not left
    // alone at the foot of a page. The page is looked up afterwards, as it may have changed.
    room(headerH + detailH);
    const int page = static_cast<int>(report.pages.size()) - 1;
    auto& items = report.pages.back().items;
    TextItem head = text(kLeft, y, 4000, 300, "Region: " + region, true, HAlign::Left, 11);
    head.color = {0, 0, 128};
    items.push_back(head);
    report.bands.push_back({SectionKind::GroupHeader, 0, page, {control("Region", region, region, kLeft, 4000)}});
    y += headerH;
    double total = 0;
    // Advances the outer loop's i, which has no step of its own there. The first pass matches by
    // construction, so each group takes at least one row.
    for (; i < rows.size() && rows[i].region == region; ++i) {
      room(detailH);
      const SaleRow& r = rows[i];
      const int p = static_cast<int>(report.pages.size()) - 1;
      auto& its = report.pages.back().items;
      its.push_back(text(kCustomerX, y, kCustomerW, 240, r.customer));
      its.push_back(text(kSoldX, y, kSoldW, 240, formatDate(r.soldSerial)));
      its.push_back(text(kAmountX, y, kAmountW, 240, formatAmount(r.amount), false, HAlign::Right));
      report.bands.push_back(
          {SectionKind::Detail, -1, p,
           {control("Customer", r.customer, r.customer, kCustomerX, kCustomerW),
            control("Sold", DateValue{r.soldSerial}, formatDate(r.soldSerial), kSoldX, kSoldW, "Short Date"),
            control("Amount", r.amount, formatAmount(r.amount), kAmountX, kAmountW, "Standard")}});
      total += r.amount;
      y += detailH;
    }
    grand += total;
    room(footerH);
    const int p = static_cast<int>(report.pages.size()) - 1;
    auto& its = report.pages.back().items;
    its.push_back(BoxItem{{kLeft, y, kAmountX + kAmountW - kLeft, 320}, std::nullopt, Color{128, 128, 128}, 15});
    its.push_back(text(kCustomerX + 60, y + 30, kCustomerW, 260, "Total " + region, true));
    its.push_back(text(kAmountX, y + 30, kAmountW, 260, formatAmount(total), true, HAlign::Right));
    report.bands.push_back({SectionKind::GroupFooter, 0, p,
                            {label("Total", kCustomerX + 60, kCustomerW),
                             control("SumAmount", total, formatAmount(total), kAmountX, kAmountW, "Standard")}});
    y += footerH;
  }
  // With no rows this is the call that makes page 0, so p is valid.
  room(footerH);
  {
    const int p = static_cast<int>(report.pages.size()) - 1;
    auto& its = report.pages.back().items;
    its.push_back(text(kCustomerX, y, kCustomerW, 280, "Grand total", true));
    its.push_back(text(kAmountX, y, kAmountW, 280, formatAmount(grand), true, HAlign::Right));
    report.bands.push_back({SectionKind::ReportFooter, -1, p,
                            {label("Grand total", kCustomerX, kCustomerW),
                             control("GrandTotal", grand, formatAmount(grand), kAmountX, kAmountW, "Standard")}});
  }
  pageFooter();
  const std::string of = " of " + std::to_string(report.pages.size());
  for (auto& band : report.bands) {
    if (band.section != SectionKind::PageFooter) continue;
    const std::string s = "Page " + std::to_string(band.page + 1) + of;
    band.controls[0].value = s;
    band.controls[0].formatted = s;
    // std::get throws if the last item is not a text item, so nothing may be added to a page after
    // its footer.
    auto& t = std::get<TextItem>(report.pages[band.page].items.back());
    t.text = s;
    t.lines = {s};
  }
  return report;
}

}  // namespace quorlin::testing
