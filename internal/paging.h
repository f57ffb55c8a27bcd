// The paging parameters of list requests.
#pragma once

#include <httplib.h>

#include <cstdint>

#include "pkg/base/result.h"

namespace internal {

// The one error of HandlePagingParams; list routes answer it with code 1110.
inline const base::Error ErrPagingParams = base::Error::Sentinel("paging err");

struct PagingParams {
  int64_t page = 0;       // from 1
  int64_t page_size = 0;  // from 1
};

// Reads the query parameters "page" and "pagesize" of the request URL. Each
// must be a signed 64-bit decimal integer (an optional "+" or "-", then
// digits only: "+2" and "007" pass; "", " 1", "1.5" and "1e3" do not)
// greater than 0. A parameter given twice counts with its first value.
// Besides, the offset of the page, page_size * (page - 1), must fit in 64
// bits, so list queries can compute it without overflow. Any failure
// returns ErrPagingParams.
base::Result<PagingParams> HandlePagingParams(const httplib::Request& req);

}  // namespace internal
