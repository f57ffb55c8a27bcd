// Cloudflare (API version 4, global API key and account e-mail).
#pragma once

#include <chrono>

#include "pkg/third/dnsprovider/provider.h"

namespace cloudflare {

inline constexpr int kTTL = 120;
inline constexpr std::chrono::milliseconds kTimeout{10'000};

class DNSProvider : public dnsprovider::Provider {
 public:
  DNSProvider(std::string email, std::string key) : email_(std::move(email)), key_(std::move(key)) {}
  base::Result<std::string> AddRecord(const dns_model::PushToCloudParams& params) override;
  base::Status DeleteRecord(std::string_view record_id, std::string_view domain) override;

 private:
  base::Result<std::string> ZoneID(std::string_view domain) const;
  std::string email_, key_;
};

// Fails with "invalid credentials: key & email must not be empty" when
// "LoginEmail" or "GlobalAPIKey" is empty.
base::Result<DNSProvider> NewDNSProvider(const dnsprovider::Credentials& creds);

}  // namespace cloudflare
