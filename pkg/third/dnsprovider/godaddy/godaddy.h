// GoDaddy domains API ("sso-key" authorization). A PUT of a record set
// replaces every record in it, so placing a value reads the TXT set and
// writes it back with the value added, and removal takes away that value
// only (deleting the set when nothing else is left).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "pkg/third/dnsprovider/provider.h"

namespace godaddy {

inline constexpr int kTTL = 600;
inline constexpr std::chrono::milliseconds kTimeout{10'000};

struct DNSRecord {
  std::string Type, Name, Data;
  int64_t Priority = 0;  // left out when 0
  int64_t TTL = 0;       // left out when 0
  friend bool operator==(const DNSRecord&, const DNSRecord&) = default;
};

std::string RecordsJSON(const std::vector<DNSRecord>& records);
base::Result<std::vector<DNSRecord>> ParseRecords(std::string_view json_text);

// The set to write when placing ours: every existing record whose data
// differs from ours, then ours.
std::vector<DNSRecord> MergeRecord(const std::vector<DNSRecord>& existing, const DNSRecord& ours);
// The set without the records holding value.
std::vector<DNSRecord> WithoutValue(const std::vector<DNSRecord>& existing, std::string_view value);

class DNSProvider : public dnsprovider::Provider {
 public:
  DNSProvider(std::string key, std::string secret) : key_(std::move(key)), secret_(std::move(secret)) {}
  base::Result<std::string> AddRecord(const dns_model::PushToCloudParams& params) override;
  // record_id is the record value and domain the fully qualified name.
  base::Status DeleteRecord(std::string_view record_id, std::string_view domain) override;

 private:
  struct Reply {
    long status = 0;
    std::string body;
  };
  base::Result<Reply> makeRequest(const std::string& method, const std::string& path, const std::string& body) const;
  base::Result<std::vector<DNSRecord>> readRecords(const std::string& path) const;
  base::Status updateRecords(const std::vector<DNSRecord>& records, const std::string& path) const;
  std::string key_, secret_;
};

base::Result<DNSProvider> NewDNSProvider(const dnsprovider::Credentials& creds);

}  // namespace godaddy
