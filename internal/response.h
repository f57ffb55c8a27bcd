// The envelope of every JSON answer of the HTTP API.
//
// A handler makes one ServiceResponse when it starts, sets code, data, error
// or args on its way, and the envelope is rendered once on every way out
// (server::WithEnvelope); nothing else is written to the answer:
//
//   internal::ServiceResponse resp;
//   ...
//   resp.code = codes::PasswordErr;
//   body = resp.Render();   // {"code":1102,"data":null,"error":"密码错误,请再次输入"}
//
// The HTTP layer answers the body with kJSONContentType, HTTP status 200 or
// the status the route already set (a 400 after a failed strict binding).
//
// The texts are completed when the envelope is rendered, in the language
// current at that moment:
//   - code 0 leaves data and error as set;
//   - a code from 200 to 299 replaces data with the code's text;
//   - any other code sets error to the code's text formatted with args
//     (FString), unless error is already set, which then stays unchanged.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "codes/codes.h"

namespace internal {

// The content type of every envelope answer.
inline constexpr char kJSONContentType[] = "application/json; charset=utf-8";

// The UTF-8 byte-order mark, removed from the front of uploaded texts.
inline constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

struct ServiceResponse {
  codes::Code code;              // "code": 0 for success with data
  nlohmann::ordered_json data;   // "data": the payload; null when unset
  std::string error;             // "error": the failure text; "" when unset
  std::vector<codes::Value> args;  // values for the verbs of the code's text; never sent

  // Completes the texts as described above and returns the body: one JSON
  // object with the keys "code", "data" and "error" in this order, compact,
  // non-ASCII text as UTF-8 (bytes that are not UTF-8 become U+FFFD).
  std::string Render();
};

}  // namespace internal
