// Key usages, extended key usages and the certificate usage bit set.
//
// KeyUsage values are the X.509 key-usage bits (bit n as the value 2^n).
// ExtKeyUsage is the server's own numbering of extended key usages, which puts
// Document Signing at 5. Both are written to JSON as plain numbers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/helper/certutil/algo.h"

namespace certutil {

inline constexpr std::string_view OIDDocumentSigning = "1.3.6.1.4.1.311.10.3.12";
inline constexpr std::string_view OIDEmailAddress = "1.2.840.113549.1.9.1";
inline constexpr std::string_view OIDOCSPMustStaple = "1.3.6.1.5.5.7.1.24";

enum class KeyUsage : int {
  DigitalSignature = 1,
  ContentCommitment = 2,
  KeyEncipherment = 4,
  DataEncipherment = 8,
  KeyAgreement = 16,
  CertSign = 32,
  CRLSign = 64,
  EncipherOnly = 128,
  DecipherOnly = 256,
};

enum class ExtKeyUsage : int {
  Any = 0,
  ServerAuth = 1,
  ClientAuth = 2,
  CodeSigning = 3,
  EmailProtection = 4,
  DocumentSigning = 5,
  IPSECEndSystem = 6,
  IPSECTunnel = 7,
  IPSECUser = 8,
  TimeStamping = 9,
  OCSPSigning = 10,
  MicrosoftServerGatedCrypto = 11,
  NetscapeServerGatedCrypto = 12,
  MicrosoftCommercialCodeSigning = 13,
  MicrosoftKernelCodeSigning = 14,
};

// Display names ("Digital Signature", "Server Auth", ...); the empty text for
// a value outside the tables.
std::string_view String(KeyUsage usage);
std::string_view String(ExtKeyUsage usage);

// The names of the list in list order joined with ", "; a value outside the
// table contributes an empty name at its place.
std::string KeyUsages2String(const std::vector<KeyUsage>& usages);
std::string ExtKeyUsage2String(const std::vector<ExtKeyUsage>& usages);

// A key-usage bit field as the readers give it (bit 0 = digital signature ...
// bit 8 = decipher only) to the list of set usages in ascending order. Bits
// above 8 are ignored. The two readers' fields have the same layout.
std::vector<KeyUsage> GetX509KeyUsage(int bits);
std::vector<KeyUsage> GetSM2KeyUsage(int bits);

// OpenSSL's key-usage flags (X509_get_key_usage: KU_DIGITAL_SIGNATURE is
// 0x80, KU_DECIPHER_ONLY 0x8000) in the readers' layout above. UINT32_MAX
// (no extension) gives 0.
int KeyUsageBitsFromOpenSSL(uint32_t flags);

// A certificate's extended-key-usage identifiers (dotted text, certificate
// order) split into those the reader recognises and the others. The X.509
// reader recognises the identifiers of values 0-4 and 6-14, the SM2 reader
// those of 0-4 and 6-12.
struct ExtKeyUsageOIDs {
  std::vector<std::string> recognised;
  std::vector<std::string> unknown;
};
ExtKeyUsageOIDs SplitExtKeyUsage(CertReader reader, const std::vector<std::string>& oids);

// The recognised usages in certificate order, then one Document Signing per
// unknown identifier equal to OIDDocumentSigning; other unknown identifiers
// are dropped. A "recognised" identifier the reader does not recognise is
// dropped too.
std::vector<ExtKeyUsage> GetX509ExtKeyUsage(const std::vector<std::string>& recognised,
                                            const std::vector<std::string>& unknown);
std::vector<ExtKeyUsage> GetSM2ExtKeyUsage(const std::vector<std::string>& recognised,
                                           const std::vector<std::string>& unknown);

// What a certificate may be used for, as a bit set: bit 0 is set in every
// result except the one for Any; bits 1-5 are server, client, e-mail, code
// signing and document signing.
class CertUsageType {
 public:
  constexpr CertUsageType() = default;
  constexpr explicit CertUsageType(uint8_t bits) : bits_(bits) {}

  bool ForServer() const { return bits_ & 2; }
  bool ForClient() const { return bits_ & 4; }
  bool ForMail() const { return bits_ & 8; }
  bool ForCodeSign() const { return bits_ & 16; }
  bool ForDocSign() const { return bits_ & 32; }
  int Int() const { return bits_; }

  friend bool operator==(const CertUsageType&, const CertUsageType&) = default;

 private:
  uint8_t bits_ = 0;
};

// 30 (server, client, e-mail, code signing) when the list holds Any;
// otherwise 1 plus the bits of the usages the list holds.
CertUsageType GetCertUsageType(const std::vector<ExtKeyUsage>& usages);

void to_json(nlohmann::ordered_json& j, const CertUsageType& usage);
void to_json(nlohmann::json& j, const CertUsageType& usage);

}  // namespace certutil
