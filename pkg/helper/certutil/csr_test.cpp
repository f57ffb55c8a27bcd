/*
 * Tests the request builders CreateX509, CreateSM2 and CreatePQC, along with CreatePrivateKey and
 * buildCSRAttributes. Each built request is checked by an outside verifier (openssl, or Python's
 * cryptography package for ML-DSA) and read back with ParseCertificateRequest. Keys come from one
 * cache that lives for the whole process. The builders must fill X509Template only when CreateX509
 * succeeds, and each test checks this. Shell commands run in throwaway directories whose files
 * name the request, key or digest being checked.
 */
#include "pkg/helper/certutil/csr.h"

#include <gtest/gtest.h>
#include <openssl/rsa.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>

#include "codes/codes.h"
#include "pkg/helper/certutil/csr_parse.h"
#include "pkg/helper/certutil/der.h"
#include "pkg/helper/certutil/pem.h"
#include "pkg/helper/certutil/test_util.h"

namespace certutil {
namespace {

using testing::TempDir;

// Runs a shell command in dir (testing::Run; gtest's Test::Run hides the name).
std::string Sh(const TempDir& dir, const std::string& command) { return testing::Run(dir, command); }
using testing::WriteFile;

// SM2 verification depends on the signer's distinguishing ID, so openssl req must be given the
// same ID the builder signs with, or verify fails.
constexpr char kSM2Opt[] = "-vfyopt distid:1234567812345678";

// Wraps the DER in a PEM block labelled CERTIFICATE REQUEST with no headers. Returns the file name
// so callers can put it into a command line.
std::string WriteRequest(const TempDir& dir, const std::string& der, const std::string& name = "req.pem") {
  WriteFile(dir.path() / name, pem::EncodeToMemory({"CERTIFICATE REQUEST", {}, der}));
  return name;
}

// openssl's own check of the request's self-signature.
void ExpectOpensslVerifies(const std::string& der, bool sm2 = false) {
  TempDir dir;
  std::string file = WriteRequest(dir, der);
  std::string out = Sh(dir, "openssl req -in " + file + " -noout -verify " + (sm2 ? kSM2Opt : "") + " 2>&1");
  EXPECT_NE(out.find("verify OK"), std::string::npos) << out;
}

// Generating keys is slow, so one key per (algo, size) is kept in a function-local map for the
// whole process and shared across tests. std::map references stay valid while other entries are
// added. When generation fails, the entry stays empty, the empty key is returned, and the next
// call tries again.
const KeyObject& Key(int algo, int size) {
  static std::map<std::pair<int, int>, KeyObject> keys;
  auto& k = keys[{algo, size}];
  if (k.empty()) {
    auto made = CreatePrivateKey(algo, size);
    EXPECT_TRUE(made) << made.error().message();
    if (made) k = *made;
  }
  return k;
}

CsrRequest Request(int algo, int size, int hash) {
  CsrRequest r;
  r.CommonName = "www.example.com";
  r.Organization = "Example Org";
  r.Country = "CN";
  r.SANs = {"example.com"};
  r.KeyAlgo = algo;
  r.KeyStrength = size;
  r.SignHash = hash;
  return r;
}

// Rows with hash 0 or SM3 show the key's own default. RSA falls to SHA-256, and ECDSA picks by
// curve: 224 and 256 give SHA-256, 384 gives SHA-384, 521 gives SHA-512.
TEST(CreateX509Test, EverySignatureVerifiesWithOpenssl) {
  struct Case {
    int algo, size, hash;
    std::string algo_name, hash_name;
  } cases[] = {
      {AlgoRSA, 2048, HashSHA1, "RSA", "SHA1"},
      {AlgoRSA, 2048, HashSHA256, "RSA", "SHA256"},
      {AlgoRSA, 2048, HashSHA384, "RSA", "SHA384"},
      {AlgoRSA, 2048, HashSHA512, "RSA", "SHA512"},
      {AlgoRSA, 2048, HashSM3, "RSA", "SHA256"},  // nothing requested: the key's default
      {AlgoRSA, 2048, 0, "RSA", "SHA256"},
      {AlgoECDSA, 256, HashSHA1, "ECDSA", "SHA1"},
      {AlgoECDSA, 256, HashSHA256, "ECDSA", "SHA256"},
      {AlgoECDSA, 256, HashSHA384, "ECDSA", "SHA384"},
      {AlgoECDSA, 256, HashSHA512, "ECDSA", "SHA512"},
      {AlgoECDSA, 224, 0, "ECDSA", "SHA256"},
      {AlgoECDSA, 256, HashSM3, "ECDSA", "SHA256"},
      {AlgoECDSA, 384, 0, "ECDSA", "SHA384"},
      {AlgoECDSA, 521, 0, "ECDSA", "SHA512"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.algo_name + " " + std::to_string(c.size) + " hash " + std::to_string(c.hash));
    CsrRequest r = Request(c.algo, c.size, c.hash);
    auto made = r.CreateX509(Key(c.algo, c.size));
    ASSERT_TRUE(made) << made.error().message();
    ExpectOpensslVerifies(made->DER);
    auto parsed = ParseCertificateRequest(made->DER);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->SignAlgo, c.algo_name);
    EXPECT_EQ(parsed->SignHash, c.hash_name);
    EXPECT_EQ(parsed->PubLen, c.size);
    EXPECT_FALSE(parsed->IsSM2);
    // Only CreateX509 fills X509Template, and it carries the merged DNS name list, with the common
    // name appended after the SANs.
    ASSERT_TRUE(r.X509Template.has_value());
    EXPECT_EQ(r.X509Template->DNSNames, (std::vector<std::string>{"example.com", "www.example.com"}));
  }
}

// With no key given, CreateX509 generates one from KeyAlgo and KeyStrength and returns it in the
// result's Key.
TEST(CreateX509Test, NewKeyWhenNoneIsGiven) {
  CsrRequest r = Request(AlgoECDSA, 384, HashSHA384);
  auto made = r.CreateX509();
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->Key.Kind(), KeyKind::kECDSA);
  ExpectOpensslVerifies(made->DER);
}

// An Ed25519 key cannot sign the ECDSA-with-SHA-256 that was asked for, so the first call is
// refused. Clearing SignHash lets the key choose. The reader then gives SignAlgo "Unknown",
// because GetSignatureNames has no name for Ed25519.
TEST(CreateX509Test, Ed25519KeySigns) {
  KeyObject ed(base::EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")));
  CsrRequest r = Request(AlgoECDSA, 256, HashSHA256);  // ECDSA with SHA-256 requested: does not fit
  auto refused = r.CreateX509(ed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "x509: requested SignatureAlgorithm does not match private key type");
  r.SignHash = 0;
  auto made = r.CreateX509(ed);
  ASSERT_TRUE(made) << made.error().message();
  ExpectOpensslVerifies(made->DER);
  auto parsed = ParseCertificateRequest(made->DER);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->PubAlgo, "Ed25519");
  EXPECT_EQ(parsed->SignAlgo, "Unknown");
}

// An SM2 key held either as OpenSSL's SM2 type or as an EC key on the SM2
// curve signs SM2; SM3 requests verify with openssl req; under the SHA ones
// the SM2 signature covers the SHA digest of the request info, which openssl
// dgst checks.
TEST(CreateSM2Test, SignaturesVerifyWithOpenssl) {
  // The same curve held as a plain EC key; the builder must treat it like the SM2 key type.
  KeyObject ec_sm2(base::EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "SM2")));
  struct Case {
    std::string name;
    KeyObject key;
    int hash;
    std::string hash_name;
  } cases[] = {
      {"SM3", Key(AlgoSM2, 0), HashSM3, "SM3"},
      {"nothing requested", Key(AlgoSM2, 0), 0, "SM3"},
      {"SHA-384 is not offered", Key(AlgoSM2, 0), HashSHA384, "SM3"},
      {"EC key on the SM2 curve", ec_sm2, HashSM3, "SM3"},
      {"SHA-1", Key(AlgoSM2, 0), HashSHA1, "SHA1"},
      {"SHA-256", ec_sm2, HashSHA256, "SHA256"},
  };
  // The rows show the hash rule: SM3 and 0 give SM3, and SHA-384 falls back to SM3 as well. SHA-1
  // and SHA-256 are kept and appear as the parsed SignHash.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CsrRequest r = Request(AlgoSM2, 0, c.hash);
    auto made = r.CreateSM2(c.key);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_FALSE(r.X509Template.has_value());
    auto parsed = ParseCertificateRequest(made->DER);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_TRUE(parsed->IsSM2);
    EXPECT_EQ(parsed->PubAlgo, "SM2");
    EXPECT_EQ(parsed->PubLen, 256);
    EXPECT_EQ(parsed->SignAlgo, "SM2");
    EXPECT_EQ(parsed->SignHash, c.hash_name);
    // openssl req verifies only the SM3 form, so the SHA rows take the manual path below.
    if (c.hash_name == "SM3") {
      ExpectOpensslVerifies(made->DER, true);
      continue;
    }
    // The TBS bytes and the signature come from the SM2 reader's parsed record, so the check
    // covers exactly what that reader extracted.
    TempDir dir;
    WriteFile(dir.path() / "tbs.der", parsed->SM2Raw->RawTBSCertificateRequest);
    WriteFile(dir.path() / "sig.der", parsed->SM2Raw->Signature);
    WriteRequest(dir, made->DER);
    std::string md = c.hash_name == "SHA1" ? "-sha1" : "-sha256";
    // The SHA digest of the request info is written to a file and passed to dgst -sm3 -verify as
    // the message. Success shows that the SM2 signature, with its own SM3 step and the same
    // distinguishing ID, was made over those digest bytes.
    std::string out = Sh(dir, "openssl req -in req.pem -noout -pubkey > pub.pem && openssl dgst " + md +
                                   " -binary tbs.der > digest.bin && openssl dgst -sm3 -verify pub.pem"
                                   " -sigopt distid:1234567812345678 -signature sig.der digest.bin 2>&1");
    EXPECT_NE(out.find("Verified OK"), std::string::npos) << out;
  }
}

TEST(CreateSM2Test, NewKeyWhenNoneIsGiven) {
  CsrRequest r = Request(AlgoSM2, 0, HashSM3);
  auto made = r.CreateSM2();
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->Key.Kind(), KeyKind::kSM2);
  ExpectOpensslVerifies(made->DER, true);
}

// OCSPMustStaple is an int. In these rows 0 leaves the extension out, 2 makes it critical, and 1
// and 5 add it as non-critical. Each value is tried with both the X.509 and the SM2 builder.
TEST(CsrRequestTest, OCSPMustStaple) {
  struct Case {
    int value;
    bool present, critical;
  } cases[] = {{0, false, false}, {1, true, false}, {2, true, true}, {5, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    for (bool sm2 : {false, true}) {
      CsrRequest r = Request(sm2 ? AlgoSM2 : AlgoECDSA, 256, 0);
      r.OCSPMustStaple = c.value;
      auto made = sm2 ? r.CreateSM2(Key(AlgoSM2, 0)) : r.CreateX509(Key(AlgoECDSA, 256));
      ASSERT_TRUE(made) << made.error().message();
      TempDir dir;
      WriteRequest(dir, made->DER);
      std::string text = Sh(dir, "openssl req -in req.pem -noout -text");
      EXPECT_EQ(text.find("TLS Feature:") != std::string::npos, c.present) << text;
      EXPECT_EQ(text.find("TLS Feature: critical") != std::string::npos, c.critical) << text;
      if (c.present) {
        EXPECT_NE(text.find("status_request"), std::string::npos) << text;
      }
      // The alternative names come first, the TLS feature after them.
      EXPECT_LT(text.find("Subject Alternative Name"), text.find(c.present ? "TLS Feature" : "DNS:"));
      auto parsed = ParseCertificateRequest(made->DER);
      ASSERT_TRUE(parsed);
      EXPECT_EQ(parsed->OCSPMustStaple, c.present);
    }
  }
}

// The common name is appended to the DNS names unless an exact, case-sensitive equal is already
// listed. With neither SANs nor a common name, the list holds one empty string.
TEST(CsrRequestTest, DNSNameList) {
  struct Case {
    std::string name;
    std::vector<std::string> sans;
    std::string cn;
    std::vector<std::string> want;
  } cases[] = {
      {"common name already listed", {"a.example", "www.example.com", "b.example"}, "www.example.com",
       {"a.example", "www.example.com", "b.example"}},
      {"differs in letter case", {"WWW.example.com"}, "www.example.com", {"WWW.example.com", "www.example.com"}},
      {"no SANs", {}, "www.example.com", {"www.example.com"}},
      {"no SANs, no common name", {}, "", {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CsrRequest r = Request(AlgoECDSA, 256, 0);
    r.SANs = c.sans;
    r.CommonName = c.cn;
    r.Email = "admin@example.com";
    auto made = r.CreateX509(Key(AlgoECDSA, 256));
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(r.X509Template->DNSNames, c.want);
    auto parsed = ParseCertificateRequest(made->DER);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->Raw->DNSNames, c.want);
    // Email goes into the subjectAltName e-mail entries and never into the subject, which the next
    // check confirms.
    EXPECT_EQ(parsed->Raw->EmailAddresses, std::vector<std::string>{"admin@example.com"});
    EXPECT_EQ(parsed->Subject.Email, "");  // never a subject attribute
  }
}

// RDN order C, ST, L, street, postalCode, O, OU, CN; PrintableString only
// where every character allows it.
TEST(CsrRequestTest, SubjectEncoding) {
  CsrRequest r = Request(AlgoECDSA, 256, 0);
  r.CommonName = "www.example.com";
  r.Country = "CN";
  r.Province = "Zhe Jiang";
  r.Locality = "杭州";
  r.StreetAddress = "1 Road (West), Apt. 2/3: A=B? 'x'+-";
  r.PostalCode = "310000";
  r.Organization = "A & B";
  r.OrganizationalUnit = "ops@example";
  auto made = r.CreateX509(Key(AlgoECDSA, 256));
  ASSERT_TRUE(made) << made.error().message();
  TempDir dir;
  WriteFile(dir.path() / "req.der", made->DER);
  std::string out = Sh(dir, "openssl asn1parse -inform DER -in req.der");
  std::vector<std::pair<std::string, std::string>> want = {
      {"countryName", "PRINTABLESTRING"},      {"stateOrProvinceName", "PRINTABLESTRING"},
      {"localityName", "UTF8STRING"},          {"streetAddress", "PRINTABLESTRING"},
      {"postalCode", "PRINTABLESTRING"},       {"organizationName", "UTF8STRING"},
      {"organizationalUnitName", "UTF8STRING"}, {"commonName", "PRINTABLESTRING"},
  };
  // at moves past each match, so an attribute found only before the previous one fails as out of
  // order.
  size_t at = 0;
  for (const auto& [attr, type] : want) {
    size_t found = out.find(":" + attr, at);
    ASSERT_NE(found, std::string::npos) << attr << " out of order\n" << out;
    // asn1parse prints the attribute's OID on one line and its value on the next, so line_end is
    // the end of the following line and the type search covers both.
    size_t line_end = out.find('\n', out.find('\n', found) + 1);
    EXPECT_NE(out.substr(found, line_end - found).find(type), std::string::npos) << attr << "\n" << out;
    at = found + 1;
  }
  // The UTF8String locality must read back as the same Unicode text.
  EXPECT_EQ(ParseCertificateRequest(made->DER)->Subject.Locality, "杭州");
}

// RSA and ECDSA refuse sizes outside their set with ErrWrongKeyLength, and only those errors match
// it under base::Is. SM2 ignores the size and always yields 256 bits. ML-DSA and DSA are refused
// here with the UnsupportKeyStrength code's text.
TEST(CreatePrivateKeyTest, Table) {
  struct Case {
    int algo, size;
    KeyKind kind;
    int bits;
    std::string error;
  } cases[] = {
      {AlgoRSA, 1024, KeyKind::kRSA, 1024, ""},
      {AlgoRSA, 2000, KeyKind::kNone, 0, "wrong key length"},
      {AlgoECDSA, 224, KeyKind::kECDSA, 224, ""},
      {AlgoECDSA, 521, KeyKind::kECDSA, 521, ""},
      {AlgoECDSA, 512, KeyKind::kNone, 0, "wrong key length"},
      {AlgoSM2, 0, KeyKind::kSM2, 256, ""},
      {AlgoMLDSA, 65, KeyKind::kNone, 0, codes::UnsupportKeyStrength.String()},
      {AlgoDSA, 2048, KeyKind::kNone, 0, codes::UnsupportKeyStrength.String()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.algo) + "/" + std::to_string(c.size));
    auto key = CreatePrivateKey(c.algo, c.size);
    if (!c.error.empty()) {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().message(), c.error);
      EXPECT_EQ(base::Is(key.error(), ErrWrongKeyLength), c.error == "wrong key length");
      continue;
    }
    ASSERT_TRUE(key) << key.error().message();
    EXPECT_EQ(key->Kind(), c.kind);
    EXPECT_EQ(EVP_PKEY_get_bits(key->evp()), c.bits);
  }
}

// The error text of a builder's result, nullopt on success.
using Outcome = std::optional<std::string>;
template <typename T>
Outcome ErrorOf(const base::Result<T>& r) {
  return r ? std::nullopt : Outcome(r.error().message());
}

// The private key holds a fixed value and a level name of ML-DSA-65. The public key is whatever
// the caller passes, so an empty one exercises the builder's refusal.
PQCPrivateKey FakePQCKey(std::string public_key) {
  return PQCPrivateKey{"private", PQCPublicKey{std::move(public_key)}, "ML-DSA-65"};
}

// Every row must fail with its exact message and leave X509Template unset, whether the failure
// comes from the key check, the name encoding or the subject encoding.
TEST(CsrRequestTest, Refusals) {
  struct Case {
    std::string name;
    std::function<Outcome(CsrRequest&)> build;
    std::string error;
  } cases[] = {
      {"SM2 builder, RSA key", [](CsrRequest& r) { return ErrorOf(r.CreateSM2(Key(AlgoRSA, 2048))); },
       "private key is not an SM2 key"},
      {"X.509 builder, SM2 key",
       [](CsrRequest& r) { return ErrorOf(r.CreateX509(Key(AlgoSM2, 0))); },
       "x509: only RSA, ECDSA and Ed25519 keys supported"},
      {"ECDSA algorithm, RSA key",
       [](CsrRequest& r) {
         r.KeyAlgo = AlgoECDSA;
         r.SignHash = HashSHA256;
         return ErrorOf(r.CreateX509(Key(AlgoRSA, 2048)));
       },
       "x509: requested SignatureAlgorithm does not match private key type"},
      {"non-ASCII DNS name",
       [](CsrRequest& r) {
         r.SANs = {"例子.com"};
         return ErrorOf(r.CreateX509(Key(AlgoECDSA, 256)));
       },
       "x509: \"例子.com\" cannot be encoded as an IA5String"},
      {"subject not UTF-8",
       [](CsrRequest& r) {
         r.Organization = "\xff\xfe";
         return ErrorOf(r.CreateX509(Key(AlgoECDSA, 256)));
       },
       "asn1: string not valid UTF-8"},
      {"PQC builder, RSA key", [](CsrRequest& r) { return ErrorOf(r.CreatePQC(Key(AlgoRSA, 2048))); },
       "private key is not a PQC key"},
      {"stored ML-DSA key without its public key",
       [](CsrRequest& r) { return ErrorOf(r.CreatePQC(KeyObject(FakePQCKey("")))); },
       codes::Message("不支持的加密算法").Tr()},
      {"unsupported level",
       [](CsrRequest& r) {
         r.KeyAlgo = AlgoMLDSA;
         r.KeyStrength = 50;
         return ErrorOf(r.CreatePQC());
       },
       "unsupported algorithm: ML-DSA-50"},
      {"PQC request without a DNS name",
       [](CsrRequest& r) {
         r.CommonName.clear();
         r.SANs.clear();
         return ErrorOf(r.CreatePQC(KeyObject(FakePQCKey("spki"))));
       },
       "DNS name cannot be empty"},
      {"PQC subject not UTF-8",
       [](CsrRequest& r) {
         r.Locality = "\xc0\xaf";
         return ErrorOf(r.CreatePQC(KeyObject(FakePQCKey("spki"))));
       },
       "asn1: string not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh baseline request per row, since several builders change the request they are given.
    CsrRequest r = Request(AlgoECDSA, 256, 0);
    Outcome st = c.build(r);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(*st, c.error);
    EXPECT_FALSE(r.X509Template.has_value());
  }
}

// Expected values are hand-built DER. Each length is written as one byte, which DER's short form
// allows only below 128, so the sample names must stay short. The rows fix the order of the
// general names (e-mail, then DNS, then IP) and the encoding of IP addresses. IPv4-mapped IPv6
// becomes 4 bytes and plain IPv6 stays 16. With no names at all, the result is an empty list, not
// an empty attribute.
TEST(BuildCSRAttributesTest, Table) {
  // extensionRequest { subjectAltName { ... } } around the GeneralNames.
  auto attribute = [](std::string names) {
    std::string gn = std::string("\x30", 1) + char(names.size()) + names;
    // The 7 counts the five-byte OID element plus the OCTET STRING's tag and length byte that wrap
    // the GeneralNames.
    std::string ext = std::string("\x30", 1) + char(gn.size() + 7) + std::string("\x06\x03\x55\x1d\x11\x04", 6) +
                      char(gn.size()) + gn;
    std::string exts = std::string("\x30", 1) + char(ext.size()) + ext;
    std::string set = std::string("\x31", 1) + char(exts.size()) + exts;
    std::string oid("\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x09\x0e", 11);
    return std::string("\x30", 1) + char(oid.size() + set.size()) + oid + set;
  };
  struct Case {
    std::string name;
    std::vector<std::string> dns, emails, ips;
    std::string want, error;
  } cases[] = {
      {"nothing", {}, {}, {}, "", ""},
      {"e-mail first, then DNS, then IP", {"a.io"}, {"x@y"}, {"10.0.0.1"},
       attribute(std::string("\x81\x03x@y\x82\x04" "a.io\x87\x04\x0a\x00\x00\x01", 17)), ""},
      {"IPv4-mapped IPv6 takes four bytes", {}, {}, {"::ffff:1.2.3.4"},
       attribute(std::string("\x87\x04\x01\x02\x03\x04", 6)), ""},
      {"IPv6", {}, {}, {"2001:db8::1"},
       attribute(std::string("\x87\x10\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01", 18)), ""},
      {"empty DNS name", {""}, {"x@y"}, {}, "", "DNS name cannot be empty"},
      {"empty e-mail", {"a.io"}, {""}, {}, "", "email address cannot be empty"},
      {"DNS test first", {""}, {""}, {}, "", "DNS name cannot be empty"},
      {"bad IP", {}, {}, {"1.2.3"}, "", "failed to marshal SAN values: invalid IP address \"1.2.3\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto attrs = buildCSRAttributes(c.dns, c.emails, c.ips);
    if (!c.error.empty()) {
      ASSERT_FALSE(attrs);
      EXPECT_EQ(attrs.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(attrs) << attrs.error().message();
    if (c.want.empty()) {
      EXPECT_TRUE(attrs->empty());
    } else {
      ASSERT_EQ(attrs->size(), 1u);
      EXPECT_EQ((*attrs)[0], c.want);
    }
  }
}

// A stand-in for a hardware token: it holds a key and signs digests only.
class DigestOnlySigner : public CsrSigner {
 public:
  explicit DigestOnlySigner(const KeyObject& key) : key_(key) {}
  base::Result<std::string> PublicKeyInfo() const override {
    unsigned char* der = nullptr;
    int n = i2d_PUBKEY(key_.evp(), &der);
    std::string out(reinterpret_cast<char*>(der), n);
    OPENSSL_free(der);
    return out;
  }
  // Maps the hash code to a digest, with SHA-256 as the default. set_signature_md tells OpenSSL
  // which digest the input bytes are, so that RSA can wrap them in a DigestInfo with PKCS#1 v1.5
  // padding. The first sign call only sizes the buffer; the second fills it. resize trims it to
  // the real length, since an ECDSA signature can be shorter than the bound.
  base::Result<std::string> SignDigest(int hash, std::string_view digest) const override {
    const EVP_MD* md = hash == HashSHA1 ? EVP_sha1() : hash == HashSHA384 ? EVP_sha384()
                     : hash == HashSHA512 ? EVP_sha512() : EVP_sha256();
    base::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key_.evp(), nullptr));
    size_t len = 0;
    if (EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1 ||
        (key_.Kind() == KeyKind::kRSA && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) ||
        EVP_PKEY_sign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(digest.data()),
                      digest.size()) != 1)
      return base::Fail("sign");
    std::string sig(len, '\0');
    if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                      reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) != 1)
      return base::Fail("sign");
    sig.resize(len);
    return sig;
  }

 private:
  KeyObject key_;
};

// Given a signer, CreateX509 returns the DER alone and signs through SignDigest. The signer's key
// must be RSA or ECDSA, so an SM2 key is refused.
TEST(CreateX509Test, OutsideSignerSignsTheDigest) {
  struct Case {
    int algo, size, hash;
  } cases[] = {{AlgoRSA, 2048, HashSHA384}, {AlgoRSA, 2048, 0}, {AlgoECDSA, 256, HashSHA512}, {AlgoECDSA, 384, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.algo) + "/" + std::to_string(c.hash));
    CsrRequest r = Request(c.algo, c.size, c.hash);
    auto der = r.CreateX509(DigestOnlySigner(Key(c.algo, c.size)));
    ASSERT_TRUE(der) << der.error().message();
    ExpectOpensslVerifies(*der);
    EXPECT_TRUE(r.X509Template.has_value());
  }
  CsrRequest r = Request(AlgoSM2, 0, 0);
  auto refused = r.CreateX509(DigestOnlySigner(Key(AlgoSM2, 0)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "x509: a signer's key must be an RSA or ECDSA key");
}

// ML-DSA requests made with the real key tool, checked by Python's
// cryptography package.
class CreatePQCTest : public ::testing::Test {
 protected:
  // Skips unless TL_BIN_DIR names a directory containing lattisign. Otherwise it points
  // TL_RESOURCE_PATH at that directory and saves any earlier value for TearDown to restore.
  void SetUp() override {
    const char* bin = std::getenv("TL_BIN_DIR");
    if (bin == nullptr || !std::filesystem::exists(std::filesystem::path(bin) / "lattisign"))
      GTEST_SKIP() << "the lattisign program is not built (TL_BIN_DIR unset or without it)";
    if (const char* r = std::getenv("TL_RESOURCE_PATH")) old_ = r;
    ::setenv("TL_RESOURCE_PATH", bin, 1);
  }
  void TearDown() override {
    if (old_) ::setenv("TL_RESOURCE_PATH", old_->c_str(), 1);
    else ::unsetenv("TL_RESOURCE_PATH");
  }
  std::optional<std::string> old_;
};

// Checks the signature over the TBS bytes; a bad signature raises, and the output then misses the
// expected lines. It then prints the key's class name, the signature algorithm OID, the subject in
// RFC 4514 form and the SAN entries in order.
constexpr char kVerifyPy[] = R"(
import sys
from cryptography import x509
csr = x509.load_der_x509_csr(open(sys.argv[1], 'rb').read())
csr.public_key().verify(csr.signature, csr.tbs_certrequest_bytes)  # raises when invalid
print(type(csr.public_key()).__name__)
print(csr.signature_algorithm_oid.dotted_string)
print(csr.subject.rfc4514_string())
san = csr.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
print(','.join(type(n).__name__ + '=' + n.value for n in san))
)";

TEST_F(CreatePQCTest, RequestsVerifyWithPythonCryptography) {
  struct Case {
    int level;
    std::string oid;
  } cases[] = {{44, "2.16.840.1.101.3.4.3.17"}, {65, "2.16.840.1.101.3.4.3.18"}, {87, "2.16.840.1.101.3.4.3.19"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    CsrRequest r = Request(AlgoMLDSA, c.level, 0);
    r.Email = "admin@example.com";
    r.Locality = "杭州";
    auto made = r.CreatePQC();
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_FALSE(r.X509Template.has_value());
    ASSERT_NE(made->Key.pqc(), nullptr);
    EXPECT_EQ(made->Key.pqc()->KeyStrength(), c.level);

    // The same key signs a second request (a key that still has its public key).
    CsrRequest again = Request(AlgoMLDSA, c.level, 0);
    again.SANs = {"b.example"};
    auto second = again.CreatePQC(made->Key);
    ASSERT_TRUE(second) << second.error().message();

    TempDir dir;
    WriteFile(dir.path() / "verify.py", kVerifyPy);
    WriteFile(dir.path() / "one.der", made->DER);
    WriteFile(dir.path() / "two.der", second->DER);
    std::string out = Sh(dir, "python3 verify.py one.der");
    std::string key_type = "MLDSA" + std::to_string(c.level) + "PublicKey\n";
    // RFC 4514 lists RDNs from last to first, so CN leads here although C is encoded first. The
    // e-mail is absent from the subject and comes first among the SANs.
    EXPECT_EQ(out, key_type + c.oid + "\nCN=www.example.com,O=Example Org,L=杭州,C=CN\n" +
                       "RFC822Name=admin@example.com,DNSName=example.com,DNSName=www.example.com\n");
    out = Sh(dir, "python3 verify.py two.der");
    EXPECT_EQ(out, key_type + c.oid + "\nCN=www.example.com,O=Example Org,C=CN\n" +
                       "DNSName=b.example,DNSName=www.example.com\n");

    // The signature algorithm identifier holds the identifier alone.
    std::string alg_id = der::Sequence({der::Oid(c.oid)});
    EXPECT_NE(made->DER.find(alg_id + "\x03"), std::string::npos);

    // For ML-DSA the reader reports the level as PubLen and SignHash as "Unknown". It keeps the
    // SubjectPublicKeyInfo exactly as the stored public key's DER.
    auto parsed = ParseCertificateRequest(made->DER);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->PubAlgo, "ML-DSA");
    EXPECT_EQ(parsed->PubLen, c.level);
    EXPECT_EQ(parsed->SignAlgo, "ML-DSA-" + std::to_string(c.level));
    EXPECT_EQ(parsed->SignHash, "Unknown");
    EXPECT_FALSE(parsed->IsSM2);
    EXPECT_EQ(parsed->SANs, "example.com,www.example.com");
    EXPECT_EQ(parsed->Raw->EmailAddresses, std::vector<std::string>{"admin@example.com"});
    EXPECT_EQ(parsed->Raw->RawSubjectPublicKeyInfo, made->Key.pqc()->PublicKey.der);
  }
}

}  // namespace
}  // namespace certutil
