// tamsek: calls one method of CTamsek and prints its result.
//   tamsek make-report [--wait-seconds N] QUEUEPATH DATABASE REPORT QUERYNAME QUERYTEXT FORMAT [P1 ... P10]
//   tamsek queue-size QUEUEPATH
//   tamsek queue-html QUEUEPATH N
//   tamsek archive QUEUEPATH
//   tamsek fetch-report QUEUEPATH N DESTPATH
//   tamsek --help | --version
// Exit status: 0 on success, 1 when the result is a failure ("Report Error:
// ...", archiving gave up, or a failed call), 2 for a wrong command line
// (an unknown command or option, values missing), after the usage.
// A failed request says why in its result on stdout; every other failure
// says why on stderr.
#include <charconv>
#include <chrono>
#include <cstdint>
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "client/ctamsek.h"
#include "version/version.h"

namespace {

using quorlin::client::CTamsek;
using quorlin::client::Variant;

constexpr const char* kUsage =
    "usage:\n"
    "  tamsek make-report [--wait-seconds N] QUEUEPATH DATABASE REPORT QUERYNAME QUERYTEXT FORMAT\n"
    "                     [P1 ... P10]\n"
    "  tamsek queue-size QUEUEPATH\n"
    "  tamsek queue-html QUEUEPATH N\n"
    "  tamsek archive QUEUEPATH\n"
    "  tamsek fetch-report QUEUEPATH N DESTPATH\n"
    "  tamsek --help | --version\n";

int usage(const std::string& problem) {
  std::cerr << "tamsek: " << problem << "\n" << kUsage;
  return 2;
}

int makeReport(CTamsek& t, const std::vector<std::string>& a,
               std::optional<std::chrono::milliseconds> limit) {
  auto p = CTamsek::omittedParameters();
  for (std::size_t i = 6; i < a.size(); ++i) p[i - 6] = Variant(a[i]);
  const std::string result = t.MakeReport(a[0], a[1], a[2], a[3], a[4], a[5], p, limit);
  std::cout << result << "\n";
  // A failed request's reason is its result, which the page reads on
  // stdout; stderr, a web server's error log, stays the tool's own.
  return result.starts_with(quorlin::client::kReportErrorPrefix) ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage("which command?");
  const std::string command = argv[1];
  const std::vector<std::string> a(argv + 2, argv + argc);
  if (command == "help" || command == "--help" || command == "-h" ||
      (a.size() == 1 && (a[0] == "--help" || a[0] == "-h"))) {
    std::cout << kUsage;
    return 0;
  }
  if (command == "--version") {
    std::cout << "tamsek " << quorlin::kVersion << "\n";
    return 0;
  }
  // An option goes before the command's values; a value that begins with
  // "--" later on (a query text's comment) is a value.
  if (!a.empty() && a[0].starts_with("--") && !(command == "make-report" && a[0] == "--wait-seconds"))
    return usage("unknown option '" + a[0] + "'");
  CTamsek t;
  try {
    if (command == "make-report") {
      std::vector<std::string> rest = a;
      std::optional<std::chrono::milliseconds> limit;
      if (!rest.empty() && rest[0] == "--wait-seconds") {
        if (rest.size() < 2) return usage("--wait-seconds needs a number of seconds");
        // Whole seconds from 1 to a year: decimal text needs no locale here.
        long long n = 0;
        const std::string& v = rest[1];
        const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        if (ec != std::errc() || end != v.data() + v.size() || n < 1 || n > 31536000)
          return usage("--wait-seconds takes a whole number of seconds from 1 to 31536000, not '" + v + "'");
        limit = std::chrono::seconds(n);
        rest.erase(rest.begin(), rest.begin() + 2);
      }
      if (rest.size() < 6 || rest.size() > 16) return usage("make-report takes 6 to 16 arguments");
      return makeReport(t, rest, limit);
    }
    if (command == "queue-size") {
      if (a.size() != 1) return usage("queue-size takes QUEUEPATH");
      std::cout << t.GetQueueSize(a[0]) << "\n";
      return 0;
    }
    if (command == "queue-html") {
      if (a.size() != 2) return usage("queue-html takes QUEUEPATH N");
      std::int16_t n = 0;
      const auto [end, ec] = std::from_chars(a[1].data(), a[1].data() + a[1].size(), n);
      if (ec != std::errc() || end != a[1].data() + a[1].size())
        return usage("N must be a whole number from -32768 to 32767, not '" + a[1] + "'");
      std::cout << t.WriteQueueHTML(a[0], n) << "\n";
      return 0;
    }
    if (command == "fetch-report") {
      if (a.size() != 3) return usage("fetch-report takes QUEUEPATH N DESTPATH");
      std::int32_t n = 0;
      const auto [end, ec] = std::from_chars(a[1].data(), a[1].data() + a[1].size(), n);
      if (ec != std::errc() || end != a[1].data() + a[1].size())
        return usage("N must be a request number, not '" + a[1] + "'");
      std::cout << t.FetchReport(a[0], n, a[2]) << "\n";
      return 0;
    }
    if (command == "archive") {
      if (a.size() != 1) return usage("archive takes QUEUEPATH");
      const int outcome = t.ArchiveQueue(a[0]);
      std::cout << outcome << "\n";
      if (outcome != 1) std::cerr << "tamsek: archiving gave up: " << t.ArchiveFailure() << "\n";
      return outcome == 1 ? 0 : 1;
    }
  } catch (const std::exception& e) {
    std::cerr << "tamsek: " << e.what() << "\n";
    return 1;
  }
  return usage("unknown command '" + command + "'");
}
