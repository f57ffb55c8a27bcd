// The ACME version 1 protocol client: the earlier protocol, whose payloads
// name their resource ("new-reg", "new-authz", "new-cert"...) and whose JWS
// headers always carry the account key's JWK.
//
// Registration with agreement to the terms of service, authorization of one
// DNS name at a time, challenge answers, authorization polling and
// deactivation, certificate issuance with the issuer chain fetched through
// "up" links, and revocation. The self-signed certificates of the TLS-SNI-01,
// TLS-SNI-02 and TLS-ALPN-01 challenges are made in tls.cpp.
//
// Every GET and POST is retried with back-off on server errors (5xx), rate
// limiting (429), unexpected statuses (below 400), and for a POST a rejected
// nonce. The default back-off waits 2^(n-1) seconds (at most 10) plus 1 to
// 1000 ms of jitter, or what the server's Retry-After says plus the jitter.
// Each operation's retry and wait loops end at a deadline (WaitTimeout, 10
// minutes by default): a retry loop then returns the server's last problem,
// the authorization wait the context's error.
//
// A Client may be used by several threads at once. Locks: the directory lock
// before the nonce lock.
#pragma once

#include <openssl/evp.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "pkg/helper/httpclient/httpclient.h"
#include "pkg/third/acme/acmejws/clock.h"
#include "pkg/third/acme/acmejws/jws.h"

namespace acmev1 {

// The built-in directory when neither the client nor TL_ACME_V1_DIRECTORY
// names one.
inline constexpr char kLetsEncryptURL[] = "https://acme-v01.api.letsencrypt.org/directory";
// A certificate body is read to at most this many bytes.
inline constexpr std::size_t kMaxCertSize = 1u << 20;
// Issuer chains: at most 5 levels above the leaf, 5 "up" links per certificate.
inline constexpr int kMaxChainDepth = 5;
inline constexpr std::size_t kMaxChainLinks = 5;
inline constexpr auto kDefaultWaitTimeout = std::chrono::minutes(10);

inline const base::Error& ErrUnsupportedKey = acmejws::ErrUnsupportedKey;

using Header = std::vector<std::pair<std::string, std::string>>;

// A problem document of the server. As an error (ToError) its text is
// "<status> <type>: <detail>" and the record is found again with AsProblem.
struct Error {
  long StatusCode = 0;
  std::string ProblemType;
  std::string Detail;
  acmev1::Header Header;
  std::string Text() const { return std::to_string(StatusCode) + " " + ProblemType + ": " + Detail; }
};

struct Directory {
  std::string RegURL;     // "new-reg"
  std::string AuthzURL;   // "new-authz"
  std::string CertURL;    // "new-cert"
  std::string RevokeURL;  // "revoke-cert"
  std::string Terms;      // meta "terms-of-service"
  std::string Website;    // meta "website"
  std::vector<std::string> CAA;  // meta "caa-identities"
};

struct Account {
  std::string URI;           // registration URL (the Location header)
  std::vector<std::string> Contact;
  std::string AgreedTerms;   // terms URL agreed to
  std::string CurrentTerms;  // terms URL the server asks for (Link rel="terms-of-service")
  std::string Authz;         // URL for new authorizations (Link rel="next")
  std::string Authorizations;
  std::string Certificates;
};

struct AuthzID {
  std::string Type;
  std::string Value;
};

struct Challenge {
  std::string Type;
  std::string URI;
  std::string Token;
  std::string Status;                  // "pending" when the server sent none
  std::optional<acmev1::Error> Error;  // the problem the challenge carries
};

struct Authorization {
  std::string URI;
  std::string Status;
  AuthzID Identifier;
  std::vector<Challenge> Challenges;
  std::vector<std::vector<int>> Combinations;
};

// An authorization that ended "invalid" (or "revoked" or "deactivated",
// which can never become valid either): its URL, identifier, the problem of
// every challenge that carries one, and its status.
struct AuthorizationError {
  std::string URI;
  std::string Identifier;
  std::vector<acmev1::Error> Errors;
  std::string Status = "invalid";
  std::string Text() const;
};

using CRLReasonCode = int;

base::Error ToError(const Error& problem);
base::Error ToError(const AuthorizationError& e);
inline const Error* AsProblem(const base::Error& e) { return e.As<Error>(); }
inline const AuthorizationError* AsAuthorizationError(const base::Error& e) { return e.As<AuthorizationError>(); }

// A terms-of-service prompt that agrees to any terms.
bool AcceptTOS(const std::string& terms_url);

// Performs one HTTP exchange; the default is httpclient::Do.
using HTTPClient = std::function<base::Result<httpclient::Response>(const httpclient::Request&)>;

// How long to wait before retry number n (from 1) after response answered
// request; zero or less ends the retries.
using BackoffFunc =
    std::function<std::chrono::nanoseconds(int n, const httpclient::Request&, const httpclient::Response&)>;

// Time for the waits (acmejws/clock.h).
using acmejws::Clock;
using acmejws::SystemClock;

// The jitter of a back-off: 1 ms plus the clock's draw, that is 1 to 1000 ms;
// 0 when the random source fails.
std::chrono::milliseconds jitter(Clock& clock);

// A Retry-After value: whole seconds (optional sign, held to
// acmejws::kMaxRetryAfter either way), or the time from now until an
// HTTP-date (negative when past); 0 when it reads as neither.
std::chrono::nanoseconds retryAfter(std::string_view value, std::chrono::system_clock::time_point now);

// The default back-off: jitter plus the response's Retry-After when it has
// one (no cap); else 2^(n-1) seconds (n taken within 1..30) plus jitter, at
// most 10 seconds.
std::chrono::nanoseconds defaultBackoff(int n, const httpclient::Response& resp,
                                        std::chrono::system_clock::time_point now, std::chrono::milliseconds jitter);

// Targets of the "Link" header lines with relation rel, in header order.
std::vector<std::string> linkHeader(const Header& header, std::string_view rel);

// ---- TLS challenge certificates ----

// What a TLS server presents: the certificate chain in DER and its key.
struct TLSCertificate {
  std::vector<std::string> Certificate;
  std::shared_ptr<EVP_PKEY> PrivateKey;
};

// One extra X.509 extension: dotted object identifier, criticality, DER value.
struct Extension {
  std::string OID;
  bool Critical = false;
  std::string Value;
};

// The parts of a self-signed challenge certificate a caller may set.
struct CertTemplate {
  long SerialNumber = 1;
  std::chrono::system_clock::time_point NotBefore;
  std::chrono::system_clock::time_point NotAfter;
  bool BasicConstraintsValid = true;
  bool IsCA = false;
  int KeyUsage = 0;                      // KU_* bits of OpenSSL's x509v3.h
  std::vector<std::string> ExtKeyUsage;  // dotted OIDs
  std::string CommonName;                // set from the names
  std::vector<std::string> DNSNames;     // set from the names
  std::vector<Extension> ExtraExtensions;
};
// Serial 1, valid from now for 24 hours, not a CA, digital signature and key
// encipherment, server authentication.
CertTemplate defaultTLSChallengeCertTemplate(std::chrono::system_clock::time_point now);

// An option of the challenge certificates: the key that the certificate
// certifies and is signed with, or a template to start from.
struct certOptKey {
  std::shared_ptr<EVP_PKEY> Key;
};
struct certOptTemplate {
  CertTemplate Template;
};
using CertOption = std::variant<certOptKey, certOptTemplate>;
inline CertOption WithKey(std::shared_ptr<EVP_PKEY> key) { return certOptKey{std::move(key)}; }
inline CertOption WithTemplate(CertTemplate t) { return certOptTemplate{std::move(t)}; }

// The self-signed certificate for names (the first is the common name).
base::Result<TLSCertificate> tlsChallengeCert(const std::vector<std::string>& names,
                                              const std::vector<CertOption>& opts);

class Client {
 public:
  // The account key: RSA, or ECDSA on P-256, P-384 or P-521.
  std::shared_ptr<EVP_PKEY> Key;
  // Performs every request; empty: httpclient::Do.
  acmev1::HTTPClient HTTPClient;
  // Empty: the TL_ACME_V1_DIRECTORY setting, else kLetsEncryptURL.
  std::string DirectoryURL;
  // Empty: defaultBackoff.
  BackoffFunc RetryBackoff;
  // Bound of each operation's retry and wait loops.
  std::chrono::nanoseconds WaitTimeout = kDefaultWaitTimeout;
  // Time source of the waits; empty: SystemClock().
  std::shared_ptr<acmev1::Clock> Clock;

  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  base::Result<Directory> Discover(const base::Context& ctx);
  // Registers; when the server names terms other than those agreed to and
  // prompt says yes, agrees to them with UpdateReg.
  base::Result<Account> Register(const base::Context& ctx, const Account& acct,
                                 const std::function<bool(const std::string&)>& prompt);
  base::Result<Account> GetReg(const base::Context& ctx, const std::string& url);
  base::Result<Account> UpdateReg(const base::Context& ctx, const Account& acct);
  base::Result<Authorization> Authorize(const base::Context& ctx, const std::string& domain);
  base::Result<Authorization> GetAuthorization(const base::Context& ctx, const std::string& url);
  // Polls until "valid" (the authorization) or "invalid", "revoked" or
  // "deactivated" (AuthorizationError).
  base::Result<Authorization> WaitAuthorization(const base::Context& ctx, const std::string& url);
  base::Status RevokeAuthorization(const base::Context& ctx, const std::string& url);
  base::Result<Challenge> GetChallenge(const base::Context& ctx, const std::string& url);
  base::Result<Challenge> Accept(const base::Context& ctx, const Challenge& chal);
  // The certificate (leaf first, with its issuers when bundle is set) for
  // csr_der. lifetime is not sent. *cert_url (when given) gets the
  // certificate's URL whenever the server gave one, also on failure.
  base::Result<std::vector<std::string>> CreateCert(const base::Context& ctx, std::string_view csr_der,
                                                    std::chrono::nanoseconds lifetime, bool bundle,
                                                    std::string* cert_url = nullptr);
  base::Result<std::vector<std::string>> FetchCert(const base::Context& ctx, const std::string& url, bool bundle);
  // Signed with cert_key when given, else with the account key.
  base::Status RevokeCert(const base::Context& ctx, const std::shared_ptr<EVP_PKEY>& cert_key,
                          std::string_view cert_der, CRLReasonCode reason);

  base::Result<std::string> DNS01ChallengeRecord(std::string_view token) const;
  base::Result<std::string> HTTP01ChallengeResponse(std::string_view token) const;
  std::string HTTP01ChallengePath(std::string_view token) const;

  // The certificate for the name "<hex>.<hex>.acme.invalid" made from the
  // key authorization's SHA-256, and that name.
  base::Result<std::pair<TLSCertificate, std::string>> TLSSNI01ChallengeCert(std::string_view token,
                                                                             const std::vector<CertOption>& opts) const;
  // The certificate for "<token digest>.token.acme.invalid" and
  // "<key authorization digest>.ka.acme.invalid", and the first name.
  base::Result<std::pair<TLSCertificate, std::string>> TLSSNI02ChallengeCert(std::string_view token,
                                                                             const std::vector<CertOption>& opts) const;
  // The certificate for domain with the critical acmeIdentifier extension
  // holding the key authorization's SHA-256.
  base::Result<TLSCertificate> TLSALPN01ChallengeCert(std::string_view token, const std::string& domain,
                                                      const std::vector<CertOption>& opts) const;

  // ---- the signing and transport layer (exposed for tests) ----

  // The JWS body of payload signed with key, its JWK in the header.
  static base::Result<std::string> jwsEncodeJSON(std::string_view payload, const EVP_PKEY* key,
                                                 std::string_view nonce);
  void addNonce(const httpclient::Response& resp);
  base::Result<std::string> popNonce(const base::Context& ctx, const std::string& url);
  base::Result<std::string> fetchNonce(const base::Context& ctx, const std::string& url);
  void clearNonces();
  std::size_t nonceCount();
  static Error responseError(const httpclient::Response& resp);
  // A problem type ending in ":badnonce", in any letter case.
  static bool isBadNonce(const Error& problem);

 private:
  // One operation's bound: the context of its requests, bounded through the
  // client's clock, and the deadline on that clock.
  struct Loop {
    base::Context ctx;
    std::chrono::system_clock::time_point deadline;
  };
  Loop loop(const base::Context& ctx);
  std::string directoryURL() const;
  acmev1::Clock& clock();
  base::Result<httpclient::Response> doNoRetry(const base::Context& ctx, httpclient::Request req);
  // Waits before retry n; false when the retries end (the back-off says
  // stop, the context ends or the loop's deadline comes first).
  bool retryTimer(const Loop& lp, int n, const httpclient::Request& req, const httpclient::Response& resp);
  base::Result<httpclient::Response> get(const Loop& lp, const std::string& url, std::initializer_list<long> wanted,
                                         std::size_t max_body = 8u << 20);
  base::Result<httpclient::Response> post(const Loop& lp, const EVP_PKEY* key, const std::string& url,
                                          const std::string& payload, std::initializer_list<long> wanted,
                                          std::size_t max_body = 8u << 20);
  base::Result<Directory> discover(const Loop& lp);
  base::Result<Account> doReg(const Loop& lp, const std::string& url, const std::string& resource,
                              const Account* acct);
  base::Result<std::vector<std::string>> responseCert(const Loop& lp, const httpclient::Response& resp,
                                                      bool bundle);
  base::Result<std::vector<std::string>> chainCert(const Loop& lp, const std::string& url, int depth);

  acmejws::NoncePool nonces_;  // noncesMu and nonces
  std::mutex dirMu_;
  std::optional<Directory> dir_;
};

}  // namespace acmev1
