// Key encodings of the ML-DSA key tool: algorithm names and identifiers,
// SubjectPublicKeyInfo, PKCS#8 PrivateKeyInfo and PEM.
//
// Private keys are written in the seed form (the 32-byte seed under the
// context tag [0]) and read in the seed form or in the form that holds both
// the seed and the expanded key; a key holding only the expanded key cannot
// be read, since nothing recovers the seed from it.
#pragma once

#include <string>
#include <string_view>

#include "cmd/lattisign/mldsa.h"
#include "pkg/base/result.h"

namespace lattisign {

struct Algorithm {
  mldsa::ParamSet set;
  std::string_view name;  // canonical spelling, e.g. "ML-DSA-65"
  std::string_view oid;   // DER content octets of the object identifier
};

// The algorithm whose name equals name without regard to letter case, or
// nullptr.
const Algorithm* FindAlgorithm(std::string_view name);
const Algorithm& AlgorithmOf(mldsa::ParamSet set);

// DER SubjectPublicKeyInfo of an encoded ML-DSA public key.
std::string MarshalPublicKey(mldsa::ParamSet set, std::string_view public_key);
// DER PKCS#8 PrivateKeyInfo holding seed in the seed form.
std::string MarshalPrivateKey(mldsa::ParamSet set, std::string_view seed);

// PEM text of one block: 64-character base64 lines, each line ended by "\n".
std::string EncodePem(std::string_view type, std::string_view der);

// A private key read back, with the key pair its seed derives.
struct PrivateKey {
  PrivateKey() = default;
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;
  PrivateKey(PrivateKey&&) = default;
  PrivateKey& operator=(PrivateKey&&) = default;
  ~PrivateKey();  // wipes the secrets

  mldsa::ParamSet set = mldsa::kMLDSA44;
  std::string seed;
  std::string public_key;
  std::string expanded;  // the expanded private key the seed derives
};

// Reads a DER PKCS#8 PrivateKeyInfo. Errors: "trailing data",
// "unsupported public key algorithm", "truncated seed", "incorrect seed
// size", "require seed in private key", "mismatching seed and expanded
// private key", or a text beginning "asn1: " for malformed DER.
base::Result<PrivateKey> ParsePrivateKey(std::string_view der);

// Reads text that holds exactly one PEM block (text before it is skipped,
// nothing may follow its END line) whose type ends with "PRIVATE KEY", and
// parses its body as above. Errors beyond ParsePrivateKey's: "empty private
// key", "trailing" (no complete PEM block, or text after it) and "pem block
// type is not private key".
base::Result<PrivateKey> ParsePrivateKeyPem(std::string_view text);

}  // namespace lattisign
