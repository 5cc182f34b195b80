// tests/engine/fixtures.h: small real files for the engine's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "sqlite/sqlite.h"
#include "tests/support/temp_dir.h"

namespace quorlin::testing {

// Creates a database with `sql` run in it.
inline void makeDatabase(const std::string& path, const std::string& sql) {
  sqlite::Database db(path, sqlite::OpenMode::Create);
  db.exec(sql);
}

// A database with tblTest (the columns setup makes) holding `valuesSql`
// rows "(Name, Region, Amount, OrderDate), ..." and the view qryTest over it.
inline void makeTestDatabase(const std::string& path, const std::string& valuesSql) {
  makeDatabase(path,
               "CREATE TABLE tblTest (ID INTEGER PRIMARY KEY, Name TEXT, Region TEXT, Amount REAL, OrderDate TEXT);"
               "INSERT INTO tblTest (Name, Region, Amount, OrderDate) VALUES " + valuesSql + ";"
               "CREATE VIEW qryTest AS SELECT * FROM tblTest;");
}

// Output of a shell command (stdout), failing the test when it cannot run.
inline std::string run(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "cannot run " << command;
    return out;
  }
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  if (status) *status = WEXITSTATUS(rc);
  return out;
}

inline std::string pdfText(const std::string& pdf) { return run("pdftotext -layout '" + pdf + "' - 2>/dev/null"); }

inline int pdfPages(const std::string& pdf) {
  std::string info = run("pdfinfo '" + pdf + "' 2>/dev/null");
  auto p = info.find("Pages:");
  return p == std::string::npos ? -1 : std::atoi(info.c_str() + p + 6);
}

// Text of one page (1-based) of a PDF.
inline std::string pdfPageText(const std::string& pdf, int page) {
  return run("pdftotext -layout -f " + std::to_string(page) + " -l " + std::to_string(page) + " '" + pdf + "' - 2>/dev/null");
}

inline std::size_t count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + needle.size())) ++n;
  return n;
}

}  // namespace quorlin::testing
