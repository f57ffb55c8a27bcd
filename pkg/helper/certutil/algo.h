// Algorithm, key-size and hash vocabularies shared by the whole server.
//
// Algorithms and hashes are small integer codes. The SHA hash codes share no
// bit with the RSA and ECDSA codes, so hash | algorithm names one signature
// algorithm (257 = SHA-256 with RSA, 259 = SHA-256 with ECDSA, ...).
//
// The three lookup tables are built during static initialisation and never
// change; they are read from any thread without a lock.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace certutil {

// Which certificate reader's rules apply. The X.509 reader is the strict
// one of RFC 5280 (NIST curves, Ed25519, X25519; no SM2); the SM2 reader
// also takes SM2 keys and signatures and names every elliptic-curve key "SM2".
enum class CertReader { kX509, kSM2 };

// Algorithm codes.
inline constexpr int AlgoRSA = 1;
inline constexpr int AlgoDSA = 2;
inline constexpr int AlgoECDSA = 3;
inline constexpr int AlgoSM2 = 4;
inline constexpr int AlgoMLDSA = 5;

// Hash codes.
inline constexpr int HashSM3 = 3;
inline constexpr int HashSHA1 = 128;
inline constexpr int HashSHA256 = 256;
inline constexpr int HashSHA384 = 384;
inline constexpr int HashSHA512 = 512;

// Algorithm name to code, matched exactly ("ECC" and "ECDSA" both give 3,
// "ecdsa" nothing).
extern const std::map<std::string, int, std::less<>> PublicKeyAlgoStr;

// Algorithm code to the allowed key sizes, in order. RSA: modulus bits;
// ECDSA and SM2: curve bits; ML-DSA: the parameter set number (44, 65, 87).
// DSA has no entry: no DSA size is allowed.
extern const std::map<int, std::vector<int>> PublicKeyLens;

// Hash name to code, matched exactly.
extern const std::map<std::string, int, std::less<>> HashAlgoStr;

// The canonical name of an algorithm code ("RSA", "DSA", "ECDSA", "SM2",
// "ML-DSA"); the empty text for any other code.
std::string_view AlgoName(int code);

}  // namespace certutil
