// ML-DSA, the module-lattice signature scheme, in its three parameter sets.
//
// Keys are made from a 32-byte seed; the private key is the expanded
// encoding (rho, K, tr, s1, s2, t0). Signing is the pure scheme with an empty
// context string, in the deterministic variant (the per-signature random
// input is all zero), so one key and one message always give one signature.
//
//   std::string pk, sk;
//   mldsa::GenerateKey(mldsa::kMLDSA65, seed, &pk, &sk);
//   std::string sig = mldsa::Sign(mldsa::kMLDSA65, sk, msg);
//   bool ok = mldsa::Verify(mldsa::kMLDSA65, pk, msg, sig);
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lattisign::mldsa {

enum ParamSet { kMLDSA44, kMLDSA65, kMLDSA87 };

inline constexpr size_t kSeedBytes = 32;

// Encoded sizes of one parameter set.
struct Sizes {
  size_t public_key;
  size_t private_key;
  size_t signature;
};
Sizes SizesOf(ParamSet p);

// Derives the key pair of seed (kSeedBytes long) into *public_key and
// *private_key.
void GenerateKey(ParamSet p, std::string_view seed, std::string* public_key,
                 std::string* private_key);

// Signs msg with an expanded private key of SizesOf(p).private_key bytes made
// by GenerateKey. The result has SizesOf(p).signature bytes.
std::string Sign(ParamSet p, std::string_view private_key, std::string_view msg);

// True when sig is a valid signature of msg under public_key. Keys and
// signatures of the wrong length are simply invalid.
bool Verify(ParamSet p, std::string_view public_key, std::string_view msg, std::string_view sig);

}  // namespace lattisign::mldsa
