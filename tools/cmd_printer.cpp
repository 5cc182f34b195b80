// quorlin printer: lists, installs and chooses the PDF printers.
#include <iomanip>
#include <iostream>

#include "platform/printers.h"
#include "tools/command.h"

namespace quorlin::tools {
namespace {

namespace pf = quorlin::platform;

// Carries out the printer command's list, default and install actions. run tells them apart by the
// first word and the exact argument count; listCommand walks what the platform layer reports,
// while default and install pass the typed name straight on to it. Whatever matches none of the
// three ends in a UsageError.
int listCommand() {
  for (const auto& p : pf::listPrinters()) {
    std::cout << (p.isDefault ? "* " : "  ") << std::left << std::setw(20) << p.name
              << (p.installed ? "installed" : "not installed");
    if (p.installed) std::cout << "  output: " << (p.outputPath.empty() ? "(not set)" : p.outputPath);
    std::cout << "\n";
  }
  return 0;
}

int run(const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0] == "list") return listCommand();
  if (args.size() == 2 && args[0] == "default") {
    // The call gets the name as typed and the message shows its canonical form. Printing comes
    // second, so an exception from the call leaves no line claiming success.
    pf::setDefaultPrinter(args[1]);
    std::cout << "default printer: " << pf::canonicalPrinterName(args[1]) << "\n";
    return 0;
  }
  if (args.size() == 2 && args[0] == "install") {
    pf::installPrinter(args[1]);
    std::cout << "installed: " << pf::canonicalPrinterName(args[1]) << "\n";
    return 0;
  }
  throw UsageError("printer: which action? (list, default NAME or install NAME)");
}

const Registration registration{Command{
    "printer",
    "  quorlin printer list             the PDF printers; * marks the default\n"
    "  quorlin printer default NAME     print to NAME (\"Acrobat PDFWriter\" or Win2PDF)\n"
    "  quorlin printer install NAME     install NAME, as the printer's own installer does",
    run}};

}  // namespace
}  // namespace quorlin::tools
