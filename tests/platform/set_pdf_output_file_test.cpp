// SetPdfOutputFile: the driver PdfDriver selects gets the path, the Adobe
// values are written in order on every request, a missing Adobe key is
// ignored without creating anything, and a missing PDF is explained.
#include "server/queue/set_pdf_output_file.h"

#include "platform/app_settings.h"
#include "platform/printers.h"
#include "platform_fixture.h"

namespace quorlin::queue {
namespace {

namespace pf = quorlin::platform;
using pf::testing::PlatformTest;
using pf::testing::readFile;
using pf::testing::writeTinyPdf;

// One registry write as the hook reports it. The defaulted comparison and PrintTo let EXPECT_EQ
// compare whole lists of writes and print them readably when they differ.
struct Write {
  std::string key, name, value;
  bool operator==(const Write&) const = default;
  friend void PrintTo(const Write& w, std::ostream* os) {
    *os << w.key << " " << w.name << "=" << w.value;
  }
};

class SetPdfOutputFileTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    // The hook captures this fixture, so TearDown must remove it before the object is destroyed,
    // or a later write would call into a dead test.
    pf::setRegistryWriteHook([this](const std::string& k, const std::string& n, const std::string& v) {
      writes_.push_back({k, n, v});
    });
  }
  void TearDown() override {
    pf::setRegistryWriteHook({});
    PlatformTest::TearDown();
  }
  static settings::ServerSettings withDriver(int driver) {
    settings::ServerSettings s;
    s.PdfDriver = static_cast<std::int16_t>(driver);
    return s;
  }
  // Returns a marker text instead of failing when the key or value is missing, so tests can
  // compare the result with a path in either direction.
  static std::string adobeValue(const char* name) {
    pf::RegistryKey key;
    std::string value;
    if (key.open(pf::kAdobePdfWriterKey, pf::KEY_QUERY_VALUE) != pf::ERROR_SUCCESS) return "(no key)";
    if (key.queryString(name, value) != pf::ERROR_SUCCESS) return "(no value)";
    return value;
  }
  // Reads the other driver's store through GetSetting, whose last argument is returned when
  // nothing is stored.
  static std::string win2pdfValue() {
    return pf::GetSetting(pf::kWin2PdfApplication, pf::kWin2PdfSection, pf::kPdfFileNameValue,
                          "(no value)");
  }
  std::vector<Write> writes_;
};

TEST_F(SetPdfOutputFileTest, OnlyDriverZeroSelectsAdobe) {
  pf::installPrinters();
  // 2 and -1 show that the choice is zero against non-zero, not 0 against 1.
  for (int driver : {0, 1, 2, -1}) {
    // Every driver gets its own path (0 gives Report10.PDF, -1 gives Report9.PDF), so a value left
    // by an earlier round cannot satisfy a check.
    const std::string path = "/srv/reports/Report" + std::to_string(driver + 10) + ".PDF";
    SetPdfOutputFile(withDriver(driver), path);
    if (driver == 0) {
      EXPECT_EQ(adobeValue(pf::kPdfFileNameValue), path);
      EXPECT_NE(win2pdfValue(), path);
    } else {
      EXPECT_EQ(win2pdfValue(), path) << "PdfDriver " << driver;
      EXPECT_NE(adobeValue(pf::kPdfFileNameValue), path) << "PdfDriver " << driver;
    }
  }
}

TEST_F(SetPdfOutputFileTest, AdobeGetsViewerOffThenPathOnEveryRequest) {
  pf::installPrinters();
  // Drops whatever the installation wrote, leaving only the writes made by the two requests.
  writes_.clear();
  SetPdfOutputFile(withDriver(0), "/r/Report1.PDF");
  SetPdfOutputFile(withDriver(0), "/r/Report2.PDF");
  const std::string key = pf::kAdobePdfWriterKey;
  // The viewer value is written again on the second request although it has not changed, and each
  // time before the path.
  EXPECT_EQ(writes_, (std::vector<Write>{{key, "bExecViewer", "0"},
                                         {key, "PDFFileName", "/r/Report1.PDF"},
                                         {key, "bExecViewer", "0"},
                                         {key, "PDFFileName", "/r/Report2.PDF"}}));
}

TEST_F(SetPdfOutputFileTest, MissingAdobeKeyWritesNothingAndDoesNotFail) {
  // The Win2PDF section exists but lives outside the registry file, which is why that file must
  // still be absent at the end.
  pf::createSettingsSection(pf::kWin2PdfApplication, pf::kWin2PdfSection);
  EXPECT_NO_THROW(SetPdfOutputFile(withDriver(0), "/r/Report1.PDF"));
  EXPECT_TRUE(writes_.empty());
  EXPECT_FALSE(std::filesystem::exists(pf::registryFile()));
  EXPECT_EQ(adobeValue(pf::kPdfFileNameValue), "(no key)");
}

TEST_F(SetPdfOutputFileTest, Win2PdfCreatesItsSectionButThrowsAStoreFailure) {
  // Nothing is installed or created beforehand, so the section can only come from this call.
  SetPdfOutputFile(withDriver(1), "/r/Report1.PDF");
  EXPECT_EQ(win2pdfValue(), "/r/Report1.PDF");

  // An ordinary file now takes the place of the folder, so no store can be created or opened
  // beneath it, whatever rights the test runs with.
  std::filesystem::remove_all(root() / "quorlin");
  std::ofstream(root() / "quorlin") << "a file where the folder belongs";
  EXPECT_THROW(SetPdfOutputFile(withDriver(1), "/r/Report2.PDF"), pf::StoreError);
  // The Adobe path swallows the same failure.
  EXPECT_NO_THROW(SetPdfOutputFile(withDriver(0), "/r/Report2.PDF"));
}

TEST_F(SetPdfOutputFileTest, SetRegistryValueWritesTextWithItsNul) {
  pf::RegistryKey key;
  ASSERT_EQ(key.create(pf::kAdobePdfWriterKey), pf::ERROR_SUCCESS);
  EXPECT_EQ(SetRegistryValue(key.get(), "PDFFileName", "/r/a b.PDF"), pf::ERROR_SUCCESS);
  pf::DWORD size = 0;
  ASSERT_EQ(pf::RegQueryValueExA(key.get(), "PDFFileName", nullptr, nullptr, nullptr, &size),
            pf::ERROR_SUCCESS);
  // "/r/a b.PDF" has 10 characters, so 11 bytes are stored. The blank in the path needs no
  // quoting.
  EXPECT_EQ(size, std::string("/r/a b.PDF").size() + 1);
  EXPECT_EQ(SetRegistryValue(0, "PDFFileName", "x"), pf::ERROR_INVALID_HANDLE);
}

// The print after SetPdfOutputFile, as report production runs it.
TEST_F(SetPdfOutputFileTest, EachDriverPrintsWhereSetPdfOutputFileSaid) {
  pf::installPrinters();
  for (int driver : {0, 1}) {
    const std::string path = (root() / ("Report" + std::to_string(driver) + ".PDF")).string();
    // The print goes to the default printer and does not look at PdfDriver, so the two must be set
    // to match.
    pf::setDefaultPrinter(driver == 0 ? pf::kAdobePrinterName : pf::kWin2PdfPrinterName);
    SetPdfOutputFile(withDriver(driver), path);
    int viewers = 0;
    // The first callback writes the document to the path the printer chose; the second would start
    // a viewer and here only counts.
    pf::printToDefaultPrinter([](const std::string& p) { writeTinyPdf(p, "Sales by region"); },
                              [&](const std::string&) { ++viewers; });
    EXPECT_EQ(viewers, 0);  // bExecViewer "0" for Adobe; Win2PDF starts none
    EXPECT_EQ(pf::testing::pdfPages(path), 1) << path;
    EXPECT_NE(pf::testing::pdfText(path).find("Sales by region"), std::string::npos);
  }
}

// The steps build on one another: each changes the printers or stores a little and expects the
// next explanation, so their order matters.
TEST_F(SetPdfOutputFileTest, MissingPdfIsExplained) {
  const std::string path = "/srv/reports/Report9.PDF";
  const std::string head = "No PDF was written at " + path + ": ";

  EXPECT_EQ(describeMissingPdf(withDriver(0), path),
            head + "PdfDriver 0 names 'Acrobat PDFWriter', but no default printer is set.");

  pf::installPrinter(pf::kWin2PdfPrinterName);  // becomes the default
  SetPdfOutputFile(withDriver(0), path);        // no Adobe key: ignored
  // Win2PDF has no output path yet, so the text stops at the printer's name.
  EXPECT_EQ(describeMissingPdf(withDriver(0), path),
            head + "PdfDriver 0 names 'Acrobat PDFWriter', but the default printer is 'Win2PDF'.");

  // With a stored path, the same mismatch also tells where the print would have gone.
  pf::SaveSetting(pf::kWin2PdfApplication, pf::kWin2PdfSection, pf::kPdfFileNameValue, "/old/Report8.PDF");
  EXPECT_EQ(describeMissingPdf(withDriver(0), path),
            head + "PdfDriver 0 names 'Acrobat PDFWriter', but the default printer is 'Win2PDF', "
                   "which writes to /old/Report8.PDF.");
  // Driver and printer now agree, so the explanation moves on to the path, which is still the old
  // one.
  EXPECT_EQ(describeMissingPdf(withDriver(1), path),
            head + "the printer 'Win2PDF' writes to /old/Report8.PDF instead.");
  // Stores the expected path, which leaves only one explanation: the printer had the right path
  // and did not write.
  SetPdfOutputFile(withDriver(1), path);
  EXPECT_EQ(describeMissingPdf(withDriver(1), path),
            head + "the printer 'Win2PDF' was given this path but wrote nothing there.");

  pf::installPrinter(pf::kAdobePrinterName);
  pf::setDefaultPrinter(pf::kAdobePrinterName);
  std::filesystem::remove(pf::registryFile());  // the Adobe key and the default are gone
  pf::RegistryKey key;
  // Only the default printer is put back. The Adobe printer is then selected while its own key is
  // still missing, the one state that leads to the last text.
  ASSERT_EQ(key.create(pf::kPrintersKey), pf::ERROR_SUCCESS);
  ASSERT_EQ(key.setString(pf::kDefaultPrinterValue, pf::kAdobePrinterName), pf::ERROR_SUCCESS);
  EXPECT_EQ(describeMissingPdf(withDriver(0), path),
            head + "The printer 'Acrobat PDFWriter' has no output file: the registry key "
                   "HKEY_CURRENT_USER\\Software\\Adobe\\Acrobat PDFWriter does not exist.");
}

}  // namespace
}  // namespace quorlin::queue
