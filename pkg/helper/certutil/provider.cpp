#include "pkg/helper/certutil/provider.h"

#include <openssl/provider.h>

#include <mutex>
#include <optional>

#include "pkg/base/ossl.h"

namespace certutil {

base::Status LoadProviders() {
  static std::once_flag once;
  static std::optional<base::Error> failure;
  std::call_once(once, [] {
    for (const char* name : {"default", "legacy"}) {
      // Loaded providers stay for the life of the process.
      if (OSSL_PROVIDER_load(nullptr, name) == nullptr) {
        failure = base::Error(std::string("load OpenSSL provider ") + name + ": " + base::OpensslErrorText());
        return;
      }
    }
  });
  if (failure) return base::Fail(*failure);
  return {};
}

}  // namespace certutil
