#include "internal/server/handler.h"

namespace server {

void RenderEnvelope(Context& c, internal::ServiceResponse& resp) {
  // 200 unless the route already set another status (a 400 after a failed
  // strict JSON binding).
  c.Data(c.StatusCode(), internal::kJSONContentType, resp.Render());
}

HandlerFunc WithEnvelope(EnvelopeHandler handler) {
  return [handler = std::move(handler)](Context& c) {
    internal::ServiceResponse resp;
    handler(c, resp);
    RenderEnvelope(c, resp);
  };
}

void RenderCode(Context& c, codes::Code code) {
  internal::ServiceResponse resp;
  resp.code = code;
  RenderEnvelope(c, resp);
}

}  // namespace server
