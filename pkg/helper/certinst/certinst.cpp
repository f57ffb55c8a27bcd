#include "pkg/helper/certinst/certinst.h"

#include "pkg/helper/certstore/certstore.h"

namespace certinst {

base::Status ImportCert(std::string_view pfx, std::string_view password) {
  certstore::Store store;
  auto st = store.Import(pfx, password);
  store.Close();
  if (!st) return base::Fail("Import cert to KeyChain fail", st.error());
  return {};
}

}  // namespace certinst
