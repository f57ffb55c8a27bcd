/*
 * Derives a name's registrable domain with libpsl, after dropping one trailing dot and refusing
 * names with an empty label.
 */
#include "pkg/helper/publicsuffix.h"

#include <libpsl.h>

namespace helper {

base::Result<std::string> RegistrableDomain(std::string_view name) {
  std::string n(name);
  if (!n.empty() && n.back() == '.') n.pop_back();
  if (n.empty() || n.front() == '.' || n.find("..") != std::string::npos) {
    return base::Fail("publicsuffix: empty label in domain " + n);
  }
  // The list is loaded once, on the first call; a failed load stays null, so every later call
  // fails too.
  static const psl_ctx_t* psl = psl_latest(nullptr);
  if (psl == nullptr) return base::Fail("publicsuffix: no list loaded");
  const char* reg = psl_registrable_domain(psl, n.c_str());
  if (reg == nullptr) return base::Fail("publicsuffix: cannot derive eTLD+1 for domain " + n);
  return std::string(reg);
}

}  // namespace helper
