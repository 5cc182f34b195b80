// Placeholder until the printer drivers land.
#include "server/queue/set_pdf_output_file.h"

#include <stdexcept>

namespace quorlin::queue {

void SetPdfOutputFile(const settings::ServerSettings&, const std::string&) {
  throw std::runtime_error("No PDF printer driver is available in this build.");
}

std::string describeMissingPdf(const settings::ServerSettings&, const std::string& path) {
  return "The PDF printer wrote no file at '" + path + "'.";
}

}  // namespace quorlin::queue
