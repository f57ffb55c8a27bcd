/*
 * Turns parsed certificates into certs or ca_certs rows and stores them, builds list, detail and
 * clone views from stored rows, and moves certs rows in and out of the trash. Every save passes
 * through saveCert or InsertCertToDB. They look up a stored key when none is given and send CA
 * certificates to SaveCACert. End-entity rows go to StoreCertRow, which marks the key's CSR issued
 * and puts a trashed duplicate back. Both list functions reach ListPage, and the row type chosen
 * there decides which count and row queries run. The two row types share their common columns
 * through RowOf and SimpleOf.
 */
#include "internal/tlcore/cert.h"

#include <openssl/objects.h>
#include <openssl/x509.h>

#include <type_traits>

#include "codes/codes.h"
#include "internal/tlcore/ca_cert.h"
#include "internal/tlcore/cert_chain.h"
#include "internal/tlcore/key.h"
#include "internal/tlcore/log.h"
#include "model/model.h"
#include "pkg/base/log.h"
#include "pkg/helper/certutil/usage.h"

namespace tlcore {

namespace {

constexpr uint64_t kActive = 1;
constexpr uint64_t kTrash = 2;
// The usage mask the trash list passes; ListPage hands it to the query unchanged.
constexpr int64_t kAllUsages = 63;

std::string Display(const base::Time& t) { return base::FormatDisplay(t); }

// The list row of a certs or ca_certs row: the columns both tables share.
template <class Row>
CertSimple SimpleOf(const Row& r) {
  CertSimple c;
  c.id = r.id;
  c.hash = r.hash;
  c.tags = r.tags;
  c.common_name = r.common_name;
  c.sans = r.sans;
  c.not_before = Display(r.not_before);
  c.not_after = Display(r.not_after);
  c.issuer = r.issuer;
  // A key_id of 0 means no key is linked, which is what findCertKey yields when nothing matches.
  c.private_key_exist = r.key_id != 0;
  c.access_count = r.access_count;
  c.create_at = Display(r.create_at);
  // Whole seconds are compared, so a certificate whose not_after equals the current second already
  // counts as expired.
  c.expire = r.not_after.Unix() <= base::Time::Now().Unix();
  c.is_test = r.is_test;
  c.is_sm2 = r.is_gm_cert;
  // Carries the stored DER so GetAllSignCerts can parse the public key; the JSON form leaves it
  // out.
  c.der = r.public_key;
  // CA rows get is_root and is_ca and keep last_cert_id 0; end-entity rows keep is_root and is_ca
  // false.
  if constexpr (std::is_same_v<Row, model::CACert>) {
    c.is_root = r.is_root;
    c.is_ca = true;
  } else {
    c.last_cert_id = r.last_cert_id;
  }
  return c;
}

// The detail of a certs or ca_certs row read by id.
template <class Row>
base::Result<CertDetail> DetailOf(int64_t id) {
  // A missing id fails with FindByID's error, and a stored DER that no longer parses fails the
  // whole detail.
  TL_ASSIGN_OR_RETURN(Row row, model::FindByID<Row>(id));
  CertDetail d;
  d.id = id;
  d.brand_name = row.brand_name;
  d.key_id = row.key_id;
  d.access_at = row.access_at;
  d.access_count = row.access_count;
  d.create_at = row.create_at;
  d.tag = row.tags;
  d.is_test = row.is_test;
  TL_ASSIGN_OR_RETURN(d.cert, certutil::ParseCertificate(row.public_key));
  return d;
}

// Marks the CSR issued with the certificate; a failure is not reported.
void MarkCSRIssued(model::CSR csr, int64_t cert_id) {
  // An id of 0 means no CSR was found or looked up, so nothing is marked.
  if (csr.id == 0) return;
  if (auto s = model::SetCSRIssued(csr.id, cert_id, codes::Message("已颁发").Tr(), 1); !s) {
    base::log::Warning("tlcore.saveCert.SaveCSR: {}", s.error().message());
  }
}

// A failed lookup is logged with the caller's name and gives a default CSR with id 0, so the save
// goes on without a CSR link.
model::CSR FindCSROfKey(int64_t key_id, std::string_view caller) {
  auto csr = model::FindCSRWithKeyID(key_id);
  if (!csr) {
    base::log::Warning("tlcore.{}.FindCSRWithKeyID: {}", caller, csr.error().message());
    return {};
  }
  return *csr;
}

// Stores a built certs row, links and restores as saveCert describes.
base::Result<SavedCert> StoreCertRow(model::Cert& row, const model::CSR& csr) {
  TL_ASSIGN_OR_RETURN(model::SaveResult saved, model::SaveCert(row));
  // Runs also when the hash was stored already, so a duplicate save marks the CSR again.
  MarkCSRIssued(csr, saved.id);
  SavedCert out{saved.id, saved.existed};
  // A trashed duplicate is set back to active and reported as not existing, so InsertCertToDB logs
  // it as newly imported. If the status update fails, the error is returned after the CSR has
  // already been marked.
  if (saved.existed && saved.status == static_cast<int64_t>(kTrash)) {
    TL_RETURN_IF_ERROR(model::SetCertStatus(saved.id, kActive));
    out.existed = false;
  }
  return out;
}

// The count and the page come from two separate queries over the same parameters. The count covers
// all matching rows, not just this page.
template <class Row>
base::Result<CertList> ListPage(int64_t page, int64_t page_size, int64_t usage, std::string_view search,
                                std::vector<model::SortPair> sort, uint64_t status) {
  model::QueryListParams p;
  p.page = page;
  p.page_size = page_size;
  p.search = std::string(search);
  p.sort = std::move(sort);
  p.status = status;
  p.usage = usage;
  if constexpr (std::is_same_v<Row, model::Cert>) {
    TL_ASSIGN_OR_RETURN(int64_t count, model::GetCertListCount(p));
    TL_ASSIGN_OR_RETURN(auto rows, model::GetCertList(p));
    return DBCertsToCertList(rows, count);
  } else {
    TL_ASSIGN_OR_RETURN(int64_t count, model::GetCACertListCount(p));
    TL_ASSIGN_OR_RETURN(auto rows, model::GetCACertList(p));
    return DBCACerts2CertList(rows, count);
  }
}

}  // namespace

base::Result<CertList> ListCertRows(bool ca, int64_t page, int64_t page_size, int64_t usage,
                                    std::string_view search, std::string_view sort_column,
                                    std::string_view sort_direction, uint64_t status) {
  // Exactly one sort pair is built; column and direction are passed on as given, without checks
  // here.
  std::vector<model::SortPair> sort{{std::string(sort_column), std::string(sort_direction)}};
  if (ca) return ListPage<model::CACert>(page, page_size, usage, search, std::move(sort), status);
  return ListPage<model::Cert>(page, page_size, usage, search, std::move(sort), status);
}

// ---- JSON --------------------------------------------------------------------------

void to_json(nlohmann::ordered_json& j, const CertSimple& c) {
  // The der field is not written; ordered_json keeps the keys in this order.
  j = nlohmann::ordered_json{{"id", c.id},
                             {"hash", c.hash},
                             {"tags", c.tags},
                             {"common_name", c.common_name},
                             {"sans", c.sans},
                             {"not_before", c.not_before},
                             {"not_after", c.not_after},
                             {"issuer", c.issuer},
                             {"private_key_exist", c.private_key_exist},
                             {"access_count", c.access_count},
                             {"last_cert_id", c.last_cert_id},
                             {"create_at", c.create_at},
                             {"expire", c.expire},
                             {"is_test", c.is_test},
                             {"is_root", c.is_root},
                             {"is_sm2", c.is_sm2},
                             {"is_ca", c.is_ca}};
}

void to_json(nlohmann::ordered_json& j, const CertList& l) {
  j = nlohmann::ordered_json::object();
  j["count"] = l.count;
  // Starting from an empty array makes an empty list serialise as "certs": [] rather than null.
  j["certs"] = nlohmann::ordered_json::array();
  for (const auto& c : l.certs) j["certs"].push_back(c);
}

void to_json(nlohmann::ordered_json& j, const CertDetail& d) {
  // Values taken from the row, or reformatted from the certificate, such as PubLen 2048 as "2048
  // bits" or SignHash "SHA256" with SignAlgo "RSA" as "SHA256-RSA".
  nlohmann::ordered_json own{
      {"id", d.id},
      {"not_before", Display(d.cert.NotBefore)},
      {"not_after", Display(d.cert.NotAfter)},
      {"pub_len", std::to_string(d.cert.PubLen) + " bits"},
      {"sign_algo", d.cert.SignHash + "-" + d.cert.SignAlgo},
      {"brand_name", d.brand_name},
      {"cert_type", d.cert.Usage.Int()},
      {"key_usage", certutil::KeyUsages2String(d.cert.KeyUsages)},
      {"ext_key_usage", certutil::ExtKeyUsage2String(d.cert.ExtKeyUsages)},
      {"key_id", d.key_id},
      {"access_at", Display(d.access_at)},
      {"access_count", d.access_count},
      {"last_cert_id", 0},
      {"create_at", Display(d.create_at)},
      {"tag", d.tag},
      {"is_test", d.is_test},
      {"private_key_exist", d.key_id != 0},
  };
  j = nlohmann::ordered_json(d.cert);
  // Erasing first matters because assigning to a key that already exists keeps its old position.
  // After the erase, every key of own is appended at the end in the order above, after the
  // certificate's remaining keys.
  for (const auto& [key, value] : own.items()) j.erase(key);
  for (const auto& [key, value] : own.items()) j[key] = value;
}

void to_json(nlohmann::ordered_json& j, const CSRModel& m) {
  j = nlohmann::ordered_json{{"common_name", m.common_name},
                             {"originization", m.originization},
                             {"originization_unit", m.originization_unit},
                             {"province", m.province},
                             {"locality", m.locality},
                             {"country", m.country},
                             {"sans", m.sans},
                             {"email", m.email},
                             {"sign_hash", m.sign_hash},
                             {"key_algo", m.key_algo},
                             {"key_strength", m.key_strength},
                             {"ocsp_must_staple", m.ocsp_must_staple},
                             {"cert_id", m.cert_id},
                             {"priv_key_id", m.priv_key_id}};
}

// ---- Rows and views ------------------------------------------------------------

namespace {

// The columns certs and ca_certs rows take alike from a parsed certificate.
template <class Row>
Row RowOf(const certutil::Certificate& cert) {
  // key_id stays at the row's default; the callers set it after the key search.
  Row r;
  // The SHA-1 of the DER is the key that stops the same certificate from being stored twice.
  r.hash = cert.SHA1;
  r.common_name = cert.Subject.CommonName;
  r.sans = cert.SANs;
  r.not_before = cert.NotBefore;
  r.not_after = cert.NotAfter;
  r.issuer = cert.Issuer.CommonName;
  r.public_key = cert.Raw.Raw;
  r.brand_name = cert.BrandName;
  r.status = kActive;
  r.access_at = base::Time::Now();
  r.is_gm_cert = cert.IsSM2;
  r.is_test = cert.IsTest;
  r.usage_type = cert.Usage.Int();
  return r;
}

}  // namespace

model::Cert CertToDBCert(const certutil::Certificate& cert, std::string_view gm_enc_key,
                         std::string_view gm_enc_cert) {
  model::Cert r = RowOf<model::Cert>(cert);
  // The certificate's own PEM is only a default; InsertCertToDB replaces it with the chain text it
  // is given.
  r.chain = CertPEM(cert.Raw.Raw);
  r.gm_enc_key = std::string(gm_enc_key);
  r.gm_enc_cert = std::string(gm_enc_cert);
  return r;
}

model::CACert Cert2DBCACert(const certutil::Certificate& cert) {
  model::CACert r = RowOf<model::CACert>(cert);
  r.subject_key_id = cert.SubjectKeyID;
  r.pub_algo = cert.PubAlgo;
  r.brand_group = cert.BrandName;
  r.is_root = cert.IsRoot;
  r.is_common_use = !cert.IsLimit;
  return r;
}

// count is passed through and not taken from rows.size(); GetAllSignCerts passes 0 and sets the
// count itself.
CertList DBCertsToCertList(const std::vector<model::Cert>& rows, int64_t count) {
  CertList l{count, {}};
  for (const auto& r : rows) l.certs.push_back(SimpleOf(r));
  return l;
}

CertList DBCACerts2CertList(const std::vector<model::CACert>& rows, int64_t count) {
  CertList l{count, {}};
  for (const auto& r : rows) l.certs.push_back(SimpleOf(r));
  return l;
}

// ---- Saving ----------------------------------------------------------------------

int64_t findCertKey(const certutil::Certificate& cert, std::string_view caller) {
  // Starts as a success holding no key. A certificate without a usable X509 form therefore yields
  // 0 with no warning.
  base::Result<std::optional<model::Key>> found = std::optional<model::Key>{};
  if (cert.IsSM2) {
    // SM2 certificates use their SM2 form when there is one and fall back to the X509 form.
    const X509* x = cert.Raw.SM2 ? cert.Raw.SM2.get() : cert.Raw.X509.get();
    if (x) found = sm2matchCertKey(x);
  } else if (cert.Raw.X509) {
    found = matchCertKey(cert.Raw.X509.get());
  }
  if (!found) {
    base::log::Warning("tlcore.{}.MatchCertKey err: {}", caller, found.error().message());
    return 0;
  }
  return *found ? (*found)->id : 0;
}

base::Result<SavedCert> saveCert(const certutil::Certificate& cert, int64_t key_id) {
  // An explicit key_id skips the search; only 0 triggers it.
  if (key_id == 0) key_id = findCertKey(cert, "SaveCert");
  if (cert.IsCA) {
    model::CACert row = Cert2DBCACert(cert);
    row.key_id = key_id;
    // CA rows get no CSR link and go through SaveCACert, which also merges them into the brand
    // store.
    return tlcore::SaveCACert(row);
  }
  model::Cert row = CertToDBCert(cert, "", "");
  row.key_id = key_id;
  model::CSR csr;
  // Test certificates and certificates without a key skip the CSR lookup, so csr keeps id 0 and
  // StoreCertRow marks nothing.
  if (!cert.IsTest && key_id != 0) {
    csr = FindCSROfKey(key_id, "saveCert");
    row.csr_id = csr.id;
  }
  return StoreCertRow(row, csr);
}

base::Result<SavedBundle> SaveOneCert(std::string_view pem, int64_t key_id, std::string_view source) {
  std::vector<certutil::X509Ref> certs = certutil::DecodeCertPEM(pem);
  if (certs.empty()) return base::Fail("no certificate found");
  SavedBundle out;
  int64_t first_id = 0;
  for (const auto& x : certs) {
    auto cert = certutil::ParseCertificate(DerOf(x.get()));
    if (!cert) return base::Fail(cert.error());
    // CA certificates always get a key search, so the caller's key_id only ever reaches non-CA
    // certificates.
    auto saved = saveCert(*cert, cert->IsCA ? 0 : key_id);
    if (!saved) return base::Fail(saved.error());
    if (first_id == 0) first_id = saved->id;
    // Only the first non-CA certificate sets the id. For example, a bundle saved as CA 5, leaf 9
    // and leaf 12 returns id 9 with has_leaf true. CA 5 and CA 6 alone return id 5 with has_leaf
    // false.
    if (!cert->IsCA && !out.has_leaf) {
      out.has_leaf = true;
      out.id = saved->id;
    }
    // A line is logged for every certificate, duplicates included, and logging failures are
    // ignored.
    if (source == "import") {
      (void)LoggingSaveImportCert(cert->Subject.CommonName);
    } else if (source == "isOneClick") {
      (void)LoggingSaveOneClickCert(cert->Subject.CommonName);
    }
  }
  if (!out.has_leaf) out.id = first_id;
  return out;
}

base::Result<bool> InsertCertKeyToDB(const certutil::CertKeyPair& pair) {
  bool existed = false;
  // The certificate is stored before the key; with neither present the result is false.
  if (pair.Cert) {
    const certutil::Certificate& leaf = *pair.Cert;
    base::Result<SavedCert> saved;
    if (leaf.IsCA) {
      saved = InsertCACertToDB(leaf);
    } else {
      // The chain text is the leaf's trimmed PEM, then each chain certificate's trimmed PEM,
      // joined by single newlines. A CA leaf takes the other branch, and its chain is not kept.
      std::string chain = TrimmedPEM(leaf.Raw.Raw);
      for (const auto& c : pair.Chain) chain += "\n" + TrimmedPEM(c.Raw.Raw);
      saved = InsertCertToDB(leaf, chain, pair.SM2EncKey, pair.SM2EncCert);
    }
    if (!saved) return base::Fail(saved.error());
    existed = saved->existed;
  }
  if (pair.Key) {
    TL_ASSIGN_OR_RETURN(SavedKey key, savePrivateKey(*pair.Key, true));
    // The key's existed flag only counts when there is no certificate.
    if (!pair.Cert) existed = key.existed;
  }
  return existed;
}

base::Result<SavedCert> InsertCertToDB(const certutil::Certificate& cert, std::string_view chain,
                                       std::string_view gm_enc_key, std::string_view gm_enc_cert) {
  if (cert.IsCA) return base::Fail("failed to save, cert is CA, please use InsertCACertToDB");
  int64_t key_id = findCertKey(cert, "InsertCertToDB");
  model::Cert row = CertToDBCert(cert, gm_enc_key, gm_enc_cert);
  row.key_id = key_id;
  // Overrides the single-certificate PEM that CertToDBCert set.
  row.chain = std::string(chain);
  model::CSR csr;
  if (!cert.IsTest && key_id != 0) {
    csr = FindCSROfKey(key_id, "InsertCertToDB");
    row.csr_id = csr.id;
  }
  auto saved = StoreCertRow(row, csr);
  if (!saved) {
    base::log::Error("tlcore.InsertCertToDB.SaveCert: {}", saved.error().message());
    return saved;
  }
  // A certificate put back from the trash also counts as newly stored here; a logging failure is
  // ignored.
  if (!saved->existed) (void)LoggingImportCert("", cert.Subject.CommonName);
  return saved;
}

base::Result<int64_t> saveCertKeyPair(const certutil::Certificate& cert, const certutil::PrivateKey& key) {
  // The key is saved first and its id is passed on, so saveCert skips the key search. If the
  // certificate then fails, the key stays stored.
  TL_ASSIGN_OR_RETURN(SavedKey stored, savePrivateKey(key, false));
  TL_ASSIGN_OR_RETURN(SavedCert saved, saveCert(cert, stored.id));
  return saved.id;
}

// ---- Lists -------------------------------------------------------------------------

base::Result<CertList> GetCertList(int64_t page, int64_t page_size, int64_t usage, std::string_view search,
                                   std::string_view sort_column, std::string_view sort_direction) {
  return ListCertRows(false, page, page_size, usage, search, sort_column, sort_direction, kActive);
}

base::Result<CertList> GetTrashCertList(int64_t page, int64_t page_size) {
  // The trash list has no search and no usage filter, and it is sorted by creation time, newest
  // first.
  return ListCertRows(false, page, page_size, kAllUsages, "", "create_at", "desc", kTrash);
}

base::Result<CertList> GetCertListOfKey(int64_t key_id, int64_t page, int64_t page_size) {
  TL_ASSIGN_OR_RETURN(auto rows, model::GetRelatedCertWithKey(key_id, page, page_size, kActive));
  return DBCertsToCertList(rows.rows, rows.count);
}

base::Result<CertList> GetRelatedCertWithCSR(int64_t csr_id, int64_t page, int64_t page_size) {
  TL_ASSIGN_OR_RETURN(auto rows, model::GetRelatedCertWithCSR(csr_id, page, page_size, kActive));
  return DBCertsToCertList(rows.rows, rows.count);
}

base::Result<CertList> GetAllSignCerts() {
  TL_ASSIGN_OR_RETURN(auto certs, model::GetSignCertList());
  TL_ASSIGN_OR_RETURN(auto cas, model::GetSignCACertList());
  // The counts of 0 are placeholders; the final count is the number of rows kept after the RSA
  // filter.
  CertList all = DBCertsToCertList(certs, 0);
  for (auto& c : DBCACerts2CertList(cas, 0).certs) all.certs.push_back(std::move(c));
  CertList out;
  for (auto& c : all.certs) {
    // A row whose DER has no X509 form fails the whole list, not just that row.
    TL_ASSIGN_OR_RETURN(certutil::X509Ref x, ParseX509(c.der));
    if (certutil::KindOf(X509_get0_pubkey(x.get())) == certutil::KeyKind::kRSA) out.certs.push_back(std::move(c));
  }
  out.count = static_cast<int64_t>(out.certs.size());
  return out;
}

// ---- Trash -------------------------------------------------------------------------

namespace {

base::Status SetStatusLogged(int64_t id, uint64_t status) {
  // The row is read first, so an unknown id fails before any status change, and its common name is
  // available for the log line.
  TL_ASSIGN_OR_RETURN(model::Cert row, model::FindByID<model::Cert>(id));
  TL_RETURN_IF_ERROR(model::SetCertStatus(id, status));
  (void)(status == kTrash ? LoggingCertToTrash(row.common_name) : LoggingCertOutTrash(row.common_name));
  return {};
}

}  // namespace

base::Status DeleteCert(int64_t id) { return SetStatusLogged(id, kTrash); }
base::Status PutBackCert(int64_t id) { return SetStatusLogged(id, kActive); }

base::Status DeleteCertFromTrash(int64_t id) {
  model::Cert row;
  row.id = id;
  // Find fills the whole row by id. A missing row is logged at error level but returns success;
  // any other lookup error is returned.
  if (auto s = model::Find(row); !s) {
    base::log::Error("tlcore.DeleteCertFromTrash.GetCertDetail: {}", s.error().message());
    if (base::Is(s.error(), model::ErrRowNotFound)) return {};
    return s;
  }
  TL_RETURN_IF_ERROR(model::Delete(row));
  (void)LoggingDeleteCert(row.common_name);
  return {};
}

base::Status EmptyCertTrash() {
  // Passes the trash status, and the log line is written only when that succeeds.
  TL_RETURN_IF_ERROR(model::EmptyMarkedCert(kTrash));
  (void)LoggingEmptyCertTrash();
  return {};
}

// ---- Detail and clone -------------------------------------------------------------

base::Result<CertDetail> GetCertDetail(int64_t id, bool ca) {
  return ca ? DetailOf<model::CACert>(id) : DetailOf<model::Cert>(id);
}

base::Result<CSRModel> CertClone(int64_t id, bool reuse_key) {
  // Reads only the certs table; CA rows cannot be cloned through this.
  TL_ASSIGN_OR_RETURN(model::Cert row, model::FindByID<model::Cert>(id));
  TL_ASSIGN_OR_RETURN(certutil::Certificate cert, certutil::ParseCertificate(row.public_key));
  CSRModel m;
  m.common_name = cert.Subject.CommonName;
  m.originization = cert.Subject.Organization;
  m.originization_unit = cert.Subject.OrganizationalUnit;
  m.province = cert.Subject.Province;
  m.locality = cert.Subject.Locality;
  m.country = cert.Subject.Country;
  m.email = cert.Subject.Email;
  // Splits the SAN text on commas without trimming. "a.com,b.com" gives ["a.com","b.com"], "a, b"
  // gives ["a"," b"], and an empty text gives one empty string.
  for (size_t start = 0;;) {
    size_t comma = cert.SANs.find(',', start);
    m.sans.push_back(cert.SANs.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  m.sign_hash = cert.SignHash;
  m.key_algo = cert.PubAlgo;
  m.key_strength = cert.PubLen;
  m.cert_id = id;
  m.priv_key_id = reuse_key ? row.key_id : 0;
  // SM2 certificates are checked only in their SM2 form, with no fallback to X509. With no form at
  // all, ocsp_must_staple stays false.
  const X509* x = cert.IsSM2 ? cert.Raw.SM2.get() : cert.Raw.X509.get();
  if (x) {
    // The final 1 makes OBJ_txt2obj accept only a numeric dotted OID. A lastpos of -1 searches
    // from the first extension, and a result of 0 or more means the extension is present.
    base::Asn1ObjectPtr oid(OBJ_txt2obj(std::string(certutil::OIDOCSPMustStaple).c_str(), 1));
    m.ocsp_must_staple = oid && X509_get_ext_by_OBJ(x, oid.get(), -1) >= 0;
  }
  return m;
}

}  // namespace tlcore
