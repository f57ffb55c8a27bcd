// DNSPod: form posts carrying the login token ("ID,Token") and the answer
// format "json"; a status code "1" means success. The login token is a
// credential and never written to any output.
#pragma once

#include <chrono>
#include <utility>

#include "pkg/third/dnsprovider/provider.h"

namespace dnspod {

inline constexpr char kTTL[] = "600";
inline constexpr std::chrono::milliseconds kTimeout{10'000};

class DNSProvider : public dnsprovider::Provider {
 public:
  explicit DNSProvider(std::string login_token) : login_token_(std::move(login_token)) {}
  base::Result<std::string> AddRecord(const dns_model::PushToCloudParams& params) override;
  base::Status DeleteRecord(std::string_view record_id, std::string_view domain) override;
  // The id and name of the domain named exactly domain (the last one listed).
  base::Result<std::pair<std::string, std::string>> GetHostedZone(std::string_view domain) const;

 private:
  std::string login_token_;
};

base::Result<DNSProvider> NewDNSProvider(const dnsprovider::Credentials& creds);

}  // namespace dnspod
