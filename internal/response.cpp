#include "internal/response.h"

namespace internal {

std::string ServiceResponse::Render() {
  if (code != codes::OK) {
    if (code.value() / 100 == 2) {
      data = code.String();
    } else if (error.empty()) {
      error = code.FString(args);
    }
  }
  // Invalid UTF-8 in a text (an error copied from a parser, say) is
  // replaced rather than failing the answer.
  constexpr auto kReplace = nlohmann::ordered_json::error_handler_t::replace;
  std::string body = "{\"code\":" + std::to_string(code.value()) + ",\"data\":";
  body += data.dump(-1, ' ', false, kReplace);
  body += ",\"error\":";
  body += nlohmann::ordered_json(error).dump(-1, ' ', false, kReplace);
  body += '}';
  return body;
}

}  // namespace internal
