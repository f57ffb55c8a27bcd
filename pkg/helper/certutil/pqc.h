// ML-DSA keys through the post-quantum key tool.
//
// The server has no ML-DSA code of its own: key pairs and signatures come
// from the tool `lattisign`, run as a child process once per operation. The
// tool is looked up at every call, first in the current working directory,
// then in the folder TL_RESOURCE_PATH names at that moment. It runs without a
// shell and without a time limit; both of its output streams are collected in
// memory. A run fails when the tool cannot start, when it ends with a
// non-zero status (the error is the status alone), or when it writes anything
// to standard error (the error is that text); otherwise its standard output
// is read as one JSON object.
//
// The private key reaches the tool on its standard input (`sign --key -`),
// never on its command line, where other local users could read it.
//
// Everything here works on its arguments only and may run on any thread;
// concurrent calls run separate processes.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace certutil {

// The ML-DSA parameter sets the server offers, in this order.
inline constexpr std::array<std::string_view, 3> supportedAlgos = {"ML-DSA-44", "ML-DSA-65",
                                                                   "ML-DSA-87"};

// Object identifiers of the parameter sets, in dotted form.
inline constexpr std::string_view oidMLDSA44 = "2.16.840.1.101.3.4.3.17";
inline constexpr std::string_view oidMLDSA65 = "2.16.840.1.101.3.4.3.18";
inline constexpr std::string_view oidMLDSA87 = "2.16.840.1.101.3.4.3.19";

// An ML-DSA public key: a DER SubjectPublicKeyInfo exactly as the tool wrote
// it (possibly empty).
struct PQCPublicKey {
  std::string der;

  // Same length and same content; two empty keys are equal.
  bool Equal(const PQCPublicKey& other) const { return der == other.der; }
};

// An ML-DSA key pair held by the tool's encodings. The server never looks
// inside the bytes.
struct PQCPrivateKey {
  // PKCS#8 DER exactly as the tool wrote it (the 32-byte seed form).
  std::string PrivateKey;
  // Empty when the key was decoded from storage.
  PQCPublicKey PublicKey;
  // "ML-DSA-44", "ML-DSA-65" or "ML-DSA-87".
  std::string Algo;

  // Signs message with the tool (pure ML-DSA, empty context) and returns the
  // signature bytes. The key goes to the tool as a "PRIVATE KEY" PEM block on
  // its standard input; the message as lower-case hexadecimal in --data.
  base::Result<std::string> Sign(std::string_view message) const;

  PQCPublicKey Public() const { return PublicKey; }

  // The dotted object identifier of Algo; empty for any other name (the
  // comparison is exact, so "ml-dsa-65" has none).
  std::string OID() const;

  // 44, 65 or 87 by Algo; 0 for any other name.
  int KeyStrength() const;
};

// The tool's file name on the system the server is built for ("lattisign"
// on Linux).
std::string_view CliFileName();

// The path of the tool: the working directory's entry of that name when
// anything exists there (a folder too), else the entry in the folder that
// TL_RESOURCE_PATH names now (when set and not empty). Otherwise fails with
// "lattisign binary (NAME) not found. Tried paths: [P1 P2]".
base::Result<std::string> getCliPath();

// Runs `gen-key --algo FAMILY-LEVEL` ("ML-DSA" and 65 give ML-DSA-65) and
// returns the new key pair. A name not in supportedAlgos fails with
// "unsupported algorithm: NAME" without starting the tool. Of the reply only
// "private_key" and "public_key" are read (key names in any letter case);
// the first PEM block of each is taken whatever its type; a value without
// one fails with "failed to decode private key" / "failed to decode public
// key".
base::Result<PQCPrivateKey> GeneratePQCKey(std::string_view family, int level);

// What an ML-DSA SubjectPublicKeyInfo tells a CSR reader: "ML-DSA", the level
// and the parameter-set name as signature algorithm. All empty and 0 for any
// other public-key algorithm.
struct PQCSPKIInfo {
  std::string PubAlgo;
  int PubLen = 0;
  std::string SignAlgo;
};

// Reads spki as SEQUENCE { AlgorithmIdentifier, BIT STRING } and recognises
// the ML-DSA identifiers. Fails only when spki does not decode.
base::Result<PQCSPKIInfo> parsePQCSPKI(std::string_view spki);

}  // namespace certutil
