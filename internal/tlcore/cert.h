// The end-entity certificates of the open keystore (certs table): saving
// parsed certificates with their stored key and CSR, lists, the trash, the
// detail view and the CSR form prefilled from a certificate.
//
// A certificate is stored once per SHA-1 of its DER: saving it again adds no
// row and keeps the stored row's links; a trashed duplicate is put back and
// reported as newly stored. CA certificates met here go to the ca_certs
// table (ca_cert.h). Key-search failures never stop a save: they are logged
// and the certificate is stored without key. All operations run on the
// caller's thread and may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/schema.h"
#include "pkg/base/result.h"
#include "pkg/helper/certutil/cert.h"
#include "pkg/helper/certutil/convert.h"
#include "pkg/helper/certutil/key.h"

namespace tlcore {

// One row of a certificate list (end-entity or CA).
struct CertSimple {
  int64_t id = 0;
  std::string hash;
  std::string tags;
  std::string common_name;
  std::string sans;
  std::string not_before;  // year-month-day hour:minute:second
  std::string not_after;
  std::string issuer;
  bool private_key_exist = false;
  int64_t access_count = 0;
  int64_t last_cert_id = 0;
  std::string create_at;
  bool expire = false;
  bool is_test = false;
  bool is_root = false;
  bool is_sm2 = false;
  bool is_ca = false;
  std::string der;  // the certificate itself; never serialised
};
void to_json(nlohmann::ordered_json& j, const CertSimple& c);

// A page of certificates with the number of all rows of the query.
struct CertList {
  int64_t count = 0;
  std::vector<CertSimple> certs;
};
// "count", then "certs".
void to_json(nlohmann::ordered_json& j, const CertList& l);

// The detail view: the parsed certificate's keys, then the row's own.
struct CertDetail {
  certutil::Certificate cert;
  int64_t id = 0;
  std::string brand_name;
  int64_t key_id = 0;
  base::Time access_at;
  int64_t access_count = 0;
  base::Time create_at;
  std::string tag;
  bool is_test = false;
};
void to_json(nlohmann::ordered_json& j, const CertDetail& d);

// The CSR form prefilled from a stored certificate.
struct CSRModel {
  std::string common_name;
  std::string originization;
  std::string originization_unit;
  std::string province;
  std::string locality;
  std::string country;
  std::vector<std::string> sans;
  std::string email;
  std::string sign_hash;
  std::string key_algo;
  int64_t key_strength = 0;
  bool ocsp_must_staple = false;
  int64_t cert_id = 0;
  int64_t priv_key_id = 0;
};
void to_json(nlohmann::ordered_json& j, const CSRModel& m);

// ---- Rows and views ------------------------------------------------------------

// A new certs row (not stored) from a parsed certificate: status 1, access
// now, the certificate's own PEM as chain, the SM2 encryption texts given.
model::Cert CertToDBCert(const certutil::Certificate& cert, std::string_view gm_enc_key,
                         std::string_view gm_enc_cert);

CertList DBCertsToCertList(const std::vector<model::Cert>& rows, int64_t count);
// As above for ca_certs rows: last_cert_id 0, is_root from the row, is_ca.
CertList DBCACerts2CertList(const std::vector<model::CACert>& rows, int64_t count);

// ---- Saving ----------------------------------------------------------------------

struct SavedCert {
  int64_t id = 0;
  bool existed = false;  // stored already and active
};

// The stored key of a parsed certificate (the SM2 or X.509 form); 0 when
// none matches or the search fails (logged at warning level with caller).
int64_t findCertKey(const certutil::Certificate& cert, std::string_view caller);

// Stores one parsed certificate with key_id (0: search the stored keys). A
// CA goes to ca_certs. A non-test certificate with a key is linked to the
// first CSR of that key, which is marked issued (also when the certificate
// was stored already).
base::Result<SavedCert> saveCert(const certutil::Certificate& cert, int64_t key_id);

// Every certificate of a PEM bundle, in order: CAs with key search, others
// with key_id. Logs a line per certificate for source "import" and
// "isOneClick". Returns the id of the first non-CA certificate (else of the
// first one) and whether the bundle held a non-CA certificate. The first
// failure stops the loop; certificates stored before it stay.
struct SavedBundle {
  int64_t id = 0;
  bool has_leaf = false;
};
base::Result<SavedBundle> SaveOneCert(std::string_view pem, int64_t key_id, std::string_view source);

// An uploaded leaf (its chain kept as the stored chain text) and key; the
// key is then given to the matching certificates without key. Returns the
// leaf's already-stored flag, else the key's.
base::Result<bool> InsertCertKeyToDB(const certutil::CertKeyPair& pair);

// An uploaded or downloaded end-entity certificate with its chain text and
// SM2 encryption texts. Refuses a CA with "failed to save, cert is CA,
// please use InsertCACertToDB". Logs "手动导入证书(...)" when newly stored.
base::Result<SavedCert> InsertCertToDB(const certutil::Certificate& cert, std::string_view chain,
                                       std::string_view gm_enc_key, std::string_view gm_enc_cert);

// Stores the key (once) and the certificate with it; returns the
// certificate's id.
base::Result<int64_t> saveCertKeyPair(const certutil::Certificate& cert, const certutil::PrivateKey& key);

// ---- Lists -------------------------------------------------------------------------

// One page of certs (ca false) or ca_certs rows with the status, the search
// and one sort pair; the usage mask filters certs only. Shared by both stores.
base::Result<CertList> ListCertRows(bool ca, int64_t page, int64_t page_size, int64_t usage,
                                    std::string_view search, std::string_view sort_column,
                                    std::string_view sort_direction, uint64_t status);

base::Result<CertList> GetCertList(int64_t page, int64_t page_size, int64_t usage, std::string_view search,
                                   std::string_view sort_column, std::string_view sort_direction);
base::Result<CertList> GetTrashCertList(int64_t page, int64_t page_size);
base::Result<CertList> GetCertListOfKey(int64_t key_id, int64_t page, int64_t page_size);
base::Result<CertList> GetRelatedCertWithCSR(int64_t csr_id, int64_t page, int64_t page_size);
// Active RSA certificates with a key that can sign: end-entity rows (not
// SM2), then CA rows (neither SM2 nor test), each newest first.
base::Result<CertList> GetAllSignCerts();

// ---- Trash (activity-log failures are not reported) ------------------------------

base::Status DeleteCert(int64_t id);
base::Status PutBackCert(int64_t id);
// A missing row counts as success.
base::Status DeleteCertFromTrash(int64_t id);
base::Status EmptyCertTrash();

// ---- Detail and clone -------------------------------------------------------------

// The ca_certs row (ca) or the certs row with the id; access is not counted.
base::Result<CertDetail> GetCertDetail(int64_t id, bool ca);
// The CSR form of a certs row; priv_key_id is the row's key only with reuse.
base::Result<CSRModel> CertClone(int64_t id, bool reuse_key);

}  // namespace tlcore
