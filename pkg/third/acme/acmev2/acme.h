// The ACME version 2 protocol client (RFC 8555).
//
// Accounts (create, look up, update), orders for DNS identifiers,
// authorizations and their challenges, finalization with a CSR, certificate
// download, authorization deactivation and certificate revocation. Every POST
// is a JWS signed with the account key; every read of an account, order,
// authorization, challenge or certificate is a POST-as-GET (signed, empty
// payload), and a challenge is accepted by posting {}.
//
// The client caches the server's directory and the account URL, keeps a pool
// of replay nonces, and retries a POST the server rejects with badNonce. Its
// wait loops (orders, authorizations, the nonce retry) back off 1, 2, 4, 8,
// then 10 seconds plus up to a second of jitter, or follow the server's
// Retry-After, and end at a deadline (WaitTimeout, 10 minutes by default)
// with the context's error.
//
// A Client may be used by several threads at once. Locks: the directory lock
// (directory download, account URL lookup) is taken before the nonce lock.
#pragma once

#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/base/times.h"
#include "pkg/helper/httpclient/httpclient.h"
#include "pkg/third/acme/acmejws/clock.h"
#include "pkg/third/acme/acmejws/jws.h"

namespace acmev2 {

// The built-in directory when neither the client nor TL_ACME_V2_DIRECTORY
// names one.
inline constexpr char kLetsEncryptURL[] = "https://acme-v02.api.letsencrypt.org/directory";
// The product token of the User-Agent header of every request.
inline constexpr char kUserAgent[] = "Tessellock-ACME/2";
// Certificate downloads: at most 5 MiB and five certificates.
inline constexpr std::size_t kMaxChainSize = 5u << 20;
inline constexpr int kMaxChainLength = 5;
inline constexpr auto kDefaultWaitTimeout = std::chrono::minutes(10);

inline const base::Error& ErrUnsupportedKey = acmejws::ErrUnsupportedKey;

using Header = std::vector<std::pair<std::string, std::string>>;

struct AuthzID {
  std::string Type;   // "dns"
  std::string Value;  // a domain name
};

struct Subproblem {
  std::string Type;
  std::string Detail;
  std::optional<AuthzID> Identifier;
};

// A problem document of the server. As an error (ToError) its text is
// "acme: <type>: <detail>" and the record is found again with AsProblem.
struct Error {
  long StatusCode = 0;
  std::string Type;
  std::string Detail;
  std::vector<Subproblem> Subproblems;
  acmev2::Header Header;
  std::string Text() const { return "acme: " + Type + ": " + Detail; }
};

struct Directory {
  std::string NewNonceURL, NewAccountURL, NewOrderURL, NewAuthzURL, RevokeCertURL, KeyChangeURL;
  std::string Terms;
  std::string Website;
  std::vector<std::string> CAA;
  bool ExternalAccountRequired = false;
};

struct Account {
  std::string URL;
  std::string Status;
  std::vector<std::string> Contact;
  bool TermsAgreed = false;
  std::string OrdersURL;
};

struct Order {
  std::string URL;
  std::string Status;
  base::Time Expires;
  std::vector<AuthzID> Identifiers;
  base::Time NotBefore;
  base::Time NotAfter;
  std::optional<acmev2::Error> Error;
  std::vector<std::string> Authorizations;
  std::string FinalizeURL;
  std::string CertificateURL;
  base::Time RetryAfter;  // zero when the reply gave none
};

struct Challenge {
  std::string Type;
  std::string URL;
  std::string Token;
  base::Time Validated;
  std::string Status;  // "unknown" when the server sent none
  std::optional<acmev2::Error> Error;
};

struct Authorization {
  std::string URL;
  std::string Status;
  AuthzID Identifier;
  bool Wildcard = false;
  base::Time Expires;
  std::vector<Challenge> Challenges;
};

using CRLReasonCode = int;

// Error kinds carried by base::Error (see the As* readers below).
struct OrderInvalidError {
  std::optional<acmev2::Order> Order;
  std::string Text() const;
};
struct OrderPendingError {
  acmev2::Order Order;
  std::string Text() const { return "acme: order is pending due to incomplete authorization"; }
};
struct AuthorizationError {
  std::optional<acmev2::Authorization> Authorization;
  std::string Text() const;
};

base::Error ToError(const Error& problem);
base::Error ToError(const OrderInvalidError& e);
base::Error ToError(const OrderPendingError& e);
base::Error ToError(const AuthorizationError& e);
// The record an error carries, or nullptr.
inline const Error* AsProblem(const base::Error& e) { return e.As<Error>(); }
inline const OrderInvalidError* AsOrderInvalid(const base::Error& e) { return e.As<OrderInvalidError>(); }
inline const OrderPendingError* AsOrderPending(const base::Error& e) { return e.As<OrderPendingError>(); }
inline const AuthorizationError* AsAuthorizationError(const base::Error& e) { return e.As<AuthorizationError>(); }

// Performs one HTTP exchange; the default is httpclient::Do.
using HTTPClient = std::function<base::Result<httpclient::Response>(const httpclient::Request&)>;

// Time for the wait loops (acmejws/clock.h); each wait backs off by
// acmejws::Backoff with the clock's jitter (0 when the source fails).
using acmejws::Clock;
using acmejws::SystemClock;

// The time a Retry-After value names: whole seconds (an optional sign
// allowed, held to acmejws::kMaxRetryAfter either way) from now, or an
// HTTP-date; none for an empty or unreadable value.
std::optional<std::chrono::system_clock::time_point> retryAfter(std::string_view value,
                                                                std::chrono::system_clock::time_point now);

// One wait loop's waits: each computes the back-off of its count, raises the
// count, and sleeps that long, or until the server's retry time instead
// (without cap; a past time means no wait). A wait that would end past the
// loop's deadline sleeps until the deadline and fails with
// httpclient::ErrDeadlineExceeded; a done context ends it with its error.
class sleeper {
 public:
  sleeper(Clock& clock, std::chrono::nanoseconds limit);
  base::Status Wait(const base::Context& ctx, std::optional<std::chrono::system_clock::time_point> retry_at);
  int count() const { return count_; }

 private:
  Clock& clock_;
  std::chrono::system_clock::time_point deadline_;
  int count_ = 0;
};

class Client {
 public:
  // The account key: RSA, or ECDSA on P-256, P-384 or P-521.
  std::shared_ptr<EVP_PKEY> Key;
  // Performs every request; empty: httpclient::Do.
  acmev2::HTTPClient HTTPClient;
  // Empty: the TL_ACME_V2_DIRECTORY setting, else kLetsEncryptURL.
  std::string DirectoryURL;
  // Appended, after one space, to kUserAgent.
  std::string UserAgent;
  // Bound of each wait loop (order, authorization, nonce retry).
  std::chrono::nanoseconds WaitTimeout = kDefaultWaitTimeout;
  // Time source of the waits; empty: SystemClock().
  std::shared_ptr<acmev2::Clock> Clock;

  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  base::Result<Directory> Discover(const base::Context& ctx);
  base::Result<Account> CreateAccount(const base::Context& ctx, const Account& acct);
  base::Result<Account> GetAccount(const base::Context& ctx);
  base::Result<Account> UpdateAccount(const base::Context& ctx, const Account& acct);
  base::Result<Order> CreateOrder(const base::Context& ctx, const Order& order);
  base::Result<Order> GetOrder(const base::Context& ctx, const std::string& url);
  base::Result<Order> WaitOrder(const base::Context& ctx, const std::string& url);
  // The chain in DER, leaf first.
  base::Result<std::vector<std::string>> FinalizeOrder(const base::Context& ctx, const std::string& url,
                                                       std::string_view csr_der);
  base::Result<std::vector<std::string>> GetCertificate(const base::Context& ctx, const std::string& url);
  base::Result<Authorization> GetAuthorization(const base::Context& ctx, const std::string& url);
  base::Result<Authorization> WaitAuthorization(const base::Context& ctx, const std::string& url);
  base::Status DeactivateAuthorization(const base::Context& ctx, const std::string& url);
  base::Result<Challenge> GetChallenge(const base::Context& ctx, const std::string& url);
  base::Result<Challenge> AcceptChallenge(const base::Context& ctx, const Challenge& chal);
  // Signed with cert_key and its JWK when given, else by the account.
  base::Status RevokeCert(const base::Context& ctx, const std::shared_ptr<EVP_PKEY>& cert_key,
                          std::string_view cert_der, CRLReasonCode reason);

  base::Result<std::string> DNS01ChallengeRecord(std::string_view token) const;
  base::Result<std::string> HTTP01ChallengeResponse(std::string_view token) const;
  std::string HTTP01ChallengePath(std::string_view token) const;

  // ---- the signing and transport layer (exposed for tests) ----

  // The JWS body of payload (nullopt: the empty payload of a POST-as-GET),
  // signed with key; with kid as key id, else with key's JWK.
  static base::Result<std::string> jwsEncodeJSON(const std::optional<std::string>& payload, const EVP_PKEY* key,
                                                 std::string_view nonce, std::string_view kid,
                                                 std::string_view url);
  void addNonce(const httpclient::Response& resp);
  base::Result<std::string> popNonce(const base::Context& ctx);
  base::Result<std::string> fetchNonce(const base::Context& ctx, const std::string& url);
  void clearNonces();
  std::size_t nonceCount();
  // The problem document of a response.
  static Error responseError(const httpclient::Response& resp);

 private:
  std::string directoryURL() const;
  acmev2::Clock& clock();
  base::Result<httpclient::Response> doRequest(const base::Context& ctx, httpclient::Request req);
  base::Result<httpclient::Response> get(const base::Context& ctx, const std::string& url);
  // Signs and posts, retrying a rejected nonce; statuses 400-599 other than
  // badNonce come back as problems unless raw is set, when every response
  // but a badNonce one is handed back.
  base::Result<httpclient::Response> retryPostJWS(const base::Context& ctx, const EVP_PKEY* key,
                                                  const std::string& kid, const std::string& url,
                                                  const std::optional<std::string>& payload, bool raw,
                                                  std::size_t max_body = 8u << 20);
  base::Result<httpclient::Response> postJWS(const base::Context& ctx, const EVP_PKEY* key, const std::string& kid,
                                             const std::string& url, const std::optional<std::string>& payload,
                                             std::size_t max_body);
  base::Result<std::string> cacheAccountURL(const base::Context& ctx);
  // A POST signed by the account (the account URL as key id).
  base::Result<httpclient::Response> postWithJWSAccount(const base::Context& ctx, const std::string& url,
                                                        const std::optional<std::string>& payload,
                                                        bool raw = false, std::size_t max_body = 8u << 20);
  base::Result<Account> doAccount(const base::Context& ctx, const std::string& url, bool lookup,
                                  const Account* acct);
  const Directory* cachedDirectory() const;

  acmejws::NoncePool nonces_;  // noncesMu and nonces
  std::mutex urlMu_;           // the directory lock
  Directory dir_;
  std::atomic<bool> dir_ready_{false};
  std::string accountURL_;
};

}  // namespace acmev2
