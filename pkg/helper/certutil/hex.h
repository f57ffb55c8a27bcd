// Lower-case hexadecimal text of bytes and back.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace certutil {

// Two lower-case digits per byte.
std::string HexEncode(std::string_view data);

// Digits in either case, two per byte; fails with "odd length" or "invalid
// hexadecimal".
base::Result<std::string> HexDecode(std::string_view hex);

}  // namespace certutil
