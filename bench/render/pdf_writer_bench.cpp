// PDF writing speed and size: each iteration lays out a report and writes it
// as a PDF, once through QPdfWriter painting the pages with QPainter (the
// writer Quorlin used before, kept here only as the yardstick) and once
// through render::writePdf (cairo). An invoice-like page (a logo, a QR code
// and its lines as a subreport) runs beside the plain one-page report, so
// what those controls cost shows against it in the same run. Run:
//   build/bench/render/pdf_writer_bench
// Each benchmark runs three times; the medians are what to compare.
#include <benchmark/benchmark.h>

#include <QFile>
#include <QImage>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "engine/app/application.h"
#include "engine/app/test_report.h"
#include "engine/render/render.h"
#include "engine/text/text.h"
#include "queuedb/install.h"
#include "sqlite/sqlite.h"

namespace {

namespace fs = std::filesystem;
using namespace quorlin;

fs::path benchDir() {
  static fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("quorlin-pdf-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// The archive database of a fresh program folder, with rptTest: a title in
// 18 pt bold, bold headings, italic notes and regular rows.
std::string testDatabase() {
  const fs::path folder = benchDir() / "prog";
  if (!fs::exists(folder / "Reportqueuearchive.mdb")) {
    fs::create_directories(folder);
    queuedb::createQueueDatabases(folder.string(), true);
    engine::installTestReport((folder / "Reportqueuearchive.mdb").string());
  }
  return (folder / "Reportqueuearchive.mdb").string();
}

// An invoice database: one invoice of twelve lines, the logo beside it and
// rptInvoice, whose page shows the logo, a QR code of the invoice and the
// lines through the subreport rptInvoiceLines, with their total.
std::string invoiceDatabase() {
  const fs::path path = benchDir() / "invoices.sqlite";
  if (fs::exists(path)) return path.string();
  {
    std::string sql =
        "CREATE TABLE tblInvoices (InvoiceID INTEGER PRIMARY KEY, Customer TEXT, Address TEXT, InvoiceDate TEXT);"
        "INSERT INTO tblInvoices VALUES (4711, 'Cedar Works', '12 Mill Lane, Norwich', '2026-03-14');"
        "CREATE TABLE tblInvoiceLines (LineID INTEGER PRIMARY KEY, InvoiceID INTEGER, Item TEXT, Quantity INTEGER,"
        " UnitPrice REAL);"
        "INSERT INTO tblInvoiceLines (InvoiceID, Item, Quantity, UnitPrice) VALUES ";
    for (int i = 1; i <= 12; ++i)
      sql += std::string(i > 1 ? ", " : "") + "(4711, 'Article " + std::to_string(i) + "', " + std::to_string(i % 5 + 1) +
             ", " + std::to_string(3.5 * i) + ")";
    sqlite::Database(path.string(), sqlite::OpenMode::Create).exec(sql + ";");
  }
  QImage logo(480, 200, QImage::Format_RGB32);
  logo.fill(QColor(0x1f, 0x38, 0x64));
  {
    QPainter p(&logo);
    p.fillRect(40, 40, 120, 120, QColor(0xe0, 0x7b, 0x26));
    p.fillRect(200, 80, 240, 40, Qt::white);
  }
  logo.save(QString::fromStdString((benchDir() / "logo.png").string()));
  auto box = [](const char* name, const char* source, int left, int top, int width, const char* extra = "") {
    return std::string("{\"type\": \"textBox\", \"name\": \"") + name + "\", \"controlSource\": \"" + source +
           "\", \"left\": " + std::to_string(left) + ", \"top\": " + std::to_string(top) +
           ", \"width\": " + std::to_string(width) + ", \"height\": 280" + extra + "}";
  };
  const std::string lines = std::string("{\"name\": \"rptInvoiceLines\", \"recordSource\": \"tblInvoiceLines\",") +
                            "\"grouping\": [{\"field\": \"LineID\"}], \"detail\": {\"height\": 300, \"controls\": [" +
                            box("txtItem", "Item", 0, 0, 4000) + ", " + box("txtQty", "Quantity", 4000, 0, 1000) + ", " +
                            box("txtPrice", "UnitPrice", 5000, 0, 1500, ", \"format\": \"Currency\"") + ", " +
                            box("txtAmount", "=[Quantity] * [UnitPrice]", 6500, 0, 1800, ", \"format\": \"Currency\"") +
                            "]}, \"reportFooter\": {\"height\": 400, \"controls\": [" +
                            box("txtTotal", "=Sum([Quantity] * [UnitPrice])", 6500, 60, 1800,
                                ", \"format\": \"Currency\", \"font\": {\"bold\": true}") +
                            "]}}";
  const std::string invoice =
      std::string("{\"name\": \"rptInvoice\", \"recordSource\": \"tblInvoices\", \"detail\": {\"height\": 3000, ") +
      "\"controls\": [{\"type\": \"image\", \"name\": \"imgLogo\", \"picture\": \"logo.png\", \"sizeMode\": \"zoom\"," +
      " \"left\": 0, \"top\": 0, \"width\": 2400, \"height\": 1000}, " +
      "{\"type\": \"barcode\", \"name\": \"bcQr\", \"symbology\": \"qr\", " +
      "\"controlSource\": \"=\\\"INV-\\\" & [InvoiceID] & \\\" \\\" & [subLines].[Report].[txtTotal]\", " +
      "\"left\": 8000, \"top\": 0, \"width\": 1400, \"height\": 1400}, " +
      box("txtCustomer", "Customer", 0, 1200, 4000) + ", " + box("txtAddress", "Address", 0, 1500, 4000) + ", " +
      box("txtNumber", "=\\\"Invoice \\\" & [InvoiceID]", 4500, 1200, 3000) + ", " +
      box("txtDate", "InvoiceDate", 4500, 1500, 3000, ", \"format\": \"Long Date\"") + ", " +
      "{\"type\": \"subreport\", \"name\": \"subLines\", \"report\": \"rptInvoiceLines\"," +
      " \"linkMasterFields\": [\"InvoiceID\"], \"linkChildFields\": [\"InvoiceID\"]," +
      " \"left\": 0, \"top\": 2000, \"width\": 8400, \"height\": 300}, " +
      box("txtDue", "=\\\"Due: \\\" & Format([subLines].[Report].[txtTotal], \\\"Currency\\\")", 4500, 2600, 3800,
          ", \"font\": {\"bold\": true}") +
      "]}}";
  engine::RequesterDatabase db(path.string());
  db.saveReport("rptInvoiceLines", lines);
  db.saveReport("rptInvoice", invoice);
  return path.string();
}

// The QPdfWriter drawing as Quorlin had it: one device unit a twip, the
// pages painted by render::paintPage.
void writeWithQPdfWriter(const pages::Pages& report, const std::string& path) {
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
    throw std::runtime_error("cannot write " + path);
  QPdfWriter writer(&file);
  writer.setResolution(1440);
  writer.setTitle(QString::fromStdString(report.caption));
  writer.setCreator(QStringLiteral("Quorlin"));
  auto pageSize = [](const pages::Page& pg) {
    return QPageSize(QSizeF(pg.widthTwips / 20.0, pg.heightTwips / 20.0), QPageSize::Point, QString(),
                     QPageSize::ExactMatch);
  };
  writer.setPageSize(pageSize(report.pages.front()));
  writer.setPageMargins(QMarginsF(0, 0, 0, 0), QPageLayout::Point);
  QPainter painter(&writer);
  painter.setRenderHint(QPainter::Antialiasing);
  for (std::size_t i = 0; i < report.pages.size(); ++i) {
    if (i > 0) {
      writer.setPageSize(pageSize(report.pages[i]));
      writer.newPage();
    }
    render::paintPage(painter, report.pages[i]);
  }
}

using Writer = void (*)(const pages::Pages&, const std::string&);

void layOutAndWrite(benchmark::State& state, const std::string& db, const char* report, Writer write,
                    const char* name) {
  engine::RequesterDatabase requester(db, engine::DatabaseAccess::ReadOnly);
  const std::string out = (benchDir() / (std::string(report) + "-" + name + ".pdf")).string();
  engine::openReport(requester, report, "");  // fonts loaded, caches warm
  double pages = 0;
  for (auto _ : state) {
    const pages::Pages laidOut = engine::openReport(requester, report, "");
    write(laidOut, out);
    pages = static_cast<double>(laidOut.pages.size());
  }
  state.counters["pages"] = pages;
  state.counters["file_KB"] = static_cast<double>(fs::file_size(out)) / 1024.0;
}

void BM_OnePageQPdfWriter(benchmark::State& s) {
  layOutAndWrite(s, testDatabase(), "rptTest", writeWithQPdfWriter, "qpdfwriter");
}
void BM_OnePageCairo(benchmark::State& s) { layOutAndWrite(s, testDatabase(), "rptTest", render::writePdf, "cairo"); }
void BM_SampleQPdfWriter(benchmark::State& s) {
  layOutAndWrite(s, QUORLIN_SAMPLE_DB, "rptSales", writeWithQPdfWriter, "qpdfwriter");
}
void BM_SampleCairo(benchmark::State& s) { layOutAndWrite(s, QUORLIN_SAMPLE_DB, "rptSales", render::writePdf, "cairo"); }
void BM_InvoiceCairo(benchmark::State& s) {
  layOutAndWrite(s, invoiceDatabase(), "rptInvoice", render::writePdf, "cairo");
}
// Layout alone, the part of each figure above that is not the writer's.
void BM_OnePageLayoutOnly(benchmark::State& s) {
  layOutAndWrite(
      s, testDatabase(), "rptTest",
      [](const pages::Pages&, const std::string& path) {
        if (!fs::exists(path)) std::ofstream{path};
      },
      "none");
}
void BM_InvoiceLayoutOnly(benchmark::State& s) {
  layOutAndWrite(
      s, invoiceDatabase(), "rptInvoice",
      [](const pages::Pages&, const std::string& path) {
        if (!fs::exists(path)) std::ofstream{path};
      },
      "none");
}

BENCHMARK(BM_OnePageQPdfWriter)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_OnePageCairo)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_OnePageLayoutOnly)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_InvoiceCairo)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_InvoiceLayoutOnly)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_SampleQPdfWriter)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_SampleCairo)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  quorlin::engine::ensureGuiApplication();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(benchDir());
  return 0;
}
