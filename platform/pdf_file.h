// platform/pdf_file.h: whether a file the printer left is a whole PDF.
//
// A print cut short (a full disk, a folder removed mid-write) leaves a file
// that begins like a PDF but has no trailer; readers refuse it ("can't find
// startxref"). Everything that accepts a printed PDF asks this one check.
#pragma once

#include <string>

namespace quorlin::platform {

// "" when the file at `path` begins with "%PDF-" and its last kilobyte holds
// "startxref" followed by "%%EOF"; otherwise the tail of a sentence saying
// what is wrong, e.g. "it ends before its trailer, so its writing was cut
// short (is the disk full?)". Never throws; thread-safe.
std::string pdfFileProblem(const std::string& path);

}  // namespace quorlin::platform
