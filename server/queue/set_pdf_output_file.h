// server/queue/set_pdf_output_file.h: tells the PDF printer driver where to write.
#pragma once

#include <string>

#include "server/settings/settings.h"

namespace quorlin::queue {

// Stores `path` where the driver selected by settings.PdfDriver reads it:
// 0 the Adobe driver's registry key (failures ignored), anything else the
// Win2PDF setting (a failure is thrown).
void SetPdfOutputFile(const settings::ServerSettings& settings, const std::string& path);

// The clear text for a PDF print that left no file at `path`: which printer
// should have written it, and why it did not.
std::string describeMissingPdf(const settings::ServerSettings& settings, const std::string& path);

}  // namespace quorlin::queue
