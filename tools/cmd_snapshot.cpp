// quorlin snapshot: turns a snapshot file back into PDF or PNG pages.
#include <iostream>
#include <stdexcept>

#include "engine/render/render.h"
#include "engine/render/snapshot.h"
#include "tools/command.h"

namespace quorlin::tools {
namespace {

// Reads the snapshot into pages once, then lets the output name's extension choose the writer: one
// PDF, one PNG, or a numbered PNG for each page. Arguments are checked for number and form before
// the file is read, but the extension only afterwards. Errors are thrown for main to print.
bool endsWithNoCase(const std::string& s, const std::string& suffix) {
  if (s.size() < suffix.size()) return false;
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    // Only s is lowered, so the suffix must be passed in lower case: "A.PDF" matches ".pdf".
    char c = s[s.size() - suffix.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

// stoi stops at the first character it can't use, so the count is compared with the length: "12x"
// gives 12 with 2 of 3 characters used and is refused. Empty and overflowing input makes stoi
// throw, which ends in the same message.
int toInt(const std::string& s, const char* what) {
  try {
    std::size_t used = 0;
    int v = std::stoi(s, &used);
    if (used == s.size()) return v;
  } catch (const std::exception&) {
  }
  throw std::runtime_error(std::string("snapshot: ") + what + " must be a number, not '" + s + "'");
}

int run(const std::vector<std::string>& args) {
  std::vector<std::string> positional;
  int page = 0, dpi = 150;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if ((args[i] == "--page" || args[i] == "--dpi") && i + 1 < args.size()) {
      (args[i] == "--page" ? page : dpi) = toInt(args[i + 1], args[i] == "--page" ? "--page" : "--dpi");
      ++i;
    } else {
      positional.push_back(args[i]);
    }
  }
  if (positional.size() != 2) throw std::runtime_error("usage: quorlin snapshot FILE OUT.pdf|OUT.png [--page N] [--dpi D]");
  const std::string& out = positional[1];
  pages::Pages report = render::readSnapshot(positional[0]);
  if (endsWithNoCase(out, ".pdf")) {
    render::writePdf(report, out);
    std::cout << "wrote " << out << " (" << report.pages.size() << (report.pages.size() == 1 ? " page)\n" : " pages)\n");
    return 0;
  }
  if (!endsWithNoCase(out, ".png")) throw std::runtime_error("snapshot: the output must end in .pdf or .png");
  // Pages count from 1 on the command line and from 0 in writePng, so --page 3 passes 2. Zero
  // means no page was chosen.
  if (page > 0 || report.pages.size() == 1) {
    render::writePng(report, page > 0 ? page - 1 : 0, out, dpi);
    std::cout << "wrote " << out << "\n";
    return 0;
  }
  // Several pages: OUT-1.png, OUT-2.png, ... as pdftoppm names them.
  const std::string stem = out.substr(0, out.size() - 4);
  // The extension check guarantees the four characters cut from the stem: "scan.PNG" yields
  // scan-1.png, scan-2.png.
  for (std::size_t i = 0; i < report.pages.size(); ++i) {
    std::string name = stem + "-" + std::to_string(i + 1) + ".png";
    render::writePng(report, static_cast<int>(i), name, dpi);
    std::cout << "wrote " << name << "\n";
  }
  return 0;
}

const Registration snapshotCommand({
    "snapshot",
    "  quorlin snapshot FILE OUT.pdf|OUT.png [--page N] [--dpi D]\n"
    "      turn a snapshot back into a PDF, or into PNG pages (OUT-1.png, ... when\n"
    "      it has several pages and no --page is given)",
    run});

}  // namespace
}  // namespace quorlin::tools
