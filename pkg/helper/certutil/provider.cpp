#include "pkg/helper/certutil/provider.h"

#include <openssl/provider.h>

#include <cstdlib>
#include <mutex>
#include <optional>

#include "pkg/base/ossl.h"

namespace certutil {

base::Status LoadProviders() {
  static std::once_flag once;
  static std::optional<base::Error> failure;
  // Loaded providers stay for the life of the process.
  static OSSL_PROVIDER* loaded[2] = {};
  std::call_once(once, [] {
    int i = 0;
    for (const char* name : {"default", "legacy"}) {
      loaded[i] = OSSL_PROVIDER_load(nullptr, name);
      if (loaded[i++] == nullptr) {
        failure = base::Error(std::string("load OpenSSL provider ") + name + ": " + base::OpensslErrorText());
        return;
      }
    }
    // Handed back just before OpenSSL's own clean-up at exit (registered
    // earlier, so it runs later), which would otherwise leave them behind.
    std::atexit([] {
      for (OSSL_PROVIDER*& p : loaded) {
        if (p != nullptr) OSSL_PROVIDER_unload(p);
        p = nullptr;
      }
    });
  });
  if (failure) return base::Fail(*failure);
  return {};
}

}  // namespace certutil
