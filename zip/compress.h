// The compressors behind the zip writer (internal to the package).
//
// A compressor takes an entry's plain bytes and hands what it produces to an
// output function; Close flushes the last of it. Method 0 passes bytes
// through; method 8 is raw deflate (RFC 1951) at level 5 with a stream taken
// from a process-wide pool, given back when the compressor closes or goes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "pkg/base/result.h"

namespace zip::internal {

using Emit = std::function<base::Status(std::string_view)>;

class Compressor {
 public:
  virtual ~Compressor() = default;
  virtual base::Status Write(std::string_view data) = 0;
  virtual base::Status Close() = 0;
};

// True for the methods NewCompressor knows: 0 (store) and 8 (deflate).
bool KnownMethod(uint16_t method);

// A compressor for method writing to out, or nullptr for an unknown method.
std::unique_ptr<Compressor> NewCompressor(uint16_t method, Emit out);

// Deflate streams resting in the pool (for tests of the pooling).
size_t PooledDeflaters();

}  // namespace zip::internal
