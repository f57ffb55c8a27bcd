// The open keystore's CA certificates as the CA brand store's outside
// storage, and chains from the brand store.
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <vector>

#include "model/schema.h"
#include "pkg/base/context.h"
#include "pkg/base/ossl.h"
#include "pkg/base/result.h"
#include "utils/ubrand/ubrand.h"

namespace tlcore {

// The brand store's storage over the open keystore. It has no state: every
// load reads the keystore that is open at that moment.
class tlchain : public ubrand::ExtStorage {
 public:
  // Every active CA certificate of the keystore as a brand, in storage order,
  // with the current local time as fourteen digits as version. Errors:
  // "get ca certs: ...", "to ca brands: parse brand(<id>): ...".
  base::Result<ubrand::LoadedBrands> LoadCABrands() override;
  // Brands the store learned by itself are not written to the keystore:
  // accepts any list and does nothing.
  base::Status SaveCABrands(const std::vector<std::shared_ptr<ubrand::CABrand>>& brands) override;
};

// The process's one adapter instance (kc).
std::shared_ptr<tlchain> ChainStorage();

// A brand from a ca_certs row: the row's DER parsed, named by CertToBrand.
base::Result<ubrand::CABrand> toUbrand(const model::CACert& row);
// toUbrand of each row in order; the first failure fails all.
base::Result<std::vector<ubrand::CABrand>> toUbrands(const std::vector<model::CACert>& rows);

// The chain above cert from the brand store: its issuer first, a root last.
// Issuers the store does not know may be downloaded on this thread, within
// ctx. The store's error ("get cert chain failed") is returned unchanged.
base::Result<std::vector<base::X509Ptr>> fetchCertChain(const base::Context& ctx, X509* cert);

}  // namespace tlcore
