// Certificate order and ACME configuration routes.
#pragma once

#include "internal/response.h"
#include "internal/server/context.h"

namespace services {

// Each handler here takes the request context and the response envelope, both by reference, and
// returns nothing, the same shape as the handlers of the other service headers.
void HandleSubmitOrder(server::Context& c, internal::ServiceResponse& resp);
void HandleCompleteOrder(server::Context& c, internal::ServiceResponse& resp);
void HandleSaveOrder(server::Context& c, internal::ServiceResponse& resp);
void HandleUpdateOrderStatus(server::Context& c, internal::ServiceResponse& resp);
void HandleGetOrderList(server::Context& c, internal::ServiceResponse& resp);
void HandleGetOrderAuthInfo(server::Context& c, internal::ServiceResponse& resp);
void HandleDeleteOrder(server::Context& c, internal::ServiceResponse& resp);
void HandleSaveOrderCert(server::Context& c, internal::ServiceResponse& resp);

void HandleGetAcmeConfig(server::Context& c, internal::ServiceResponse& resp);
void HandleAddAcmeConfig(server::Context& c, internal::ServiceResponse& resp);
void HandleUpdateAcmeConfig(server::Context& c, internal::ServiceResponse& resp);
void HandleDeleteAcmeConfig(server::Context& c, internal::ServiceResponse& resp);

void HandleGetTrashOrderList(server::Context& c, internal::ServiceResponse& resp);
void HandlePutBackOrder(server::Context& c, internal::ServiceResponse& resp);
void HandleDeleteOrderFromTrash(server::Context& c, internal::ServiceResponse& resp);
void HandleEmptyOrderTrash(server::Context& c, internal::ServiceResponse& resp);

}  // namespace services
