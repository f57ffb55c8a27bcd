// Small helpers of the routes that act on one row by id or list rows by
// page.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "codes/codes.h"
#include "internal/paging.h"
#include "internal/response.h"
#include "internal/server/binding.h"
#include "internal/server/context.h"
#include "model/db.h"
#include "pkg/base/log.h"
#include "pkg/base/result.h"

namespace services {

// A decimal integer of the query, or nullopt when it is not one.
inline std::optional<int64_t> QueryInt(server::Context& c, std::string_view name) {
  auto v = server::ParseInt(c.Query(name));
  if (!v) return std::nullopt;
  return *v;
}

// A decimal integer that is not 0, or nullopt.
inline std::optional<int64_t> NonZeroID(std::string_view text) {
  auto id = server::ParseInt(text);
  if (!id || *id == 0) return std::nullopt;
  return *id;
}

// A decimal integer above 0, or nullopt.
inline std::optional<int64_t> PositiveID(std::string_view text) {
  auto id = server::ParseInt(text);
  if (!id || *id <= 0) return std::nullopt;
  return *id;
}

// The query value under name as a non-zero decimal integer; nullopt for a
// missing value, one that is no integer, or 0 (the routes answer 1111).
inline std::optional<int64_t> NonZeroQueryID(server::Context& c, std::string_view name) {
  return NonZeroID(c.Query(name));
}

// Deletes the row of table R with the id; no row is no error.
template <class R>
base::Status DeleteRowByID(int64_t id) {
  R row;
  row.id = id;
  return model::Delete(row);
}

// One error-level line naming the handler, the failed step and the error.
inline void LogRouteFailure(std::string_view handler, std::string_view step, const base::Error& err) {
  base::log::Error("services.{}.{} err: {}", handler, step, err.message());
}

// A list route: checks page and pagesize (1110), then answers the page that
// list(page, page_size) returns, or 1 after logging its failure.
template <class List>
void RenderPage(server::Context& c, internal::ServiceResponse& resp, std::string_view handler, std::string_view step,
                base::Result<List> (*list)(int64_t, int64_t)) {
  auto paging = internal::HandlePagingParams(c.Query("page"), c.Query("pagesize"));
  if (!paging) {
    resp.code = codes::PaggingErr;
    return;
  }
  auto rows = list(paging->page, paging->page_size);
  if (!rows) {
    LogRouteFailure(handler, step, rows.error());
    resp.code = codes::SystemErr;
    return;
  }
  resp.data = *rows;
}

// A route acting on one row by id: 1111 when there is no id (nullopt);
// after op(id) fails, the failure is logged and fail_code answered;
// otherwise success.
template <class Op>
void RenderIDOperation(std::optional<int64_t> id, internal::ServiceResponse& resp, std::string_view handler,
                       std::string_view step, Op op, codes::Code success, codes::Code fail_code = codes::SystemErr) {
  if (!id) {
    resp.code = codes::ParamIDErr;
    return;
  }
  if (base::Status st = op(*id); !st) {
    LogRouteFailure(handler, step, st.error());
    resp.code = fail_code;
    return;
  }
  resp.code = success;
}

// RenderIDOperation on the row named by the query's non-zero "id".
template <class Op>
void RenderRowOperation(server::Context& c, internal::ServiceResponse& resp, std::string_view handler,
                        std::string_view step, Op op, codes::Code success, codes::Code fail_code = codes::SystemErr) {
  RenderIDOperation(NonZeroQueryID(c, "id"), resp, handler, step, op, success, fail_code);
}

}  // namespace services
