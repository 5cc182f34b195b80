#include "platform/pdf_file.h"

#include <fstream>

namespace quorlin::platform {

std::string pdfFileProblem(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return "it cannot be read";
  const std::streamoff size = in.tellg();
  char head[5] = {};
  in.seekg(0);
  if (size < 5 || !in.read(head, sizeof head) || std::string(head, sizeof head) != "%PDF-")
    return "it is not a PDF";
  // Writers may put an end-of-line or a little padding after %%EOF; the
  // trailer itself is far smaller than this tail.
  constexpr std::streamoff kTail = 1024;
  const std::streamoff from = size > kTail ? size - kTail : 0;
  std::string tail(static_cast<std::size_t>(size - from), '\0');
  in.seekg(from);
  if (!in.read(tail.data(), static_cast<std::streamsize>(tail.size()))) return "it cannot be read";
  const std::size_t startxref = tail.rfind("startxref");
  if (startxref == std::string::npos || tail.find("%%EOF", startxref) == std::string::npos)
    return "it ends before its trailer, so its writing was cut short (is the disk full?)";
  return "";
}

}  // namespace quorlin::platform
