/*
 * Stores the report's path where the PDF driver chosen by PdfDriver looks for it, and explains in
 * a sentence why a PDF would not or did not arrive there. The explanation reads the printer
 * settings back, so SetPdfOutputFile has to run before pdfRouteProblem can find the wanted path.
 * After printing, describeMissingPdf repeats that check and adds the case where the route was
 * right but no file came.
 */
#include "server/queue/set_pdf_output_file.h"

#include <exception>

#include "platform/app_settings.h"
#include "platform/printers.h"

namespace quorlin::queue {

namespace pf = quorlin::platform;

void SetPdfOutputFile(const settings::ServerSettings& settings, const std::string& path) {
  if (settings.PdfDriver == 0) {
    WriteCurrentUserValue(pf::kAdobePdfWriterKey, pf::kExecViewerValue, "0");
    WriteCurrentUserValue(pf::kAdobePdfWriterKey, pf::kPdfFileNameValue, path);
  } else {
    pf::SaveSetting(pf::kWin2PdfApplication, pf::kWin2PdfSection, pf::kPdfFileNameValue, path);
  }
}

void WriteCurrentUserValue(const std::string& keyName, const std::string& valueName,
                           const std::string& value) {
  pf::HKEY handle = 0;
  pf::RegOpenKeyExA(pf::HKEY_CURRENT_USER, keyName.c_str(), 0, pf::KEY_SET_VALUE, &handle);
  // Closed when it goes out of scope, after the write; a failed open leaves
  // 0, which the write refuses and nothing closes.
  pf::RegistryKey key(handle);
  SetRegistryValue(key.get(), valueName, value);
}

// For the value "a.pdf" the length passed is 6: five characters and the NUL.
pf::LONG SetRegistryValue(pf::HKEY key, const std::string& valueName, const std::string& value) {
  // c_str() ends with the NUL that the data length counts.
  return pf::RegSetValueExA(key, valueName.c_str(), 0, pf::REG_SZ,
                            reinterpret_cast<const pf::BYTE*>(value.c_str()),
                            static_cast<pf::DWORD>(value.size() + 1));
}

std::string pdfRouteProblem(const settings::ServerSettings& settings, const std::string& path) {
  const std::string driver = settings.PdfDriver == 0 ? pf::kAdobePrinterName : pf::kWin2PdfPrinterName;
  const std::string head = "No PDF was written at " + path + ": ";
  const std::string named = "PdfDriver " + std::to_string(settings.PdfDriver) + " names '" + driver + "'";
  try {
    std::string def = pf::canonicalPrinterName(pf::defaultPrinter());
    // The default printer is checked before the path: when another printer is the default, what
    // the driver holds does not matter.
    if (def.empty()) return head + named + ", but no default printer is set.";
    if (def != driver) {
      pf::PrinterOutput other = pf::printerOutputFile(def);
      return head + named + ", but the default printer is '" + def + "'" +
             (other.problem.empty() ? ", which writes to " + other.path : "") + ".";
    }
    pf::PrinterOutput out = pf::printerOutputFile(driver);
    if (!out.problem.empty()) return head + out.problem;
    // Compared as plain text, so another spelling of the same file counts as a different path.
    if (out.path != path) {
      return head + "the printer '" + driver + "' writes to " + out.path + " instead.";
    }
    return "";
  } catch (const std::exception& e) {
    // Unreadable settings give a sentence too, never "", so a caller cannot take them for a
    // correct route.
    return head + "the printer '" + driver + "' wrote nothing, and its settings cannot be read: " +
           e.what();
  }
}

std::string describeMissingPdf(const settings::ServerSettings& settings, const std::string& path) {
  // Reads the settings as they are now, so a default printer changed since the print is what gets
  // reported.
  std::string problem = pdfRouteProblem(settings, path);
  if (!problem.empty()) return problem;
  const std::string driver = settings.PdfDriver == 0 ? pf::kAdobePrinterName : pf::kWin2PdfPrinterName;
  return "No PDF was written at " + path + ": the printer '" + driver +
         "' was given this path but wrote nothing there.";
}

}  // namespace quorlin::queue
