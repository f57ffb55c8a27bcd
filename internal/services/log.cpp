/*
 * Both log routes hand their work to the shared row helpers: RenderPage pages through GetLogList,
 * and RenderRowOperation deletes one log row through DeleteRowByID.
 */
#include "internal/services/log.h"

#include "codes/codes.h"
#include "internal/services/row_params.h"
#include "internal/tlcore/log.h"
#include "model/model.h"

namespace services {

void HandleGetLogList(server::Context& c, internal::ServiceResponse& resp) {
  RenderPage(c, resp, "HandleGetLogList", "GetLogList", tlcore::GetLogList);
}

void HandleDeleteLog(server::Context& c, internal::ServiceResponse& resp) {
  RenderRowOperation(c, resp, "HandleDeleteLog", "Delete", DeleteRowByID<model::Log>, codes::DeleteSuccess,
                     codes::DeleteErr);
}

}  // namespace services
