/*
 * Hooks a cpp-httplib client's logger so that each response becomes one JSON object, appended as a
 * line to a file named after the process ID, which keeps test processes running side by side out
 * of each other's lines.
 */
#include "tests/gateway/answer_log.h"

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

namespace quorlin::testing {

httplib::Client& recordAnswers(httplib::Client& client) {
  const char* folder = std::getenv("QUORLIN_GATEWAY_ANSWERS");
  const std::string dir = folder && *folder ? folder : QUORLIN_GATEWAY_ANSWERS_DIR;
  // The folder exists while the suite's run records (the CTest entry that
  // starts it makes it).
  if (dir.empty() || ::access(dir.c_str(), W_OK) != 0) return client;
  // Holds `dir` by value, since the logger runs long after this function has returned.
  client.set_logger([dir](const httplib::Request& req, const httplib::Response& res) {
    // Static, so one lock covers the loggers of all clients in the process, which append to the
    // same file.
    static std::mutex mutex;
    nlohmann::json headers = nlohmann::json::object();
    for (const auto& [name, value] : res.headers) {
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // A header sent twice keeps only its last value.
      headers[lower] = value;
    }
    const std::string type = res.get_header_value("Content-Type");
    nlohmann::json line = {{"method", req.method}, {"path", req.path}, {"status", res.status},
                           {"headers", headers}, {"bodyBytes", res.body.size()}};
    // A prefix test, so "application/json; charset=utf-8" counts too; a HEAD answer has no body to
    // parse.
    if (type.rfind("application/json", 0) == 0 && req.method != "HEAD") {
      // With `false`, bad JSON gives a discarded value instead of an exception.
      nlohmann::json body = nlohmann::json::parse(res.body, nullptr, false);
      if (body.is_discarded()) line["bodyNotJson"] = true;
      else line["body"] = std::move(body);
    }
    std::lock_guard lock(mutex);
    std::ofstream(dir + "/answers-" + std::to_string(::getpid()) + ".jsonl", std::ios::app) << line.dump() << "\n";
    if (req.path == "/v1/openapi.json" && res.status == 200) std::ofstream(dir + "/openapi.json") << res.body;
  });
  return client;
}

}  // namespace quorlin::testing
