// server/queue/set_pdf_output_file.h: telling the PDF printer driver where
// to write, before a report is printed to it.
//
// PdfDriver 0 selects Adobe PDFWriter, whose registry key gets bExecViewer
// "0" and then PDFFileName; every other value selects Win2PDF, whose
// PDFFileName lives in the per-user application settings store.
#pragma once

#include <string>

#include "platform/registry.h"
#include "server/settings/settings.h"

namespace quorlin::queue {

// Sets the output path of the driver that settings.PdfDriver selects.
// Adobe PDFWriter: two writes in order, each opening and closing the key
// itself; every registry failure (a missing key included) is ignored and
// nothing is created. Win2PDF: throws the settings store's failure
// (StoreError, a std::runtime_error) when the path cannot be stored.
void SetPdfOutputFile(const settings::ServerSettings& settings, const std::string& path);

// Opens HKEY_CURRENT_USER\keyName (never creating it), writes one string
// value, closes the key. No status is looked at and nothing is thrown.
void WriteCurrentUserValue(const std::string& keyName, const std::string& valueName,
                           const std::string& value);

// Writes one REG_SZ value (text + NUL, the NUL counted) into an open key;
// returns the status of the write (0 for success). Never throws.
platform::LONG SetRegistryValue(platform::HKEY key, const std::string& valueName,
                                const std::string& value);

// Before a PDF print: "" when the default printer is the driver that
// settings.PdfDriver names and that driver will write to `path`; otherwise
// the sentence describeMissingPdf would give. A print routed elsewhere would
// overwrite whatever file the driver last wrote, often another request's
// report, so it is refused before it starts.
std::string pdfRouteProblem(const settings::ServerSettings& settings, const std::string& path);

// After a PDF request whose file is not at `path`: a complete sentence that
// says which printer wrote nothing where, e.g. that the driver's key does
// not exist, or that the default printer is not the driver PdfDriver names.
std::string describeMissingPdf(const settings::ServerSettings& settings, const std::string& path);

}  // namespace quorlin::queue
