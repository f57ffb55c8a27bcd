// Reading the algorithm and strength fields of the key-creation forms (keys
// and SSH keys).
#pragma once

#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "codes/codes.h"
#include "internal/server/binding.h"
#include "pkg/helper/certutil/algo.h"

namespace services {

// The algorithm code and size of a key-creation form: empty texts mean the
// defaults (0). An unknown algorithm name answers 1116, a strength that is no
// integer 1117; a size beyond int becomes -1, which no table allows.
inline std::expected<std::pair<int, int>, codes::Code> KeyAlgoAndSize(std::string_view algorithm,
                                                                       std::string_view strength) {
  int algo = 0;
  if (!algorithm.empty()) {
    auto it = certutil::PublicKeyAlgoStr.find(std::string(algorithm));
    if (it == certutil::PublicKeyAlgoStr.end()) return std::unexpected(codes::UnsupportPubAlgo);
    algo = it->second;
  }
  int size = 0;
  if (!strength.empty()) {
    auto parsed = server::ParseInt(strength);
    if (!parsed) return std::unexpected(codes::UnsupportKeyStrength);
    size = *parsed >= std::numeric_limits<int>::min() && *parsed <= std::numeric_limits<int>::max()
               ? static_cast<int>(*parsed)
               : -1;
  }
  return std::pair{algo, size};
}

}  // namespace services
