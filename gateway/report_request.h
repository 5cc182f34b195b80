// gateway/report_request.h: the body of POST /v1/reports, checked and turned
// into the fields of a queue request.
//
// The body is a JSON object with the fields the gateway's OpenAPI document
// lists; anything else (bad JSON, an unknown field, a field of the wrong
// kind, a format the queue does not know) is refused with a text that says
// what is wrong, before anything is queued. Pure: no files, no network.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorlin::gateway {

struct ReportRequest {
  std::string report;
  std::string database;  // a short name of [databases]
  std::string format = "PDF";
  // As the queue carries them: names (and texts) joined by the server's
  // query delimiter; a filter is QueryText "WHERE ...".
  std::string queryName, queryText;
  std::array<std::string, 10> values;  // P1 .. P10; "" where none was given
  std::optional<double> waitSeconds;
  bool wait = true;
  // Where the outcome is POSTed once the request completes; checked by the
  // gateway against [http] callback_hosts (callbacks.h), not here.
  std::optional<std::string> callbackUrl;
};

// The request, or the text of why the body is refused. `queryDelimiter`
// is the server's QueryDelimiter setting: a query name or text holding it
// would be split apart by the server, so it is refused.
std::variant<ReportRequest, std::string> parseReportRequest(std::string_view body,
                                                            const std::string& queryDelimiter);

}  // namespace quorlin::gateway
