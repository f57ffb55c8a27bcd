#include "internal/tlcore/cert_install.h"

#include <string>
#include <vector>

#include "internal/tlcore/cert_chain.h"
#include "pkg/helper/certinst/certinst.h"
#include "pkg/helper/certutil/pkcs12.h"

namespace tlcore {
namespace {

// The PKCS#12 data lives only between the two calls below, in memory; its
// password protects nothing beyond that and is one fixed character.
constexpr char kInstallPfxPassword[] = "1";

}  // namespace

base::Status InstallCert(int64_t id, bool ca) {
  TL_ASSIGN_OR_RETURN(CertChainKey bundle, GetCertChainAndPrivateKey(id, ca));
  if (bundle.Cert.empty()) return base::Fail("no certificate to install");
  std::vector<certutil::X509Ref> cas(bundle.Cert.begin() + 1, bundle.Cert.end());
  TL_ASSIGN_OR_RETURN(std::string pfx,
                      certutil::EncodeLegacyPKCS12(bundle.PrivateKey, bundle.Cert.front().get(), cas,
                                                   kInstallPfxPassword));
  return certinst::ImportCert(pfx, kInstallPfxPassword);
}

}  // namespace tlcore
