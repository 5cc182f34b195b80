// tests/gateway/answer_log.h: every answer the gateway's tests receive
// through cpp-httplib, written down for the check against the OpenAPI
// document (tests/openapi/check_answers.mjs).
#pragma once

#include <httplib.h>

namespace quorlin::testing {

// Makes `client` write each answer it receives (method, path, status,
// headers, and the body when it is JSON) as one line of answers-PID.jsonl
// in the build's answers folder (or $QUORLIN_GATEWAY_ANSWERS), and the
// document itself to openapi.json there when it fetches /v1/openapi.json.
// Nothing while that folder does not exist. Returns `client`.
httplib::Client& recordAnswers(httplib::Client& client);

}  // namespace quorlin::testing
