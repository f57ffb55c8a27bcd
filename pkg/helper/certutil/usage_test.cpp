#include "pkg/helper/certutil/usage.h"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

namespace certutil {
namespace {

using EKU = ExtKeyUsage;
using KU = KeyUsage;

TEST(UsageTest, KeyUsageBits) {
  EXPECT_EQ(GetX509KeyUsage(1 | 4), (std::vector<KU>{KU::DigitalSignature, KU::KeyEncipherment}));
  EXPECT_EQ(GetSM2KeyUsage(0x1ff | 0x200), (std::vector<KU>{KU::DigitalSignature, KU::ContentCommitment,
                                                             KU::KeyEncipherment, KU::DataEncipherment,
                                                             KU::KeyAgreement, KU::CertSign, KU::CRLSign,
                                                             KU::EncipherOnly, KU::DecipherOnly}));
  EXPECT_TRUE(GetX509KeyUsage(0).empty());
  EXPECT_EQ(KeyUsages2String(GetX509KeyUsage(1 | 4)), "Digital Signature, Key Encipherment");
  EXPECT_EQ(KeyUsages2String({}), "");
  EXPECT_EQ(String(KU::CRLSign), "CRL Sign");
  EXPECT_EQ(String(static_cast<KU>(3)), "");
}

TEST(UsageTest, OpensslKeyUsageFlags) {
  EXPECT_EQ(KeyUsageBitsFromOpenSSL(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT), 1 | 4);
  EXPECT_EQ(KeyUsageBitsFromOpenSSL(KU_KEY_CERT_SIGN | KU_CRL_SIGN), 32 | 64);
  EXPECT_EQ(KeyUsageBitsFromOpenSSL(KU_NON_REPUDIATION | KU_ENCIPHER_ONLY | KU_DECIPHER_ONLY), 2 | 128 | 256);
  EXPECT_EQ(KeyUsageBitsFromOpenSSL(UINT32_MAX), 0);
}

TEST(UsageTest, ExtKeyUsageConversion) {
  const std::string server = "1.3.6.1.5.5.7.3.1";
  const std::string doc = std::string(OIDDocumentSigning);
  const std::string kernel = "1.3.6.1.4.1.311.61.1.1";
  const std::string other = "1.2.3.4";
  struct Case {
    std::string name;
    CertReader reader;
    std::vector<std::string> oids;
    std::vector<EKU> want;
  };
  const Case cases[] = {
      {"none", CertReader::kX509, {}, {}},
      {"document signing goes last", CertReader::kX509, {doc, server}, {EKU::ServerAuth, EKU::DocumentSigning}},
      {"kernel code signing, X.509", CertReader::kX509, {kernel}, {EKU::MicrosoftKernelCodeSigning}},
      {"kernel code signing, SM2", CertReader::kSM2, {kernel}, {}},
      {"unknown dropped", CertReader::kSM2, {other, server, doc, doc}, {EKU::ServerAuth, EKU::DocumentSigning,
                                                                        EKU::DocumentSigning}},
      {"all of the usual list", CertReader::kX509,
       {"2.5.29.37.0", "1.3.6.1.5.5.7.3.2", "1.3.6.1.5.5.7.3.3", "1.3.6.1.5.5.7.3.4", "1.3.6.1.5.5.7.3.5",
        "1.3.6.1.5.5.7.3.6", "1.3.6.1.5.5.7.3.7", "1.3.6.1.5.5.7.3.8", "1.3.6.1.5.5.7.3.9", "1.3.6.1.4.1.311.10.3.3",
        "2.16.840.1.113730.4.1", "1.3.6.1.4.1.311.2.1.22"},
       {EKU::Any, EKU::ClientAuth, EKU::CodeSigning, EKU::EmailProtection, EKU::IPSECEndSystem, EKU::IPSECTunnel,
        EKU::IPSECUser, EKU::TimeStamping, EKU::OCSPSigning, EKU::MicrosoftServerGatedCrypto,
        EKU::NetscapeServerGatedCrypto, EKU::MicrosoftCommercialCodeSigning}},
  };
  for (const auto& c : cases) {
    auto split = SplitExtKeyUsage(c.reader, c.oids);
    auto got = c.reader == CertReader::kX509 ? GetX509ExtKeyUsage(split.recognised, split.unknown)
                                             : GetSM2ExtKeyUsage(split.recognised, split.unknown);
    EXPECT_EQ(got, c.want) << c.name;
  }
  // A "recognised" identifier outside the SM2 reader's set is not taken.
  EXPECT_TRUE(GetSM2ExtKeyUsage({kernel}, {}).empty());
}

TEST(UsageTest, ExtKeyUsageNames) {
  EXPECT_EQ(ExtKeyUsage2String({EKU::ServerAuth, static_cast<EKU>(99)}), "Server Auth, ");
  EXPECT_EQ(ExtKeyUsage2String({EKU::DocumentSigning, EKU::MicrosoftKernelCodeSigning}),
            "Document Signing, Microsoft Kernel Code Signing");
  EXPECT_EQ(String(EKU::IPSECEndSystem), "IPSEC End System");
}

TEST(UsageTest, CertUsageType) {
  struct Case {
    std::vector<EKU> usages;
    int want;
  };
  for (const Case& c : {Case{{}, 1}, Case{{EKU::Any, EKU::DocumentSigning}, 30}, Case{{EKU::DocumentSigning}, 33},
                        Case{{EKU::ServerAuth, EKU::ClientAuth}, 7}, Case{{EKU::EmailProtection, EKU::CodeSigning}, 25},
                        Case{{EKU::TimeStamping, EKU::OCSPSigning}, 1}}) {
    EXPECT_EQ(GetCertUsageType(c.usages).Int(), c.want);
  }
  CertUsageType any = GetCertUsageType({EKU::Any});
  EXPECT_TRUE(any.ForServer() && any.ForClient() && any.ForMail() && any.ForCodeSign());
  EXPECT_FALSE(any.ForDocSign());
  CertUsageType doc = GetCertUsageType({EKU::DocumentSigning});
  EXPECT_TRUE(doc.ForDocSign());
  EXPECT_FALSE(doc.ForServer());
  nlohmann::ordered_json j = {{"usage", doc}, {"list", std::vector<EKU>{EKU::ServerAuth}}};
  EXPECT_EQ(j.dump(), R"({"usage":33,"list":[1]})");
}

}  // namespace
}  // namespace certutil
