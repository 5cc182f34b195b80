// What SetPdfOutputFile and the printer's look-up cost per PDF request.
// Each store write is a locked rewrite with fsync, so the figures depend on
// the file system of the configuration folder (QUORLIN_CONFIG_HOME, default
// a fresh folder under /tmp).
//   bench_printers [benchmark flags]
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "platform/printers.h"
#include "server/queue/set_pdf_output_file.h"

namespace {

namespace pf = quorlin::platform;

void setOutputFile(benchmark::State& state, int driver) {
  quorlin::settings::ServerSettings s;
  s.PdfDriver = static_cast<std::int16_t>(driver);
  int n = 0;
  for (auto _ : state) {
    quorlin::queue::SetPdfOutputFile(s, "/var/www/html/reports/Report" + std::to_string(n++ % 200) + ".PDF");
  }
}

void BM_SetPdfOutputFile_Adobe(benchmark::State& state) { setOutputFile(state, 0); }
void BM_SetPdfOutputFile_Win2PDF(benchmark::State& state) { setOutputFile(state, 1); }

void BM_PrinterOutputFile(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(pf::printerOutputFile(pf::kAdobePrinterName));
}

BENCHMARK(BM_SetPdfOutputFile_Adobe)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SetPdfOutputFile_Win2PDF)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PrinterOutputFile)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  if (!getenv("QUORLIN_CONFIG_HOME")) {
    dir = (std::filesystem::temp_directory_path() / "quorlin-bench-XXXXXX").string();
    if (!mkdtemp(dir.data())) return 1;
    setenv("QUORLIN_CONFIG_HOME", dir.c_str(), 1);
  }
  pf::installPrinters();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (!dir.empty()) std::filesystem::remove_all(dir);
  return 0;
}
