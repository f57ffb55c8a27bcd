// The API document: an OpenAPI 2.0 (Swagger) description of the routes under
// "/api/v1", made from the route table at start, and the page that lets a
// developer browse it. Both are served only outside production.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace docs {

inline constexpr char kBasePath[] = "/api/v1";

// One route as the route table registers it.
struct Operation {
  std::string method;   // "GET", "POST", ...
  std::string path;     // full path, e.g. "/api/v1/ssh/search/:key_id"
  std::string handler;  // the handler's name
  bool login = false;   // behind the login check
};

// The OpenAPI 2.0 document (JSON text): version "1.0", base path "/api/v1",
// no host; one operation per route under the base path, in table order.
std::string OpenAPIDocument(const std::vector<Operation>& operations);

// The viewer page (HTML), which loads the document from "doc.json" next to
// it.
std::string_view ViewerPage();

}  // namespace docs
