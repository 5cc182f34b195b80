/*
 * Runs outside programs for the export tests and turns what they produce into strings, JSON or
 * paths the tests can compare. The Python checkers and both converters go through runProgram,
 * which starts a child process and waits for it to end. The checkers answer with JSON on standard
 * output and fail on a nonzero exit code, while the converters are judged by whether the expected
 * file exists. workbookDifferences starts no process: it compares two sheet lists already parsed
 * from such JSON.
 */
#include "tests/export/readers.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quorlin::testing {

// Returns the child's exit code, or -1 if a signal ended it. execv searches no PATH, so argv must
// start with the program's full path. Only standard output is captured; standard error stays the
// caller's.
int runProgram(const std::vector<std::string>& argv, std::string* out) {
  int pipeFd[2];
  if (pipe(pipeFd) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipeFd[1], 1);
    close(pipeFd[0]);
    close(pipeFd[1]);
    std::vector<char*> args;
    // The pointers borrow argv's strings, which live until execv replaces the process.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only if execv fails. _exit skips the exit handlers and stream buffers copied from
    // the parent, which would otherwise run or be written twice.
    _exit(127);
  }
  // While the parent holds this write end, the read loop below never sees end of file.
  close(pipeFd[1]);
  std::string text;
  char buf[65536];
  ssize_t n;
  while ((n = read(pipeFd[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  close(pipeFd[0]);
  int status = 0;
  // Waiting comes after reading: a child with more output than the pipe holds would block on its
  // write and never exit.
  waitpid(pid, &status, 0);
  if (out) *out = std::move(text);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string checker(const std::string& script) { return std::string(EXPORT_CHECKERS) + "/" + script; }

nlohmann::json runChecker(const std::string& script, const std::string& path,
                          const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {"/usr/bin/python3", checker(script), path};
  argv.insert(argv.end(), extra.begin(), extra.end());
  std::string out;
  if (runProgram(argv, &out) != 0) throw std::runtime_error(script + " failed on " + path);
  return nlohmann::json::parse(out);
}

nlohmann::json readWorkbook(const std::string& path, int maxRows) {
  return runChecker("xls_check.py", path, {std::to_string(maxRows)});
}

std::string readFile(const std::string& path) {
  // Binary mode keeps every byte, so CR LF endings can be checked. A file that cannot be opened
  // gives an empty string.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string convertWithLibreOffice(const std::string& input, const std::string& filter,
                                   const std::string& outDir, const std::string& extension) {
  return convertAllWithLibreOffice({input}, filter, outDir, extension).front();
}

// Returns one entry per input in the same order, empty where no output file exists. Outputs are
// named by stem, so inputs must differ in theirs.
std::vector<std::string> convertAllWithLibreOffice(const std::vector<std::string>& inputs, const std::string& filter,
                                                   const std::string& outDir, const std::string& extension,
                                                   const std::string& inputFilter) {
  // A separate profile keeps the run from being handed to a LibreOffice already open on the user's
  // own.
  const std::string profile = outDir + "/lo-profile-" + std::to_string(getpid());
  std::vector<std::string> argv = {"/usr/bin/soffice", "--headless", "-env:UserInstallation=file://" + profile,
                                   "--convert-to", filter, "--outdir", outDir};
  if (!inputFilter.empty()) argv.push_back("--infilter=" + inputFilter);
  argv.insert(argv.end(), inputs.begin(), inputs.end());
  runProgram(argv, nullptr);
  std::error_code ec;
  std::filesystem::remove_all(profile, ec);
  std::vector<std::string> outputs;
  for (const std::string& input : inputs) {
    std::filesystem::path out = std::filesystem::path(outDir) / std::filesystem::path(input).stem();
    // Appends without a separator, so the extension brings its dot: kept.csv with .xlsx gives
    // kept.xlsx in outDir.
    out += extension;
    outputs.push_back(std::filesystem::exists(out) ? out.string() : std::string());
  }
  return outputs;
}

bool printWithChromium(const std::string& html, const std::string& pdf, const std::string& workDir) {
  std::vector<std::string> chromium = {"/usr/bin/chromium", "--headless", "--disable-gpu", "--no-first-run",
                                       "--disable-background-networking", "--disable-component-update",
                                       "--disable-sync", "--user-data-dir=" + workDir + "/chromium-profile"};
  // Chromium refuses to start as root without it; ordinary users keep the sandbox.
  if (geteuid() == 0) chromium.push_back("--no-sandbox");
  chromium.insert(chromium.end(), {"--no-pdf-header-footer", "--print-to-pdf=" + pdf, "file://" + html});
  runProgram(chromium, nullptr);
  return std::filesystem::exists(pdf);
}

std::vector<std::string> workbookDifferences(const nlohmann::json& xlsSheets, const nlohmann::json& xlsxSheets) {
  std::vector<std::string> out;
  // Sheets are paired by index, so unequal counts end the comparison here.
  if (xlsSheets.size() != xlsxSheets.size()) return {"sheets: " + xlsxSheets.dump()};
  const nlohmann::json empty = {{"t", "empty"}};
  for (std::size_t s = 0; s < xlsSheets.size(); ++s) {
    const auto& old = xlsSheets[s];
    const auto& sheet = xlsxSheets[s];
    if (sheet["name"] != old["name"]) out.push_back("sheet name " + sheet["name"].dump());
    if (sheet["nrows"] != old["nrows"]) out.push_back("rows " + sheet["nrows"].dump() + " not " + old["nrows"].dump());
    for (const auto& [r, cells] : old["rows"].items()) {
      const auto& row = sheet["rows"].contains(r) ? sheet["rows"][r] : nlohmann::json::array();
      // The shorter row is padded with empty cells, so a trailing empty cell equals an absent one.
      for (std::size_t c = 0; c < std::max(cells.size(), row.size()); ++c) {
        const auto& want = c < cells.size() ? cells[c] : empty;
        const auto& got = c < row.size() ? row[c] : empty;
        // The expected cell's type picks the keys to compare; a key missing on both sides counts
        // as equal.
        std::vector<const char*> keys = {"t"};
        if (want["t"] == "date") keys = {"t", "date", "fmt"};
        if (want["t"] == "number") keys = {"t", "v", "fmt"};
        if (want["t"] == "text") keys = {"t", "v", "bold"};
        if (want["t"] == "bool") keys = {"t", "v"};
        for (const char* k : keys)
          if (got.value(k, nlohmann::json()) != want.value(k, nlohmann::json()))
            out.push_back("sheet " + std::to_string(s) + " row " + r + " column " + std::to_string(c) + ": " +
                          got.dump() + " not " + want.dump());
      }
    }
  }
  return out;
}

}  // namespace quorlin::testing
