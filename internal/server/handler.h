// The shape of the API's route handlers.
//
// A handler gets one fresh envelope and fills it; the envelope is rendered
// exactly once when the handler returns, whichever way it returns:
//
//   void HandleUpdateTheme(server::Context& c, internal::ServiceResponse& resp) {
//     UpdateTheme form;
//     if (auto st = server::BindJSON(c, {...}); !st) {
//       resp.code = codes::ParamErr;   // answered with HTTP 400
//       return;
//     }
//     ...
//     resp.code = codes::UpdateSuccess;
//   }
//   group.Handle("PUT", "/theme", "HandleUpdateTheme", server::WithEnvelope(HandleUpdateTheme));
//
// A handler that throws renders nothing: the panic recovery step answers 500.
#pragma once

#include <functional>

#include "codes/codes.h"
#include "internal/response.h"
#include "internal/server/context.h"

namespace server {

using EnvelopeHandler = std::function<void(Context&, internal::ServiceResponse&)>;

HandlerFunc WithEnvelope(EnvelopeHandler handler);

// Answers the envelope: Render() as "application/json; charset=utf-8", with
// HTTP status 200 or the status the route has already set.
void RenderEnvelope(Context& c, internal::ServiceResponse& resp);

// Answers a fresh envelope carrying only code.
void RenderCode(Context& c, codes::Code code);

}  // namespace server
