/*
 * Serves the open keystore's active CA rows to the CA brand store: LoadCABrands turns them into
 * brands through toUbrands, and ChainStorage hands out one shared adapter. fetchCertChain asks the
 * global brand store for a chain and turns each certificate into an owned OpenSSL handle.
 */
#include "internal/tlcore/tlchain.h"

#include <fmt/format.h>

#include "model/queries.h"
#include "utils/vediv/certificate.h"

namespace tlcore {

base::Result<ubrand::CABrand> toUbrand(const model::CACert& row) {
  auto cert = vediv::ParseCertificate(row.public_key);
  // The row's id goes into the message and the parse error stays attached as its cause, so the one
  // bad row can be found.
  if (!cert) return base::Fail(base::Error::WithCause(fmt::format("parse brand({}): {}", row.id, cert.error().message()), cert.error()));
  return ubrand::CertToBrand(*cert);
}

base::Result<std::vector<ubrand::CABrand>> toUbrands(const std::vector<model::CACert>& rows) {
  std::vector<ubrand::CABrand> out;
  out.reserve(rows.size());
  for (const model::CACert& row : rows) {
    TL_ASSIGN_OR_RETURN(ubrand::CABrand brand, toUbrand(row));
    out.push_back(std::move(brand));
  }
  return out;
}

base::Result<ubrand::LoadedBrands> tlchain::LoadCABrands() {
  // The argument 1 selects the rows the tests add with status 1; rows with status 2 are not
  // loaded.
  TL_ASSIGN_OR_WRAP(std::vector<model::CACert> rows, model::GetCACerts(1), "get ca certs");
  TL_ASSIGN_OR_WRAP(std::vector<ubrand::CABrand> brands, toUbrands(rows), "to ca brands");
  std::string version;
  // Keeps only the digits of the formatted local time, so the separators drop out and the version
  // changes with each second.
  for (char c : base::FormatDisplay(base::Time::Now())) {  // "2024-03-05 14:07:33"
    if (c >= '0' && c <= '9') version.push_back(c);
  }
  return ubrand::LoadedBrands{std::move(brands), std::move(version)};
}

base::Status tlchain::SaveCABrands(const std::vector<std::shared_ptr<ubrand::CABrand>>&) { return {}; }

std::shared_ptr<tlchain> ChainStorage() {
  // A function-local static, created once on the first call even when threads race; every caller
  // shares it.
  static const std::shared_ptr<tlchain> kc = std::make_shared<tlchain>();
  return kc;
}

base::Result<std::vector<base::X509Ptr>> fetchCertChain(const base::Context& ctx, X509* cert) {
  TL_ASSIGN_OR_RETURN(auto chain, ubrand::GetStore()->GetCertChain(ctx, vediv::TransX509(cert)));
  std::vector<base::X509Ptr> out;
  out.reserve(chain.size());
  for (const vediv::Certificate& c : chain) {
    X509* x = c.GetX509() != nullptr ? c.GetX509() : c.GetSM2();
    // X509_up_ref gives the returned handle its own reference, so it stays valid after the store's
    // Certificate is gone. Entries with neither form, or whose reference fails, are skipped, so
    // the result can be shorter than the store's chain.
    if (x == nullptr || X509_up_ref(x) != 1) continue;
    out.emplace_back(x);
  }
  return out;
}

}  // namespace tlcore
