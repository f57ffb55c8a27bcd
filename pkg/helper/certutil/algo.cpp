/*
 * Defines the name-to-code and code-to-key-size tables declared in the header and maps algorithm
 * codes back to their canonical names; each table is a constant built once during static
 * initialisation.
 */
#include "pkg/helper/certutil/algo.h"

namespace certutil {

// std::less<> makes lookups transparent, so a string_view key is looked up without a temporary
// std::string.
const std::map<std::string, int, std::less<>> PublicKeyAlgoStr = {
    {"RSA", AlgoRSA}, {"DSA", AlgoDSA}, {"ECDSA", AlgoECDSA}, {"ECC", AlgoECDSA}, {"SM2", AlgoSM2}, {"ML-DSA", AlgoMLDSA},
};

const std::map<int, std::vector<int>> PublicKeyLens = {
    {AlgoRSA, {1024, 2048, 3072, 4096, 8192}},
    {AlgoECDSA, {224, 256, 384, 521}},
    {AlgoSM2, {256}},
    {AlgoMLDSA, {44, 65, 87}},
};

const std::map<std::string, int, std::less<>> HashAlgoStr = {
    {"SHA1", HashSHA1}, {"SHA256", HashSHA256}, {"SHA384", HashSHA384}, {"SHA512", HashSHA512}, {"SM3", HashSM3},
};

// "ECC" is only an alias in PublicKeyAlgoStr, so its code 3 comes back here as "ECDSA".
std::string_view AlgoName(int code) {
  switch (code) {
    case AlgoRSA: return "RSA";
    case AlgoDSA: return "DSA";
    case AlgoECDSA: return "ECDSA";
    case AlgoSM2: return "SM2";
    case AlgoMLDSA: return "ML-DSA";
    default: return "";
  }
}

}  // namespace certutil
