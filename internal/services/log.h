// Routes of the keystore's activity log. Both sit behind the login check and
// answer the JSON envelope; neither writes a log line of its own.
//
//   GET    /log/list    HandleGetLogList  query page, pagesize
//   DELETE /log/delete  HandleDeleteLog   query id
//
// The list pages through every line, newest first, each line's row id under
// "key" (1110 for bad paging, 1 for a storage failure). Deleting removes the
// line with that id (1111 for an id that is not an integer, or 0; 1112 when
// the deletion fails; 202 otherwise, also when no such line exists).
#pragma once

#include "internal/response.h"
#include "internal/server/context.h"

namespace services {

void HandleGetLogList(server::Context& c, internal::ServiceResponse& resp);
void HandleDeleteLog(server::Context& c, internal::ServiceResponse& resp);

}  // namespace services
