#include "pkg/helper/certutil/usage.h"

#include <algorithm>
#include <array>

namespace certutil {
namespace {

struct ExtKeyUsageInfo {
  ExtKeyUsage value;
  std::string_view name;
  std::string_view oid;
};

constexpr std::array<ExtKeyUsageInfo, 15> kExtKeyUsages = {{
    {ExtKeyUsage::Any, "Any", "2.5.29.37.0"},
    {ExtKeyUsage::ServerAuth, "Server Auth", "1.3.6.1.5.5.7.3.1"},
    {ExtKeyUsage::ClientAuth, "Client Auth", "1.3.6.1.5.5.7.3.2"},
    {ExtKeyUsage::CodeSigning, "Code Signing", "1.3.6.1.5.5.7.3.3"},
    {ExtKeyUsage::EmailProtection, "Email Protection", "1.3.6.1.5.5.7.3.4"},
    {ExtKeyUsage::DocumentSigning, "Document Signing", OIDDocumentSigning},
    {ExtKeyUsage::IPSECEndSystem, "IPSEC End System", "1.3.6.1.5.5.7.3.5"},
    {ExtKeyUsage::IPSECTunnel, "IPSEC Tunnel", "1.3.6.1.5.5.7.3.6"},
    {ExtKeyUsage::IPSECUser, "IPSEC User", "1.3.6.1.5.5.7.3.7"},
    {ExtKeyUsage::TimeStamping, "Time Stamping", "1.3.6.1.5.5.7.3.8"},
    {ExtKeyUsage::OCSPSigning, "OCSP Signing", "1.3.6.1.5.5.7.3.9"},
    {ExtKeyUsage::MicrosoftServerGatedCrypto, "Microsoft Server Gated Crypto", "1.3.6.1.4.1.311.10.3.3"},
    {ExtKeyUsage::NetscapeServerGatedCrypto, "Netscape Server Gated Crypto", "2.16.840.1.113730.4.1"},
    {ExtKeyUsage::MicrosoftCommercialCodeSigning, "Microsoft Commercial Code Signing", "1.3.6.1.4.1.311.2.1.22"},
    {ExtKeyUsage::MicrosoftKernelCodeSigning, "Microsoft Kernel Code Signing", "1.3.6.1.4.1.311.61.1.1"},
}};

constexpr std::array<std::string_view, 9> kKeyUsageNames = {
    "Digital Signature", "Content Commitment", "Key Encipherment", "Data Encipherment", "Key Agreement",
    "Cert Sign",         "CRL Sign",           "Encipher Only",    "Decipher Only",
};

// Whether the reader recognises the usage (Document Signing is recognised by
// neither; the SM2 reader also lacks the two Microsoft code-signing usages).
bool Recognises(CertReader reader, ExtKeyUsage usage) {
  if (usage == ExtKeyUsage::DocumentSigning) return false;
  if (reader == CertReader::kSM2) return static_cast<int>(usage) <= 12;
  return true;
}

const ExtKeyUsageInfo* FindByOID(std::string_view oid) {
  for (const auto& info : kExtKeyUsages) {
    if (info.oid == oid) return &info;
  }
  return nullptr;
}

std::vector<KeyUsage> KeyUsagesFromBits(int bits) {
  std::vector<KeyUsage> out;
  for (int i = 0; i < 9; ++i) {
    if (bits & (1 << i)) out.push_back(static_cast<KeyUsage>(1 << i));
  }
  return out;
}

std::vector<ExtKeyUsage> ExtKeyUsages(CertReader reader, const std::vector<std::string>& recognised,
                                      const std::vector<std::string>& unknown) {
  std::vector<ExtKeyUsage> out;
  for (const auto& oid : recognised) {
    const ExtKeyUsageInfo* info = FindByOID(oid);
    if (info != nullptr && Recognises(reader, info->value)) out.push_back(info->value);
  }
  for (const auto& oid : unknown) {
    if (oid == OIDDocumentSigning) out.push_back(ExtKeyUsage::DocumentSigning);
  }
  return out;
}

template <typename T>
std::string JoinNames(const std::vector<T>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += String(values[i]);
  }
  return out;
}

}  // namespace

std::string_view String(KeyUsage usage) {
  int v = static_cast<int>(usage);
  for (size_t i = 0; i < kKeyUsageNames.size(); ++i) {
    if (v == (1 << i)) return kKeyUsageNames[i];
  }
  return "";
}

std::string_view String(ExtKeyUsage usage) {
  for (const auto& info : kExtKeyUsages) {
    if (info.value == usage) return info.name;
  }
  return "";
}

std::string KeyUsages2String(const std::vector<KeyUsage>& usages) { return JoinNames(usages); }
std::string ExtKeyUsage2String(const std::vector<ExtKeyUsage>& usages) { return JoinNames(usages); }

std::vector<KeyUsage> GetX509KeyUsage(int bits) { return KeyUsagesFromBits(bits); }
std::vector<KeyUsage> GetSM2KeyUsage(int bits) { return KeyUsagesFromBits(bits); }

int KeyUsageBitsFromOpenSSL(uint32_t flags) {
  if (flags == UINT32_MAX) return 0;
  int bits = 0;
  // The first octet of the bit string sits in the low byte, first bit high;
  // the second octet (decipher only) in the next byte.
  for (int i = 0; i < 8; ++i) {
    if (flags & (0x80u >> i)) bits |= 1 << i;
  }
  if (flags & 0x8000u) bits |= 1 << 8;
  return bits;
}

ExtKeyUsageOIDs SplitExtKeyUsage(CertReader reader, const std::vector<std::string>& oids) {
  ExtKeyUsageOIDs out;
  for (const auto& oid : oids) {
    const ExtKeyUsageInfo* info = FindByOID(oid);
    if (info != nullptr && Recognises(reader, info->value)) {
      out.recognised.push_back(oid);
    } else {
      out.unknown.push_back(oid);
    }
  }
  return out;
}

std::vector<ExtKeyUsage> GetX509ExtKeyUsage(const std::vector<std::string>& recognised,
                                            const std::vector<std::string>& unknown) {
  return ExtKeyUsages(CertReader::kX509, recognised, unknown);
}

std::vector<ExtKeyUsage> GetSM2ExtKeyUsage(const std::vector<std::string>& recognised,
                                           const std::vector<std::string>& unknown) {
  return ExtKeyUsages(CertReader::kSM2, recognised, unknown);
}

CertUsageType GetCertUsageType(const std::vector<ExtKeyUsage>& usages) {
  auto has = [&](ExtKeyUsage u) { return std::find(usages.begin(), usages.end(), u) != usages.end(); };
  if (has(ExtKeyUsage::Any)) return CertUsageType(30);
  uint8_t bits = 1;
  if (has(ExtKeyUsage::ServerAuth)) bits |= 2;
  if (has(ExtKeyUsage::ClientAuth)) bits |= 4;
  if (has(ExtKeyUsage::EmailProtection)) bits |= 8;
  if (has(ExtKeyUsage::CodeSigning)) bits |= 16;
  if (has(ExtKeyUsage::DocumentSigning)) bits |= 32;
  return CertUsageType(bits);
}

void to_json(nlohmann::ordered_json& j, const CertUsageType& usage) { j = usage.Int(); }
void to_json(nlohmann::json& j, const CertUsageType& usage) { j = usage.Int(); }

}  // namespace certutil
