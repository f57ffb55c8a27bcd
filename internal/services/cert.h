// Routes of the stored certificates and CA certificates: lists with search,
// sort and usage filter, detail, tags, the trash, the calendar reminder of
// an expiry, the CA certificates that can issue test certificates, the
// certificates that can sign device profiles, the certificates of a CSR and
// the CSR form prefilled from a certificate. All sit behind the login check;
// every one answers the JSON envelope.
//
//   GET    /cert/list          HandleGetCertList         query page, pagesize, key, order_by, order, is_ca, cert_type
//   GET    /cert/detail        HandleGetCertDetail       query id, is_ca
//   POST   /cert/tag           HandleUpdateCertTag       form id, tags, is_ca
//   DELETE /cert/delete        HandleDeleteCert          query id, is_ca
//   GET    /cert/return_alert  HandleCertReturnAlert     query id
//   GET    /cert/ca/issuer     HandleGetIssuerCA         query sign_algo
//   GET    /cert/clone         HandleCertClone           query id, use_old_key
//   GET    /cert/sign/list     HandleGetSignCertList
//   GET    /csr/related_cert   HandleGetCSRRelatedCert   query page, pagesize, csr_id
//   GET    /trash/cert/list    HandleGetTrashCertList    query page, pagesize, is_ca
//   GET    /trash/cert/put_back   HandlePutBackCert      query id, is_ca
//   DELETE /trash/cert/delete  HandleDeleteCertFromTrash query id, is_ca
//   DELETE /trash/cert/empty   HandleEmptyCertTrash      query is_ca
//
// is_ca is true only for the exact text "true" and picks the CA table.
// Parameters are checked before any storage access (paging, then ids, then
// cert_type); failures of the core are logged and answered with code 1, and
// their texts never reach the answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "internal/response.h"
#include "internal/server/context.h"

namespace services {

void HandleGetCertList(server::Context& c, internal::ServiceResponse& resp);
void HandleGetCertDetail(server::Context& c, internal::ServiceResponse& resp);
void HandleUpdateCertTag(server::Context& c, internal::ServiceResponse& resp);
void HandleDeleteCert(server::Context& c, internal::ServiceResponse& resp);
void HandleCertReturnAlert(server::Context& c, internal::ServiceResponse& resp);
void HandleGetIssuerCA(server::Context& c, internal::ServiceResponse& resp);
void HandleCertClone(server::Context& c, internal::ServiceResponse& resp);
void HandleGetSignCertList(server::Context& c, internal::ServiceResponse& resp);
void HandleGetCSRRelatedCert(server::Context& c, internal::ServiceResponse& resp);
void HandleGetTrashCertList(server::Context& c, internal::ServiceResponse& resp);
void HandlePutBackCert(server::Context& c, internal::ServiceResponse& resp);
void HandleDeleteCertFromTrash(server::Context& c, internal::ServiceResponse& resp);
void HandleEmptyCertTrash(server::Context& c, internal::ServiceResponse& resp);

// The usage mask of a cert_type text: "" and "all" 63, "web" 2, "mail" 8,
// "code" 16, "doc" 32; nullopt for any other text.
std::optional<int64_t> CertTypeMask(std::string_view cert_type);

}  // namespace services
