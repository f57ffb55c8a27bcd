/*
 * Turns PKCS#10 request DER into a CertificateRequest summary. Parse slices the DER by hand,
 * decodes the subject and a known public key with OpenSSL, gathers the extensions of the
 * extensionRequest attributes and the subjectAltName names, then fills the summary's text fields.
 * It keeps the parsed parts in a shared ParsedCSR, stored as Raw or SM2Raw depending on the
 * reader. ParseCertificateRequest tries the X.509 reader first and falls back to the SM2 reader,
 * logging the first failure; to_json emits the summary fields in a fixed order.
 */
#include "pkg/helper/certutil/csr_parse.h"

#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>


#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pkg/base/log.h"
#include "pkg/base/ossl.h"
#include "pkg/helper/certutil/asn1_text.h"
#include "pkg/helper/certutil/der.h"
#include "pkg/helper/certutil/pqc.h"
#include "pkg/helper/crypto.h"
#include "utils/hash.h"

namespace certutil {
namespace {

using X509NamePtr = base::X509NamePtr;

// The parts of a request, sliced from its DER.
base::Status Slice(std::string_view der, ParsedCSR& p, std::string_view& algorithm,
                   std::optional<der::Element>& attributes) {
  // The outer SEQUENCE must hold exactly the request info, the algorithm SEQUENCE and the
  // signature BIT STRING; a missing or extra element fails.
  TL_ASSIGN_OR_RETURN(der::Element req, der::ParseOne(der));
  if (req.tag != der::kSequence) return base::Fail("request is not a SEQUENCE");
  der::Reader r(req.content);
  TL_ASSIGN_OR_RETURN(der::Element info, r.Next(der::kSequence));
  TL_ASSIGN_OR_RETURN(der::Element alg, r.Next(der::kSequence));
  TL_ASSIGN_OR_RETURN(der::Bits sig, r.ReadBitString());
  if (!r.empty()) return base::Fail("trailing data");

  der::Reader i(info.content);
  TL_ASSIGN_OR_RETURN(int64_t version, i.ReadInt64());
  TL_ASSIGN_OR_RETURN(der::Element subject, i.Next(der::kSequence));
  TL_ASSIGN_OR_RETURN(der::Element spki, i.Next(der::kSequence));
  // The [0] constructed attributes are optional; when absent, attributes stays empty.
  TL_ASSIGN_OR_RETURN(attributes, i.Optional(der::ContextTag(0, true)));
  if (!i.empty()) return base::Fail("trailing data in request info");
  // Only the shape of the public key info is checked here (an algorithm SEQUENCE and a BIT
  // STRING); its key is decoded later.
  der::Reader key(spki.content);
  TL_RETURN_IF_ERROR(key.Next(der::kSequence));
  TL_RETURN_IF_ERROR(key.ReadBitString());
  if (!key.empty()) return base::Fail("trailing data in public key info");

  // p is written only after every check has passed, so a failed slice leaves it unchanged.
  // algorithm is a view into der, so it is valid only while der is.
  p.Raw = std::string(der);
  p.RawTBSCertificateRequest = std::string(info.raw);
  p.RawSubjectPublicKeyInfo = std::string(spki.raw);
  p.RawSubject = std::string(subject.raw);
  p.Version = static_cast<int>(version);
  p.Signature = std::move(sig.bytes);
  algorithm = alg.raw;
  return {};
}

// Extension ::= SEQUENCE { extnID, critical BOOLEAN DEFAULT FALSE, extnValue OCTET STRING }
base::Result<CsrExtension> ReadExtension(der::Reader& r) {
  TL_ASSIGN_OR_RETURN(der::Reader e, r.Enter());
  CsrExtension ext;
  TL_ASSIGN_OR_RETURN(ext.Id, e.ReadOid());
  // An absent critical flag keeps the DEFAULT FALSE.
  if (e.Peek(der::kBoolean)) {
    TL_ASSIGN_OR_RETURN(ext.Critical, e.ReadBoolean());
  }
  TL_ASSIGN_OR_RETURN(std::string_view value, e.ReadOctetString());
  ext.Value = std::string(value);
  if (!e.empty()) return base::Fail("trailing data in extension");
  return ext;
}

// The extensions of every extensionRequest attribute, in order; other
// attributes are passed over.
base::Result<std::vector<CsrExtension>> ReadExtensions(const der::Element& attributes) {
  std::vector<CsrExtension> out;
  der::Reader attrs(attributes.content);
  while (!attrs.empty()) {
    TL_ASSIGN_OR_RETURN(der::Reader attr, attrs.Enter());
    TL_ASSIGN_OR_RETURN(std::string type, attr.ReadOid());
    // The values SET is entered before the type test, so an attribute of any type without a SET
    // still fails the parse.
    TL_ASSIGN_OR_RETURN(der::Reader values, attr.Enter(der::kSet));
    if (type != oidExtensionRequest) continue;
    while (!values.empty()) {
      // Each value of an extensionRequest is a SEQUENCE of extensions; those of several values or
      // attributes are appended in order.
      TL_ASSIGN_OR_RETURN(der::Reader exts, values.Enter());
      while (!exts.empty()) {
        TL_ASSIGN_OR_RETURN(CsrExtension ext, ReadExtension(exts));
        out.push_back(std::move(ext));
      }
    }
  }
  return out;
}

// The names of a subjectAltName value.
base::Status ReadAltNames(std::string_view value, ParsedCSR& p) {
  TL_ASSIGN_OR_RETURN(der::Element seq, der::ParseOne(value));
  if (seq.tag != der::kSequence) return base::Fail("x509: invalid subject alternative names");
  der::Reader names(seq.content);
  // Only rfc822Name, dNSName, URI and iPAddress names are kept; any other GeneralName is skipped.
  while (!names.empty()) {
    TL_ASSIGN_OR_RETURN(der::Element n, names.Next());
    if (n.tag == der::ContextTag(1, false)) {
      TL_ASSIGN_OR_RETURN(std::string v, IA5Text(n.content, "SAN rfc822Name"));
      p.EmailAddresses.push_back(std::move(v));
    } else if (n.tag == der::ContextTag(2, false)) {
      TL_ASSIGN_OR_RETURN(std::string v, IA5Text(n.content, "SAN dNSName"));
      p.DNSNames.push_back(std::move(v));
    } else if (n.tag == der::ContextTag(6, false)) {
      TL_ASSIGN_OR_RETURN(std::string v, IA5Text(n.content, "SAN uniformResourceIdentifier"));
      p.URIs.push_back(std::move(v));
    } else if (n.tag == der::ContextTag(7, false)) {
      TL_ASSIGN_OR_RETURN(std::string v, IPText(n.content));
      p.IPAddresses.push_back(std::move(v));
    }
  }
  return {};
}

// The last common name of a name as it stands (no IDNA decoding).
std::string RawCommonName(const X509_NAME* name) {
  // Walks every commonName entry and keeps the index of the last one; none, or a value that fails
  // conversion, gives "".
  int last = -1;
  for (int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) {
    last = i;
  }
  if (last < 0) return {};
  return ASN1StringUTF8(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, last))).value_or("");
}

base::Result<CertificateRequest> Parse(CertReader reader, std::string_view der) {
  auto p = std::make_shared<ParsedCSR>();
  std::string_view algorithm;
  std::optional<der::Element> attributes;
  if (auto sliced = Slice(der, *p, algorithm, attributes); !sliced) {
    return base::Fail("x509: malformed certificate request", sliced.error());
  }

  const auto* in = reinterpret_cast<const unsigned char*>(p->RawSubject.data());
  X509NamePtr subject(d2i_X509_NAME(nullptr, &in, static_cast<long>(p->RawSubject.size())));
  if (subject == nullptr) {
    // Clears the OpenSSL error queue so this failure does not leak into later error text.
    ERR_clear_error();
    return base::Fail("x509: malformed subject");
  }

  TL_ASSIGN_OR_RETURN(p->PublicKeyAlgo, IdentifyPublicKeyAlgorithm(reader, p->RawSubjectPublicKeyInfo));
  // Only a key algorithm the reader recognises is decoded; an unknown one leaves PublicKey empty
  // and is handled by the ML-DSA branch below.
  if (p->PublicKeyAlgo != PublicKeyAlgorithm::Unknown) {
    in = reinterpret_cast<const unsigned char*>(p->RawSubjectPublicKeyInfo.data());
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &in, static_cast<long>(p->RawSubjectPublicKeyInfo.size()));
    if (key == nullptr) return base::Fail("x509: failed to parse public key: " + base::OpensslErrorText());
    p->PublicKey = EvpPkeyRef(key, EVP_PKEY_free);
  }
  p->SignatureAlgo = IdentifySignatureAlgorithm(reader, algorithm);

  if (attributes) {
    TL_ASSIGN_OR_RETURN(p->Extensions, ReadExtensions(*attributes));
  }
  for (const auto& ext : p->Extensions) {
    if (ext.Id == oidSubjectAltName) {
      // Every subjectAltName extension is read, its names appended to the same lists.
      TL_RETURN_IF_ERROR(ReadAltNames(ext.Value, *p));
    }
  }
  // For the X.509 reader only, a request without DNS SANs takes its last common name:
  // CN=example.com and no SAN gives DNSNames {"example.com"}; with no CN the list holds one empty
  // string.
  if (reader == CertReader::kX509 && p->DNSNames.empty()) p->DNSNames.push_back(RawCommonName(subject.get()));

  CertificateRequest req;
  req.Subject = GetPKIXName(subject.get());
  // Joined with commas: {"a.com","b.com"} gives "a.com,b.com".
  req.SANs = fmt::format("{}", fmt::join(p->DNSNames, ","));
  // Both hashes cover the whole request DER, not just the request info.
  req.SHA1 = helper::HashString(der);
  req.SHA256 = utils::SHA256Hash(der);
  req.PubSHA256PIN = GetPIN(p->RawSubjectPublicKeyInfo);
  req.PubAlgo = std::string(PublicKeyAlgoName(reader, p->PublicKeyAlgo));
  req.PubLen = GetPublicKeyStrength(p->PublicKey.get());
  SignatureNames names = GetSignatureNames(reader, p->SignatureAlgo);
  req.SignAlgo = std::string(names.algo);
  req.SignHash = std::string(names.hash);
  for (const auto& ext : p->Extensions) {
    // Only the presence of the TLS feature extension counts; its criticality and value are not
    // checked.
    if (ext.Id == OIDOCSPMustStaple) {
      req.OCSPMustStaple = true;
      break;
    }
  }
  req.RawBytes = std::string(der);
  req.IsSM2 = reader == CertReader::kSM2;

  // ML-DSA: neither algorithm is one the reader knows; the public key's
  // identifier names both.
  if (reader == CertReader::kX509 && p->PublicKeyAlgo == PublicKeyAlgorithm::Unknown &&
      p->SignatureAlgo == SignatureAlgorithm::Unknown) {
    auto pqc = parsePQCSPKI(p->RawSubjectPublicKeyInfo);
    // A PQC parse failure is only logged; the summary keeps the names reported for unknown
    // algorithms.
    if (!pqc) {
      base::log::Error("parsePQCSPKI failed error=\"{}\"", pqc.error().message());
    } else if (!pqc->PubAlgo.empty()) {
      req.PubAlgo = pqc->PubAlgo;
      req.PubLen = pqc->PubLen;
      req.SignAlgo = pqc->SignAlgo;
    }
  }
  (reader == CertReader::kX509 ? req.Raw : req.SM2Raw) = std::move(p);
  return req;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const CertificateRequest& r) {
  // Resetting j to an empty object drops whatever it held before.
  j = nlohmann::ordered_json::object();
  j["subject"] = r.Subject;
  j["sans"] = r.SANs;
  j["sha1"] = r.SHA1;
  j["sha256"] = r.SHA256;
  j["pub_sha256_pin"] = r.PubSHA256PIN;
  j["pub_algo"] = r.PubAlgo;
  j["pub_len"] = r.PubLen;
  j["sign_algo"] = r.SignAlgo;
  j["sign_hash"] = r.SignHash;
  j["ocsp_must_staple"] = r.OCSPMustStaple;
  j["is_sm2"] = r.IsSM2;
}

base::Result<CertificateRequest> ParseCertificateRequest(std::string_view der) {
  auto req = Parse(CertReader::kX509, der);
  // A successful X.509 parse is returned as it is; otherwise the error is logged and the SM2
  // reader's result, success or failure, is returned instead.
  if (req) return req;
  base::log::Error("ParseCertificateRequest.Parse: {}", req.error().message());
  return ParseSM2CertificateRequest(der);
}

base::Result<CertificateRequest> ParseSM2CertificateRequest(std::string_view der) {
  return Parse(CertReader::kSM2, der);
}

}  // namespace certutil
