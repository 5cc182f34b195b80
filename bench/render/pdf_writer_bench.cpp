// PDF writing speed and size: each iteration lays out a report and writes it
// as a PDF, once through QPdfWriter painting the pages with QPainter (the
// writer Quorlin used before, kept here only as the yardstick) and once
// through render::writePdf (cairo). Run:
//   build/bench/render/pdf_writer_bench
// Each benchmark runs three times; the medians are what to compare.
#include <benchmark/benchmark.h>

#include <QFile>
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
// Layout alone, the part of each figure above that is not the writer's.
void BM_OnePageLayoutOnly(benchmark::State& s) {
  layOutAndWrite(
      s, testDatabase(), "rptTest",
      [](const pages::Pages&, const std::string& path) {
        if (!fs::exists(path)) std::ofstream{path};
      },
      "none");
}

BENCHMARK(BM_OnePageQPdfWriter)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_OnePageCairo)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);
BENCHMARK(BM_OnePageLayoutOnly)->Unit(benchmark::kMillisecond)->Repetitions(3)->ReportAggregatesOnly(true);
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
