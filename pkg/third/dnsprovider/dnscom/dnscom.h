// The dnscom DNS hosting service: HTTPS GETs whose query carries the API
// key, the time and an MD5 "hash" over the sorted form and the API secret.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "pkg/third/dnsprovider/provider.h"

namespace dnscom {

inline constexpr char kTTL[] = "300";
inline constexpr std::chrono::milliseconds kTimeout{30'000};

// The query of a request: apiKey, timestamp and params with "hash" (the
// lower-case hexadecimal MD5 of the sorted form encoding followed by the
// secret) added, again form-encoded with sorted keys.
std::string SignedQuery(std::map<std::string, std::string> params, const std::string& api_key,
                        const std::string& api_secret, int64_t timestamp);

class DNSProvider : public dnsprovider::Provider {
 public:
  DNSProvider(std::string key, std::string secret) : key_(std::move(key)), secret_(std::move(secret)) {}
  base::Result<std::string> AddRecord(const dns_model::PushToCloudParams& params) override;
  base::Status DeleteRecord(std::string_view record_id, std::string_view domain) override;
  base::Result<int64_t> getDomainID(std::string_view domain) const;

 private:
  std::string key_, secret_;
};

base::Result<DNSProvider> NewDNSProvider(const dnsprovider::Credentials& creds);

}  // namespace dnscom
