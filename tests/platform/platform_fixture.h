// tests/platform/platform_fixture.h: a fresh per-user configuration folder
// for each test, and small helpers to make and read PDF files.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/temp_dir.h"

namespace quorlin::platform::testing {

namespace fs = std::filesystem;

// Points the stores at an empty temporary folder; removes it afterwards.
class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("QUORLIN_CONFIG_HOME", root_.c_str(), 1); }
  void TearDown() override { ::unsetenv("QUORLIN_CONFIG_HOME"); }
  const fs::path& root() const { return root_; }
  fs::path store(const char* name) const { return root_ / "quorlin" / name; }

 private:
  quorlin::testing::TempDir dir_;
  fs::path root_ = dir_.path();
};

inline std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a shell command; returns its standard output and error, sets *status.
inline std::string run(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  int rc = ::pclose(pipe);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

inline std::string quoted(const std::string& s) { return "'" + s + "'"; }

// A one-page PDF showing `text` in Helvetica, written by hand, as the
// engine's print would write one.
inline void writeTinyPdf(const std::string& path, const std::string& text) {
  std::string content = "BT /F1 24 Tf 72 720 Td (" + text + ") Tj ET";
  std::string objects[] = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R "
      "/Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  std::string pdf = "%PDF-1.4\n";
  std::ostringstream xref;
  xref << "xref\n0 6\n0000000000 65535 f \n";
  for (int i = 0; i < 5; ++i) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", pdf.size());
    xref << line;
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  std::size_t xrefAt = pdf.size();
  pdf += xref.str() + "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n" + std::to_string(xrefAt) +
         "\n%%EOF\n";
  std::ofstream(path, std::ios::binary) << pdf;
}

// "Pages:" of pdfinfo, or -1 when pdfinfo cannot read the file.
inline int pdfPages(const std::string& path) {
  int status = 0;
  std::string info = run("pdfinfo " + quoted(path), &status);
  std::size_t at = info.find("Pages:");
  if (status != 0 || at == std::string::npos) return -1;
  return std::atoi(info.c_str() + at + 6);
}

inline std::string pdfText(const std::string& path) {
  return run("pdftotext " + quoted(path) + " -");
}

}  // namespace quorlin::platform::testing
