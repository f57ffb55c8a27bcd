// The ACME client front: one interface over the version 1 and version 2
// protocol clients, and the version-neutral records the keystore stores
// (their JSON keys, types and key order are a stored format).
#pragma once

#include <openssl/evp.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/base/times.h"
#include "pkg/third/acme/acmev1/acme.h"
#include "pkg/third/acme/acmev2/acme.h"

namespace acme {

using Version = std::string;  // "v1" or "v2"
inline constexpr char kV1[] = "v1";
inline constexpr char kV2[] = "v2";

inline constexpr char DefaultAuthMethod[] = "dns-01";
inline constexpr char DefaultAuthPath[] = "_acme-challenge";
inline constexpr std::chrono::nanoseconds DefaultExpire = std::chrono::hours(24 * 365);
inline constexpr bool DefaultBundle = true;
// Bound of every wait of one client (authorization, order, nonce retries).
inline constexpr std::chrono::nanoseconds DefaultWaitTimeout = std::chrono::minutes(10);

inline const base::Error ErrKeyEmpty = base::Error::Sentinel("acme: Key is Empty");
inline const base::Error ErrorUnsupportVersion = base::Error::Sentinel("acme: Unsupport Version");
inline const base::Error ErrUnsupportedChallenge = base::Error::Sentinel("the acme server unsupported choose challenge");
inline const base::Error ErrUnsupportedAuthMethod = base::Error::Sentinel("the acme client unimplements auth method");

struct Challenge {
  std::string Type;
  std::string URI;
  std::string Token;
  std::string Status;
  std::optional<base::Error> Error;  // never serialised
  base::Time Validated;              // zero: 0001-01-01T00:00:00Z

  acmev1::Challenge ToV1() const;
  acmev2::Challenge ToV2() const;
};

struct ChallengeDetail {
  Challenge Chal;
  std::string Domain;
  std::string URI;
  std::string Method;
  std::string Path;
  std::string Value;
};

struct Order {
  std::vector<ChallengeDetail> Challenges;
  std::string URI;
  std::string FinalizeURL;
};

struct Account {
  std::string URI;
  std::vector<std::string> Contact;
  std::string AgreedTerms;
  std::string CurrentTerms;
  std::string Authz;
  std::string Authorizations;
  std::string Certificates;
  std::string Status;
  bool TermsAgreed = false;
  std::string OrdersURL;

  acmev1::Account ToV1() const;
  acmev2::Account ToV2() const;
};

void to_json(nlohmann::ordered_json& j, const Challenge& c);
void from_json(const nlohmann::ordered_json& j, Challenge& c);
void to_json(nlohmann::ordered_json& j, const ChallengeDetail& c);
void from_json(const nlohmann::ordered_json& j, ChallengeDetail& c);
void to_json(nlohmann::ordered_json& j, const Order& o);
void from_json(const nlohmann::ordered_json& j, Order& o);
void to_json(nlohmann::ordered_json& j, const Account& a);
void from_json(const nlohmann::ordered_json& j, Account& a);

struct CertResult {
  std::vector<std::string> Chain;  // DER, end-entity certificate first
  std::string URL;                 // version 1 only
};

class Client {
 public:
  virtual ~Client() = default;
  virtual base::Result<Order> Accept(const base::Context& ctx, Order order) = 0;
  virtual base::Result<Order> Authorize(const base::Context& ctx, const std::vector<std::string>& domains) = 0;
  virtual base::Result<CertResult> CreateCert(const base::Context& ctx, std::string_view csr_der,
                                              const Order& order) = 0;
  virtual base::Result<Account> Register(const base::Context& ctx, const std::vector<std::string>& contacts) = 0;
  virtual base::Status RevokeAuthz(const base::Context& ctx, Order& order) = 0;
  virtual std::string String() const = 0;
  virtual base::Result<Account> UpdateAccount(const base::Context& ctx, const Account& acct) = 0;
};

// The challenge type, record prefix, lifetime and bundle flag of one client.
struct FrontSettings {
  std::string AuthzMethod;
  std::string AuthPath;
  std::chrono::nanoseconds Expire = DefaultExpire;
  bool Bundle = DefaultBundle;
};

// What a client does its work with; the defaults are the shared outbound
// client, the system clock and DefaultWaitTimeout. Tests replace them.
struct ClientOptions {
  std::function<base::Result<httpclient::Response>(const httpclient::Request&)> HTTPClient;
  std::shared_ptr<acmev2::Clock> V2Clock;  // version 2 only
  std::chrono::nanoseconds WaitTimeout = DefaultWaitTimeout;
};

// A client of the version ("v1" or "v2", exactly) with the account key; an
// empty directory URL, challenge type or prefix takes the package default.
base::Result<std::unique_ptr<Client>> NewClient(const Version& version, std::shared_ptr<EVP_PKEY> key,
                                                const std::string& dir_url, const std::string& authz_method,
                                                const std::string& auth_path, const ClientOptions& opts = {});

// The sub-domain part of a name (everything before its registrable domain);
// empty when the name is itself registrable or does not split.
std::string SubDomain(const std::string& domain);

}  // namespace acme
