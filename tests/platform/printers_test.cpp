// The PDF printers: each writes a real PDF at the path its own value
// names, fails with a clear sentence when it cannot, and starts the viewer
// only as bExecViewer says.
#include "platform/printers.h"

#include <chrono>
#include <thread>

#include "platform/app_settings.h"
#include "platform/registry.h"
#include "platform_fixture.h"

namespace quorlin::platform {
namespace {

using testing::PlatformTest;
using testing::pdfPages;
using testing::pdfText;
using testing::readFile;
using testing::writeTinyPdf;

class PrintersTest : public PlatformTest {
 protected:
  // Gives an absolute path inside the test's own folder, as the printers refuse a relative output
  // file.
  std::string out(const char* name) const { return (root() / name).string(); }

  // Opens the key without creating it, so the Adobe printer must be installed first. A failed
  // ASSERT here ends only this helper, not the calling test, though the test is still marked as
  // failed.
  static void setAdobeValue(const char* name, const std::string& value) {
    RegistryKey key;
    ASSERT_EQ(key.open(kAdobePdfWriterKey, KEY_SET_VALUE), ERROR_SUCCESS);
    ASSERT_EQ(key.setString(name, value), ERROR_SUCCESS);
  }
  // The default printer as a person could have left it, installed or not.
  static void forceDefault(const std::string& name) {
    // Writes the value straight into the registry, because setDefaultPrinter throws for a printer
    // that is unknown or not installed. Using create rather than open lets this work in an empty
    // store as well.
    RegistryKey key;
    ASSERT_EQ(key.create(kPrintersKey), ERROR_SUCCESS);
    ASSERT_EQ(key.setString(kDefaultPrinterValue, name), ERROR_SUCCESS);
  }
  // Prints one page with `text`; returns the paths the viewer was started on.
  static std::vector<std::string> print(const std::string& text) {
    // The first callback plays the engine and writes the page at the path the printer hands it;
    // the second plays the viewer and only records. The list is read as soon as the print returns,
    // so the viewer callback has to run before that. A failed print throws through to the test.
    std::vector<std::string> viewed;
    printToDefaultPrinter([&](const std::string& path) { writeTinyPdf(path, text); },
                          [&](const std::string& path) { viewed.push_back(path); });
    return viewed;
  }
  static std::string printError(const std::function<void(const std::string&)>& writePdf) {
    // Only std::runtime_error is turned into text; an exception of another type escapes and fails
    // the test. The text returned when nothing is thrown matches none of the expected messages, so
    // an unexpected success shows up in the comparison.
    try {
      printToDefaultPrinter(writePdf, [](const std::string&) {});
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "(no failure)";
  }
};

TEST_F(PrintersTest, SetupInstallsBothWithWin2PdfAsDefault) {
  installPrinters();
  std::vector<PrinterInfo> list = listPrinters();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, kAdobePrinterName);
  EXPECT_TRUE(list[0].installed);
  // The Adobe printer comes first in the list but is not the default: installPrinters chooses
  // Win2PDF, unlike separate installPrinter calls, where the first one installed becomes the
  // default.
  EXPECT_FALSE(list[0].isDefault);
  EXPECT_EQ(list[1].name, kWin2PdfPrinterName);
  EXPECT_TRUE(list[1].installed);
  EXPECT_TRUE(list[1].isDefault);
  RegistryKey key;
  EXPECT_EQ(key.open(kAdobePdfWriterKey, KEY_READ), ERROR_SUCCESS);
  EXPECT_TRUE(settingsSectionExists(kWin2PdfApplication, kWin2PdfSection));

  // Installing again keeps the values.
  SaveSetting(kWin2PdfApplication, kWin2PdfSection, kPdfFileNameValue, "/x.pdf");
  installPrinters();
  EXPECT_EQ(GetSetting(kWin2PdfApplication, kWin2PdfSection, kPdfFileNameValue), "/x.pdf");
}

TEST_F(PrintersTest, FirstInstalledPrinterBecomesDefaultAndOnlyInstalledOnesCanBe) {
  // An empty name means that no default has been chosen yet.
  EXPECT_EQ(defaultPrinter(), "");
  // The two exception types tell the cases apart: a known printer that is not installed gives
  // runtime_error, a name that is no printer at all gives invalid_argument.
  EXPECT_THROW(setDefaultPrinter("Win2PDF"), std::runtime_error);
  EXPECT_THROW(setDefaultPrinter("LaserJet"), std::invalid_argument);
  // Names match without regard to case, and the default is reported back in its standard spelling,
  // whatever the caller typed.
  installPrinter("acrobat pdfwriter");
  EXPECT_EQ(defaultPrinter(), kAdobePrinterName);
  installPrinter("Win2PDF");
  EXPECT_EQ(defaultPrinter(), kAdobePrinterName);
  setDefaultPrinter("WIN2PDF");
  EXPECT_EQ(defaultPrinter(), kWin2PdfPrinterName);
}

TEST_F(PrintersTest, AdobePrinterWritesAPdfWhereItsRegistryValueSays) {
  installPrinters();
  // Needed because installPrinters leaves Win2PDF as the default, and the print goes to the
  // default printer.
  setDefaultPrinter(kAdobePrinterName);
  setAdobeValue(kExecViewerValue, "0");
  setAdobeValue(kPdfFileNameValue, out("Report3.PDF"));
  EXPECT_TRUE(print("Adobe driver page").empty());
  EXPECT_EQ(pdfPages(out("Report3.PDF")), 1);
  EXPECT_NE(pdfText(out("Report3.PDF")).find("Adobe driver page"), std::string::npos);
}

TEST_F(PrintersTest, Win2PdfWritesAPdfWhereItsSettingSays) {
  installPrinters();
  // The Adobe value must not matter to Win2PDF.
  setAdobeValue(kPdfFileNameValue, out("wrong.PDF"));
  // Win2PDF is already the default after installPrinters, so only its output path has to be set.
  SaveSetting(kWin2PdfApplication, kWin2PdfSection, kPdfFileNameValue, out("Report4.PDF"));
  EXPECT_TRUE(print("Win2PDF driver page").empty());  // Win2PDF starts no viewer
  EXPECT_EQ(pdfPages(out("Report4.PDF")), 1);
  EXPECT_NE(pdfText(out("Report4.PDF")).find("Win2PDF driver page"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(out("wrong.PDF")));
}

TEST_F(PrintersTest, ViewerFollowsBExecViewer) {
  installPrinters();
  setDefaultPrinter(kAdobePrinterName);
  setAdobeValue(kPdfFileNameValue, out("v.PDF"));
  // Without the value the driver opens its viewer.
  EXPECT_EQ(print("p"), std::vector<std::string>{out("v.PDF")});
  // Only the exact text "0" keeps the viewer closed. The value is not read as a number: "00" would
  // be zero, yet the viewer still opens, as it does for an empty value.
  for (const auto& [value, shown] : std::vector<std::pair<std::string, bool>>{
           {"0", false}, {"1", true}, {"", true}, {"00", true}}) {
    setAdobeValue(kExecViewerValue, value);
    // Every round prints to the same v.PDF, so a file already at the path must not stop a new
    // print.
    EXPECT_EQ(print("p").size(), shown ? 1u : 0u) << "bExecViewer=\"" << value << "\"";
  }
}

TEST_F(PrintersTest, FailuresNameThePrinterAndWhatIsMissing) {
  const std::string adobeKey = "HKEY_CURRENT_USER\\Software\\Adobe\\Acrobat PDFWriter";
  // This writer produces a good PDF, so the failures below come from the printer's configuration
  // and not from the page. The steps build on each other: each one repairs what the last message
  // complained of and so reaches the next check.
  auto writes = [](const std::string& path) { writeTinyPdf(path, "x"); };

  EXPECT_EQ(printError(writes),
            "No default printer is set: choose 'Acrobat PDFWriter' or 'Win2PDF' with "
            "'quorlin printer default NAME'.");

  forceDefault("Acrobat PDFWriter");  // default named, product not installed
  EXPECT_EQ(printError(writes), "The printer 'Acrobat PDFWriter' has no output file: the registry key " +
                                    adobeKey + " does not exist.");
  // Installing creates the key but no PDFFileName, so the complaint moves from the missing key to
  // the missing value.
  installPrinter(kAdobePrinterName);
  EXPECT_EQ(printError(writes), "The printer 'Acrobat PDFWriter' has no output file: the registry key " +
                                    adobeKey + " has no value PDFFileName.");
  setAdobeValue(kPdfFileNameValue, "");
  EXPECT_EQ(printError(writes),
            "The printer 'Acrobat PDFWriter' has no output file: its output file PDFFileName is empty.");
  setAdobeValue(kPdfFileNameValue, "reports/r.pdf");
  EXPECT_EQ(printError(writes), "The printer 'Acrobat PDFWriter' has no output file: its output file "
                                "'reports/r.pdf' is not an absolute path.");

  // The Adobe printer is still installed, but its state does not help here: Win2PDF looks in its
  // own settings section, which nothing has created yet.
  forceDefault("Win2PDF");
  EXPECT_EQ(printError(writes), "The printer 'Win2PDF' has no output file: the settings section "
                                "'Dane Prairie Systems' / 'Win2PDF' does not exist.");
  installPrinter(kWin2PdfPrinterName);
  EXPECT_EQ(printError(writes), "The printer 'Win2PDF' has no output file: the settings section "
                                "'Dane Prairie Systems' / 'Win2PDF' has no key PDFFileName.");

  forceDefault("LaserJet");
  EXPECT_EQ(printError(writes), "The default printer 'LaserJet' is not a printer of this system.");
}

TEST_F(PrintersTest, NoPdfAfterThePrintIsAFailure) {
  installPrinters();
  const std::string path = out("Report5.PDF");
  SaveSetting(kWin2PdfApplication, kWin2PdfSection, kPdfFileNameValue, path);
  const std::string noPdf = "The printer 'Win2PDF' wrote no PDF at " + path + ".";

  // The writer returns normally without making a file, so the printer has to look for the result
  // itself and cannot take a quiet return as success.
  EXPECT_EQ(printError([](const std::string&) {}), noPdf);
  // A file left by an earlier print does not count for this one.
  writeTinyPdf(path, "old");
  EXPECT_EQ(printError([](const std::string&) {}), noPdf);
  // A file exists this time, so the message changes from no PDF to one that is not whole, with the
  // reason at the end.
  EXPECT_EQ(printError([](const std::string& p) { std::ofstream(p) << "plain text"; }),
            "The printer 'Win2PDF' wrote a file at " + path + " that is not a whole PDF: it is not a PDF.");
  // A write cut short by a full disk: the start of a real PDF, no trailer.
  EXPECT_EQ(printError([](const std::string& p) {
              // Half of this small file still starts with its %PDF header but stops among the
              // objects, before the xref table and the trailer. It therefore passes the check that
              // the plain text failed and is caught by the one for the end of the file.
              writeTinyPdf(p, "Sales by region");
              std::filesystem::resize_file(p, std::filesystem::file_size(p) / 2);
            }),
            "The printer 'Win2PDF' wrote a file at " + path +
                " that is not a whole PDF: it ends before its trailer, so its writing was cut short "
                "(is the disk full?).");
  // The writer's own failure passes through unchanged.
  EXPECT_EQ(printError([](const std::string&) { throw std::runtime_error("disk full"); }), "disk full");
}

// xdg-open is looked up on PATH; a stand-in records its argument.
TEST_F(PrintersTest, XdgOpenLauncherStartsTheViewerOnlyWithADisplay) {
  const std::filesystem::path bin = root() / "bin";
  std::filesystem::create_directories(bin);
  const std::string marker = out("viewer-ran");
  // The script writes to a .tmp name and then renames it, so the marker appears only once its
  // content is complete. Otherwise the loop below could see the file and read it while still
  // empty.
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s' \"$1\" > '" << marker << ".tmp'\nmv '"
                                  << marker << ".tmp' '" << marker << "'\n";
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  // The old values are copied into strings because a pointer from getenv may no longer be valid
  // after setenv or unsetenv changes that variable.
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  const char* oldDisplay = std::getenv("DISPLAY");
  const std::string savedDisplay = oldDisplay ? oldDisplay : "";
  ::setenv("PATH", (bin.string() + ":" + oldPath).c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");

  ::unsetenv("DISPLAY");
  launchViewerWithXdgOpen("/no/display.pdf");
  ::setenv("DISPLAY", ":99", 1);
  launchViewerWithXdgOpen("/srv/reports/Report 1.PDF");
  // The viewer runs as a separate process and may not have finished when the launcher returns, so
  // the test polls for the marker: 6000 waits of 10 ms make 60 seconds. The loop ends as soon as
  // the file appears.
  for (int i = 0; i < 6000 && !std::filesystem::exists(marker); ++i) {  // a minute at most
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::setenv("PATH", oldPath.c_str(), 1);
  // The old pointer serves only as a flag here, to tell a DISPLAY that was unset from one that was
  // set but empty; the value comes from the saved copy.
  if (oldDisplay) ::setenv("DISPLAY", savedDisplay.c_str(), 1); else ::unsetenv("DISPLAY");
  // Only the call with a display ran it, with the path as one argument.
  EXPECT_EQ(readFile(marker), "/srv/reports/Report 1.PDF");
}

}  // namespace
}  // namespace quorlin::platform
