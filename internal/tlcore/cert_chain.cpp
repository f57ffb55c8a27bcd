/*
 * Builds certificate chains and hands out a stored certificate's chain with its decrypted private
 * key. Non-test certificates get their chain from fetchCertChain. Test certificates walk the
 * keystore's CA rows by authority key ID, at most four steps, and stop at a root or at an issuer
 * that is not stored. For a stored certs row, FetchCertChainX509 and FetchCertChainSM2 first use
 * the row's saved chain text without its leaf, and fall back to fetching. ChainAndKeyOf and
 * ExportChainAndKey decrypt the row's key with TLMasterKey.
 */
#include "internal/tlcore/cert_chain.h"

#include <openssl/x509.h>

#include "codes/codes.h"
#include "internal/tlcore/config.h"
#include "internal/tlcore/model.h"
#include "internal/tlcore/tlchain.h"
#include "model/model.h"
#include "pkg/base/context.h"
#include "pkg/base/log.h"
#include "pkg/helper/certutil/key_decrypt.h"
#include "pkg/helper/certutil/pem.h"

namespace tlcore {

namespace {

// The test walk adds at most four CA rows; a longer chain ends there without an error.
constexpr int kMaxTestChain = 4;
// Chain text of 10 bytes or fewer is treated as absent, and the stored DER is decoded instead.
constexpr size_t kMinChainText = 10;

// The walk over the keystore's active CA rows of one reader.
base::Result<CertChain> WalkTestChain(const X509* cert, bool sm2, bool include_root, CertChain* partial) {
  CertChain chain;
  // On a failure, the chain built so far is copied into partial when the caller gave one.
  auto fail = [&](base::Error err) -> base::Result<CertChain> {
    if (partial != nullptr) *partial = chain;
    return base::Fail(std::move(err));
  };
  auto parsed = sm2 ? certutil::ParseSM2Certificate(DerOf(cert)) : certutil::ParseCertificate(DerOf(cert));
  if (!parsed) return base::Fail(parsed.error());
  // A certificate without an authority key ID gets an empty chain, with no lookup.
  if (parsed->Raw.AuthorityKeyID.empty()) return chain;
  // Only a non-CA certificate for server use can lose the root, and only when include_root is
  // false.
  const bool server_leaf = parsed->Usage.ForServer() && !parsed->IsCA;
  std::string issuer_id = parsed->AuthorityKeyID;
  for (int step = 0; step < kMaxTestChain; ++step) {
    auto row = model::GetIssuerCert(issuer_id, 1, sm2);
    if (!row) {
      // An issuer that is not stored ends the walk successfully with what was found so far.
      if (base::Is(row.error(), model::ErrRowNotFound)) return chain;
      return fail(row.error());
    }
    auto ca = sm2 ? certutil::ParseSM2Certificate(row->public_key) : certutil::ParseCertificate(row->public_key);
    if (!ca) return fail(ca.error());
    certutil::X509Ref x = sm2 ? ca->Raw.SM2 : ca->Raw.X509;
    if (!x) return fail(base::Error("x509: unsupported certificate"));
    // The root ends the walk. For example, a server leaf under an intermediate and a root gives
    // [intermediate] when include_root is false. A client leaf in the same position gives
    // [intermediate, root].
    if (row->is_root) {
      if (!(server_leaf && !include_root)) chain.push_back(x);
      return chain;
    }
    chain.push_back(x);
    issuer_id = ca->AuthorityKeyID;
    // An intermediate without an authority key ID ends the chain after being added.
    if (ca->Raw.AuthorityKeyID.empty()) return chain;
  }
  return chain;
}

// Decodes a stored row's chain text (or its DER) with decode; more than one
// certificate gives all but the first, anything else single().
template <class Decode, class Single>
base::Result<CertChain> StoredChain(const std::string& chain_text, const std::string& der, Decode decode,
                                    Single single) {
  const std::string& text = chain_text.size() > kMinChainText ? chain_text : der;
  base::Result<CertChain> certs = decode(text);
  // A decode failure or a single certificate falls back to single(). Text holding a leaf and two
  // CAs yields just the two CAs.
  if (!certs || certs->size() <= 1) return single();
  return CertChain(certs->begin() + 1, certs->end());
}

template <class Row>
base::Result<CertChainKey> ChainAndKeyOf(int64_t id) {
  TL_ASSIGN_OR_RETURN(Row row, model::FindByID<Row>(id));
  model::Key key;
  key.id = row.key_id;
  // SM2 rows are refused only after this key lookup, so a failing lookup error comes first.
  TL_RETURN_IF_ERROR(model::Find(key));
  if (row.is_gm_cert) return base::Fail(codes::Message("国密证书暂不支持安装").Tr());
  TL_ASSIGN_OR_RETURN(certutil::pem::Block block,
                      certutil::DecryptPrivateKeyPEMToBlock(key.private_key, TLMasterKey()));
  CertChainKey out;
  TL_ASSIGN_OR_RETURN(out.PrivateKey, certutil::ParsePrivateKey(block.bytes));
  TL_ASSIGN_OR_RETURN(out.LeafCert, ParseX509(row.public_key));
  // The root is included here. Cert then holds the leaf followed by the chain.
  TL_ASSIGN_OR_RETURN(out.Chain, FetchCertChain(out.LeafCert.get(), row.is_test, true));
  base::log::Debug("tlcore.fetchCertChain certChain = {} certificates", out.Chain.size());
  out.Cert.push_back(out.LeafCert);
  out.Cert.insert(out.Cert.end(), out.Chain.begin(), out.Chain.end());
  return out;
}

}  // namespace

std::string DerOf(const X509* cert) {
  if (cert == nullptr) return {};
  unsigned char* buf = nullptr;
  // With a null output pointer, i2d_X509 allocates the buffer itself; it is released with
  // OPENSSL_free once copied. A null or unencodable certificate gives an empty string.
  int n = i2d_X509(cert, &buf);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return out;
}

std::string CommonNameOf(const X509* cert) {
  if (cert == nullptr) return {};
  return certutil::GetPKIXName(X509_get_subject_name(cert)).CommonName;
}

std::string CertPEM(std::string_view der) {
  return certutil::pem::EncodeToMemory({"CERTIFICATE", {}, std::string(der)});
}

std::string TrimmedPEM(std::string_view der) {
  std::string pem = CertPEM(der);
  // Surrounding whitespace is cut so that InsertCertKeyToDB can join blocks with exactly one
  // newline.
  size_t b = pem.find_first_not_of(" \t\r\n");
  size_t e = pem.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? std::string() : pem.substr(b, e - b + 1);
}

std::string ChainPEM(const CertChain& chain) {
  std::string out;
  for (const auto& c : chain) out += CertPEM(DerOf(c.get()));
  return out;
}

base::Result<certutil::X509Ref> ParseX509(std::string_view der) {
  TL_ASSIGN_OR_RETURN(certutil::Certificate c, certutil::ParseCertificate(der));
  if (!c.Raw.X509) return base::Fail("x509: unsupported certificate");
  return c.Raw.X509;
}

base::Result<certutil::X509Ref> ParseSM2(std::string_view der) {
  TL_ASSIGN_OR_RETURN(certutil::Certificate c, certutil::ParseSM2Certificate(der));
  return c.Raw.SM2;
}

base::Result<CertChain> FetchCertChain(const X509* cert, bool test, bool include_root, CertChain* partial) {
  if (!test) {
    // The call takes a non-const pointer, hence the const_cast. Each result is released into a
    // reference that frees it with X509_free. This path never fills partial.
    TL_ASSIGN_OR_RETURN(auto chain, fetchCertChain(base::Context(), const_cast<X509*>(cert)));
    CertChain out;
    for (auto& c : chain) out.emplace_back(c.release(), X509_free);
    return out;
  }
  return WalkTestChain(cert, false, include_root, partial);
}

base::Result<CertChain> FetchSM2CertChain(const X509* cert, bool test, CertChain* partial) {
  // Non-test SM2 certificates get an empty chain without any lookup.
  if (!test) return CertChain{};
  return WalkTestChain(cert, true, false, partial);
}

base::Result<CertChain> FetchCertChainX509(const X509* cert, const model::Cert& row, CertChain* partial) {
  return StoredChain(
      row.chain, row.public_key,
      [](const std::string& text) -> base::Result<CertChain> { return certutil::DecodeCertPEM(text); },
      [&] { return FetchCertChain(cert, row.is_test, false, partial); });
}

base::Result<CertChain> FetchCertChainSM2(const X509* cert, const model::Cert& row, CertChain* partial) {
  return StoredChain(
      row.chain, row.public_key, [](const std::string& text) { return certutil::DecodeSM2CertPEM(text); },
      [&] { return FetchSM2CertChain(cert, row.is_test, partial); });
}

base::Result<CertChainKey> GetCertChainAndPrivateKey(int64_t id, bool ca) {
  return ca ? GetCACertChainAndPrivateKey(id) : GetUserCertChainAndPrivateKey(id);
}
base::Result<CertChainKey> GetCACertChainAndPrivateKey(int64_t id) { return ChainAndKeyOf<model::CACert>(id); }
base::Result<CertChainKey> GetUserCertChainAndPrivateKey(int64_t id) { return ChainAndKeyOf<model::Cert>(id); }

base::Result<ChainAndKeyPEM> ExportChainAndKey(int64_t id) {
  TL_ASSIGN_OR_RETURN(model::Cert row, model::FindByID<model::Cert>(id));
  if (row.is_gm_cert) return base::Fail(codes::Message("国密证书暂不支持！").Tr());
  std::vector<certutil::X509Ref> certs = certutil::ParseCertBytes(row.public_key);
  if (certs.empty()) return base::Fail(ErrNoAvaiableCert);
  ChainAndKeyPEM out;
  CertChain partial;
  // On failure, whatever the test walk collected in partial is exported instead, so the export
  // goes on. A non-test failure leaves partial empty, and only the leaf is exported.
  auto chain = FetchCertChain(certs.front().get(), row.is_test, false, &partial);
  out.chain = CertPEM(DerOf(certs.front().get())) + ChainPEM(chain ? *chain : partial);
  // A row without a key exports the chain alone, with key left empty.
  if (row.key_id == 0) return out;
  model::Key key;
  key.id = row.key_id;
  TL_RETURN_IF_ERROR(model::Find(key));
  TL_ASSIGN_OR_RETURN(certutil::KeyObject obj, certutil::DecryptPrivateKey(key.private_key, TLMasterKey()));
  TL_ASSIGN_OR_RETURN(out.key, certutil::PrivateKeyToPEM(obj, "", false));
  return out;
}

}  // namespace tlcore
