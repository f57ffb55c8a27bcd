// ACME accounts of the open keystore (one per protocol version and provider,
// the account key sealed under the master key in the keys table) and the
// ACME clients that applications and completions use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/tlcore/acme_conf.h"
#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/third/acme/acme/acme.h"

namespace tlcore {

// ext_type and key_type of an account key row.
inline constexpr char kAcmeKeyType[] = "tl_acme_key";

struct AcmeClient {
  std::unique_ptr<acme::Client> client;
  int64_t account_id = 0;  // accounts row id
};

// For a new application: the active account of the configuration's version
// and provider, or a new one registered now (contact "mailto:" + email when
// email is given).
base::Result<AcmeClient> GetAcmeClient(const base::Context& ctx, const std::string& authz_type,
                                       const std::string& email, const AcmeConfig& cfg);
// For completing a stored order: the recorded configuration and account
// (whatever its row status).
base::Result<std::unique_ptr<acme::Client>> GetOrderAcmeClient(const base::Context& ctx,
                                                               const std::string& authz_type, int64_t config_id,
                                                               int64_t account_id);

// "acmev1:" or "acmev2:" + provider; other versions fail.
base::Result<std::string> getAcmeInfo(const std::string& version, const std::string& provider);

}  // namespace tlcore
