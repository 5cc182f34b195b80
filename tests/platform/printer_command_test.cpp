// `quorlin printer`: the administrator's way to install and choose printers.
#include "platform/printers.h"
#include "platform_fixture.h"

namespace quorlin::platform {
namespace {

using testing::PlatformTest;
using testing::run;

class PrinterCommandTest : public PlatformTest {
 protected:
  // Runs the real tool in a child process through the shell, so callers quote names that contain
  // spaces. The returned text holds standard output and standard error together, which lets the
  // tests match error messages in it too.
  static std::string quorlin(const std::string& args, int* status) {
    return run(std::string(QUORLIN_TOOL) + " printer " + args, status);
  }
};

TEST_F(PrinterCommandTest, InstallChooseAndList) {
  int status = -1;
  quorlin("install 'Acrobat PDFWriter'", &status);
  EXPECT_EQ(status, 0);
  quorlin("install win2pdf", &status);
  EXPECT_EQ(status, 0);
  // This call runs in the test process yet sees what the tool stored, since the child inherits the
  // QUORLIN_CONFIG_HOME set in SetUp.
  EXPECT_EQ(defaultPrinter(), kAdobePrinterName);  // the first one installed
  EXPECT_EQ(quorlin("default Win2PDF", &status), "default printer: Win2PDF\n");
  EXPECT_EQ(status, 0);

  std::string list = quorlin("list", &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(list.find("  Acrobat PDFWriter   installed  output: (not set)\n"), std::string::npos) << list;
  // The name column is 20 characters wide: 7 for Win2PDF, then 13 spaces. An asterisk marks the
  // default.
  EXPECT_NE(list.find("* Win2PDF             installed"), std::string::npos) << list;
}

TEST_F(PrinterCommandTest, WrongNamesAndUsage) {
  int status = -1;
  EXPECT_EQ(quorlin("default 'Acrobat PDFWriter'", &status),
            "quorlin: The printer 'Acrobat PDFWriter' is not installed: install it with "
            "'quorlin printer install \"Acrobat PDFWriter\"'.\n");
  EXPECT_EQ(status, 1);
  EXPECT_NE(quorlin("install LaserJet", &status).find("There is no printer 'LaserJet'"), std::string::npos);
  EXPECT_EQ(status, 1);
  // An unknown subcommand exits with 2, while a refused printer name exits with 1.
  EXPECT_NE(quorlin("remove Win2PDF", &status).find("usage:\n  quorlin printer list"), std::string::npos);
  EXPECT_EQ(status, 2);
}

}  // namespace
}  // namespace quorlin::platform
