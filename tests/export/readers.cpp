#include "tests/export/readers.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace quorlin::testing {

int runProgram(const std::vector<std::string>& argv, std::string* out) {
  int pipeFd[2];
  if (pipe(pipeFd) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipeFd[1], 1);
    close(pipeFd[0]);
    close(pipeFd[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(pipeFd[1]);
  std::string text;
  char buf[65536];
  ssize_t n;
  while ((n = read(pipeFd[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  close(pipeFd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (out) *out = std::move(text);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string checker(const std::string& script) { return std::string(EXPORT_CHECKERS) + "/" + script; }

nlohmann::json readWorkbook(const std::string& path, int maxRows) {
  std::string out;
  int rc = runProgram({"/usr/bin/python3", checker("xls_check.py"), path, std::to_string(maxRows)}, &out);
  if (rc != 0) throw std::runtime_error("xls_check.py failed on " + path);
  return nlohmann::json::parse(out);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace quorlin::testing
