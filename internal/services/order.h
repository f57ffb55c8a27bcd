// Certificate order and ACME configuration routes.
#pragma once

#include "internal/response.h"
#include "internal/services/engine.h"

namespace services {

void HandleSubmitOrder(Context& c, internal::ServiceResponse& resp);
void HandleCompleteOrder(Context& c, internal::ServiceResponse& resp);
void HandleSaveOrder(Context& c, internal::ServiceResponse& resp);
void HandleUpdateOrderStatus(Context& c, internal::ServiceResponse& resp);
void HandleGetOrderList(Context& c, internal::ServiceResponse& resp);
void HandleGetOrderAuthInfo(Context& c, internal::ServiceResponse& resp);
void HandleDeleteOrder(Context& c, internal::ServiceResponse& resp);
void HandleSaveOrderCert(Context& c, internal::ServiceResponse& resp);

void HandleGetAcmeConfig(Context& c, internal::ServiceResponse& resp);
void HandleAddAcmeConfig(Context& c, internal::ServiceResponse& resp);
void HandleUpdateAcmeConfig(Context& c, internal::ServiceResponse& resp);
void HandleDeleteAcmeConfig(Context& c, internal::ServiceResponse& resp);

void HandleGetTrashOrderList(Context& c, internal::ServiceResponse& resp);
void HandlePutBackOrder(Context& c, internal::ServiceResponse& resp);
void HandleDeleteOrderFromTrash(Context& c, internal::ServiceResponse& resp);
void HandleEmptyOrderTrash(Context& c, internal::ServiceResponse& resp);

}  // namespace services
