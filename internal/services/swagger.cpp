/*
 * Builds the handler that serves the viewer page or the given JSON document by wildcard path; the
 * document is moved into the closure once and answered as it is on every request.
 */
#include "internal/services/swagger.h"

#include "docs/api_doc.h"

namespace services {

server::HandlerFunc SwaggerHandler(std::string document) {
  return [document = std::move(document)](server::Context& c) {
    const std::string any = c.Param("any");
    if (any == "/" || any == "/index.html") {
      c.Data(200, "text/html; charset=utf-8", std::string(docs::ViewerPage()));
    } else if (any == "/doc.json") {
      c.Data(200, "application/json; charset=utf-8", document);
    } else {
      c.String(404, "404 page not found");
    }
  };
}

}  // namespace services
