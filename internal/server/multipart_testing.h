// Test access to the engine's multipart parser: a body fed in pieces of a
// chosen size, as the bytes of a slow client arrive, and the work the parser
// did on the way.
#pragma once

#include <cstddef>
#include <string_view>

#include "internal/server/context.h"
#include "pkg/base/result.h"

namespace server::testing {

struct MultipartRun {
  base::Result<MultipartForm> form;
  std::size_t examined = 0;  // bytes the parser's searches looked at
};

// Parses body (a multipart/form-data body with the given boundary) fed in
// pieces of piece bytes each.
MultipartRun ParseMultipart(std::string_view boundary, std::string_view body, std::size_t piece,
                            std::size_t max_memory = kMultipartMemory);

}  // namespace server::testing
