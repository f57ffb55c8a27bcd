/*
 * Turns envelope handlers into route handlers: each request gets a fresh ServiceResponse for the
 * handler to fill, which is then written out as JSON.
 */
#include "internal/services/handler.h"

namespace services {

HandlerFunc WithEnvelope(EnvelopeHandler handler) {
  return [handler = std::move(handler)](Context& c) {
    internal::ServiceResponse resp;
    handler(c, resp);
    resp.JSON(c.response());
  };
}

void RenderCode(Context& c, codes::Code code) {
  internal::ServiceResponse resp;
  resp.code = code;
  resp.JSON(c.response());
}

}  // namespace services
