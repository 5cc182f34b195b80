// platform/printers.h: the two PDF printers and the user's default printer.
//
// They stand in for the outside PDF printer drivers: each one takes a print
// job and writes the PDF, without asking for a name, to the path found in
// its own value. "Acrobat PDFWriter" reads the registry value PDFFileName
// under HKEY_CURRENT_USER\Software\Adobe\Acrobat PDFWriter and starts the
// user's PDF viewer afterwards unless bExecViewer there is "0". "Win2PDF"
// reads the application setting "Dane Prairie Systems" / "Win2PDF" /
// "PDFFileName". A printer is installed when its key or section exists. The
// default printer is kept in the registry store (Software\Quorlin\Printers,
// value Default). Printing is synchronous.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace quorlin::platform {

inline constexpr const char* kAdobePrinterName = "Acrobat PDFWriter";
inline constexpr const char* kWin2PdfPrinterName = "Win2PDF";

inline constexpr const char* kAdobePdfWriterKey = "Software\\Adobe\\Acrobat PDFWriter";
inline constexpr const char* kExecViewerValue = "bExecViewer";
inline constexpr const char* kWin2PdfApplication = "Dane Prairie Systems";
inline constexpr const char* kWin2PdfSection = "Win2PDF";
inline constexpr const char* kPdfFileNameValue = "PDFFileName";

inline constexpr const char* kPrintersKey = "Software\\Quorlin\\Printers";
inline constexpr const char* kDefaultPrinterValue = "Default";

struct PrinterInfo {
  std::string name;
  bool installed = false;
  bool isDefault = false;
  std::string outputPath;  // the value the printer would write to; "" when unset
};

// Both printers, in a fixed order. Throws StoreError when a store cannot be read.
std::vector<PrinterInfo> listPrinters();

// The printer's own spelling of `name` (letter case ignored), or "" when
// it names neither printer.
std::string canonicalPrinterName(const std::string& name);

// The default printer's name, "" when none is set. Throws StoreError.
std::string defaultPrinter();

// Makes `name` the default. Throws std::invalid_argument for an unknown
// printer, std::runtime_error for one that is not installed, StoreError
// when the store cannot be written.
void setDefaultPrinter(const std::string& name);

// Creates the printer's registry key or settings section, as installing the
// product does; makes it the default when there is none. Keeps existing
// values. Throws like setDefaultPrinter.
void installPrinter(const std::string& name);

// Installs both printers and makes Win2PDF the default.
void installPrinters();

// Where a printer would write now. `problem` is "" when `path` is usable,
// otherwise a complete sentence such as "The printer 'Acrobat PDFWriter'
// has no output file: the registry key HKEY_CURRENT_USER\Software\Adobe\Acrobat
// PDFWriter does not exist." Throws std::invalid_argument for an
// unknown printer.
struct PrinterOutput {
  std::string path;
  std::string problem;
};
PrinterOutput printerOutputFile(const std::string& name);

// Starts a PDF viewer on a written file. Must not block and must not throw.
using ViewerLauncher = std::function<void(const std::string& pdfPath)>;

// The user's viewer through `xdg-open`, detached, when DISPLAY or
// WAYLAND_DISPLAY is set; does nothing otherwise or when xdg-open is not
// on PATH. Failures to start it are ignored: the PDF is written already.
void launchViewerWithXdgOpen(const std::string& pdfPath);

// Prints to the default printer: finds it, reads its output path, calls
// writePdf(path) (which writes the PDF there and may throw; its exception
// passes through), checks that a PDF was written there by this call, then
// starts the viewer if the printer's rule says so. Throws
// std::runtime_error with a complete sentence when no default printer is
// set, when its output path is missing, empty or not absolute, or when
// no whole PDF (pdfFileProblem) is there afterwards. The caller holds
// lockPrinters() from setting the output path until this returns, when
// other servers of this user may print at the same time.
void printToDefaultPrinter(const std::function<void(const std::string& pdfPath)>& writePdf);
void printToDefaultPrinter(const std::function<void(const std::string& pdfPath)>& writePdf,
                           const ViewerLauncher& viewer);

}  // namespace quorlin::platform
