// A client of the Tencent Cloud DNS API of the older generation (CNS,
// version 2): signed GET requests to "/v2/index.php" under
// config::QCloudCNSURL(). A fresh random nonce is drawn for every request.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/result.h"

namespace qcloud {

inline constexpr char kPath[] = "/v2/index.php";
inline constexpr std::chrono::milliseconds kTimeout{30'000};

using Params = std::map<std::string, std::string>;

// The common part of every answer.
struct BaseResponse {
  int64_t Code = 0;
  std::string Message, CodeDesc;
  // "[code](codeDesc): message" when Code is not 0.
  base::Status Error() const;
};

struct Domain {
  int64_t Id = 0;
  std::string Name, Owner, Records, CreatedOn, UpdatedOn;
};

struct Record {
  int64_t Id = 0;
  std::string Name, Value, Type, Line, UpdatedOn;
};

// The text that is signed: method, host and path, "?", and every
// parameter as key=value ("_" in keys turned into ".", values raw), sorted
// and joined with "&".
std::string SignText(const Params& params, std::string_view method, std::string_view host_and_path);

// Standard Base64 of the HMAC-SHA1 (HMAC-SHA256 when hash is "sha256") of
// the signed text under the secret key.
std::string signature(const Params& params, std::string_view method, std::string_view host_and_path,
                      std::string_view secret_key, std::string_view hash);

// Answers are read with the shared reader of outside answers
// (helper::ParseAnswer), keys matched without regard to letter case
// (helper::NameMatch::kAnyCase); an answer that does not decode or has a key
// of the wrong type fails with "读取响应错误: ...".

// The records of a RecordList answer. The domain's "id" and the counts in
// "info" must be decimal numbers inside JSON strings.
base::Result<std::vector<Record>> ReadRecordList(const nlohmann::json& answer);

class Client {
 public:
  Client(std::string secret_id, std::string secret_key)
      : secret_id_(std::move(secret_id)), secret_key_(std::move(secret_key)) {}

  // The first 100 domains of the account.
  base::Result<std::vector<Domain>> DomainList() const;
  base::Result<std::vector<Record>> RecordList(std::string_view domain) const;

  // One signed call of action with params; the decoded answer (whose
  // common part has already been checked).
  base::Result<nlohmann::json> request(std::string_view action, Params params) const;

 private:
  std::string secret_id_, secret_key_;
};

}  // namespace qcloud
