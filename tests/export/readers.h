// tests/export/readers.h: runs the independent readers the writer tests rely on.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorlin::testing {

// Runs a program with arguments (no shell); returns its exit status and
// puts its standard output in `out`.
int runProgram(const std::vector<std::string>& argv, std::string* out);

// What xls_check.py found in an .xls file: xlrd's cells and the record
// walker's findings ("errors" is empty for a sound file).
nlohmann::json readWorkbook(const std::string& path, int maxRows = 1 << 30);

// Where the .xlsx sheets that xlsx_check.py read (its "sheets") differ from
// the .xls sheets xls_check.py read ("sheets_xlrd"): names, row counts and
// per cell the type, value, number format and weight. Empty when alike.
std::vector<std::string> workbookDifferences(const nlohmann::json& xlsSheets, const nlohmann::json& xlsxSheets);

// A checker script of this folder run with /usr/bin/python3.
std::string checker(const std::string& script);

// Runs checker `script` on `path` with `extra` arguments and parses the JSON
// it prints. Throws std::runtime_error when the script fails.
nlohmann::json runChecker(const std::string& script, const std::string& path,
                          const std::vector<std::string>& extra = {});

std::string readFile(const std::string& path);

// Converts `input` with LibreOffice headless into `outDir` (filter e.g.
// "txt:Text (encoded):UTF8" or "pdf"), with a profile of its own that is
// removed afterwards. Returns the converted file's path, or "" when
// LibreOffice wrote none (its exit status tells nothing).
std::string convertWithLibreOffice(const std::string& input, const std::string& filter,
                                   const std::string& outDir, const std::string& extension);

// The same for many files in one LibreOffice call (one call costs seconds):
// the converted paths in the order of `inputs`, "" for each not written.
// `inputFilter`, when given, is LibreOffice's --infilter (e.g. how to read
// a CSV whatever the locale).
std::vector<std::string> convertAllWithLibreOffice(const std::vector<std::string>& inputs, const std::string& filter,
                                                   const std::string& outDir, const std::string& extension,
                                                   const std::string& inputFilter = "");

// Prints the page `html` with headless Chromium to `pdf`, with a profile of
// its own under `workDir`. Returns false when Chromium wrote no PDF.
bool printWithChromium(const std::string& html, const std::string& pdf, const std::string& workDir);

}  // namespace quorlin::testing
