// The two commands of the ML-DSA key tool. Each returns the one output line
// (a compact JSON object and "\n") or the error whose text goes on the error
// line.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace lattisign {

inline constexpr std::string_view kDefaultAlgorithm = "ML-DSA-44";

// Makes a key pair of the named parameter set (any letter case) from a fresh
// random seed: {"private_key": PEM, "pub_sha1": hex, "public_key": PEM}.
base::Result<std::string> CommandGenKey(std::string_view algo);

// Signs the bytes that data spells in hexadecimal with the PEM private key:
// {"signature": hex}. algo is accepted and not used: the key names its set.
base::Result<std::string> CommandSign(std::string_view key, std::string_view algo,
                                      std::string_view data);

}  // namespace lattisign
