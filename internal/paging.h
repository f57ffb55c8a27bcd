// The paging parameters of list requests.
#pragma once

#include <cstdint>
#include <string_view>

#include "pkg/base/result.h"

namespace internal {

// The one error of HandlePagingParams; list routes answer it with code 1110.
inline const base::Error ErrPagingParams = base::Error::Sentinel("paging err");

struct PagingParams {
  int64_t page = 0;       // from 1
  int64_t page_size = 0;  // from 1
};

// Checks the values of the URL query parameters "page" and "pagesize" (the
// empty text for a missing one), as a list handler reads them:
//
//   auto paging = internal::HandlePagingParams(c.Query("page"), c.Query("pagesize"));
//   if (!paging) { resp.code = codes::PaggingErr; return; }
//
// Each must be a signed 64-bit decimal integer (an optional "+" or "-", then
// digits only: "+2" and "007" pass; "", " 1", "1.5" and "1e3" do not)
// greater than 0. Besides, the offset of the page, page_size * (page - 1),
// must fit in 64 bits, so list queries can compute it without overflow.
// Any failure returns ErrPagingParams.
base::Result<PagingParams> HandlePagingParams(std::string_view page, std::string_view page_size);

}  // namespace internal
