// Splitting a PEM text that mixes certificates, chain certificates and
// private keys in any order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/helper/certutil/cert.h"
#include "pkg/helper/certutil/key.h"

namespace certutil {

// The sorted blocks of a PEM text. Holds private keys: never written to JSON
// or logs. Every PEM text kept here is the block written out again in the
// canonical layout of pem.h, not a slice of the input.
struct MutiPEMParseResult {
  struct CertPart {
    int Len = 0;                       // certificate blocks met
    std::vector<Certificate> Success;  // read, in text order
    std::vector<std::string> Failed;   // unreadable, as PEM text
  };
  struct KeyPart {
    int Len = 0;                         // key blocks met
    std::vector<PrivateKey> Success;     // read, in text order
    std::vector<std::string> Failed;     // no key reader accepted them
    std::vector<std::string> Encrypted;  // "DEK-Info" or "ENCRYPTED PRIVATE KEY"
  };
  CertPart Certs;
  KeyPart Keys;
  std::vector<std::string> Unknown;  // every other block
};

// Splits text into its PEM blocks (text outside blocks ignored) and sorts
// them by type: "CERTIFICATE" blocks are read with ParseCertificate; "PRIVATE
// KEY", "EC PRIVATE KEY" and "RSA PRIVATE KEY" blocks are read with
// ParsePrivateKey and ParsePrivateKeyi unless encrypted (no password is
// tried); "ENCRYPTED PRIVATE KEY" blocks are set aside as encrypted; all
// other types go to Unknown. Never fails.
//
// A certificate block that does not read writes "PEM Decode Failed: <error>"
// and its PEM text to standard output; a key block that no reader accepts
// writes the line "Key Decode Failed: " (never the key). A key that reads but
// is of a kind outside RSA, ECDSA, SM2 and ML-DSA (Ed25519) is logged and
// dropped: it counts in Keys.Len only.
MutiPEMParseResult ParseMutiCertPEM(std::string_view text);

}  // namespace certutil
