// Request signing shared by the ACME protocol clients: JSON Web Signatures
// with RSA and ECDSA account keys, the JWK of a key and its RFC 7638
// thumbprint, key authorizations and the DNS-01 value, the replay-nonce pool,
// and the small JSON and HTTP helpers both clients read replies with.
//
// Each protocol client (acmev2, and acmev1 later) builds its own protected
// header and its own problem record on top of these pieces.
#pragma once

#include <openssl/evp.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/result.h"
#include "pkg/base/times.h"

namespace acmejws {

// The one error for keys that cannot be used.
inline const base::Error ErrUnsupportedKey =
    base::Error::Sentinel("acme: unknown key type; only RSA and ECDSA are supported");

// Base64url without padding.
std::string Base64URL(std::string_view data);

// The JWS algorithm of a signing key and its hash: RS256 with SHA-256 for
// RSA; ES256, ES384, ES512 with SHA-256, SHA-384, SHA-512 for ECDSA on P-256,
// P-384, P-521. Any other key (ECDSA on another curve included) has none.
struct Hasher {
  std::string alg;
  const EVP_MD* md = nullptr;
};
std::optional<Hasher> jwsHasher(const EVP_PKEY* key);

// The JWK of a public (or private) key in the RFC 7638 canonical form:
//   RSA  {"e":"...","kty":"RSA","n":"..."}            minimal big-endian bytes
//   EC   {"crv":"P-256","kty":"EC","x":"...","y":"..."} coordinates padded to the curve size
// Other keys fail with ErrUnsupportedKey.
base::Result<std::string> jwkEncode(const EVP_PKEY* key);

// Base64url of the SHA-256 of the JWK: 43 characters.
base::Result<std::string> JWKThumbprint(const EVP_PKEY* key);

// token "." thumbprint.
base::Result<std::string> keyAuth(const EVP_PKEY* key, std::string_view token);

// Base64url of the SHA-256 of the key authorization of token: the TXT value
// of a DNS-01 challenge.
base::Result<std::string> DNS01Value(const EVP_PKEY* key, std::string_view token);

// Signs digest (made with hasher.md): RSASSA-PKCS1-v1_5 for RSA; for ECDSA r
// then s, each big-endian and left-padded to the curve size (64, 96 or 132
// bytes in all).
base::Result<std::string> jwsSign(const EVP_PKEY* key, const Hasher& hasher, std::string_view digest);

// The flattened JWS body {"protected":..,"payload":..,"signature":..} over
// the given protected header text and payload bytes.
base::Result<std::string> EncodeBody(const EVP_PKEY* key, const Hasher& hasher, std::string_view header,
                                     std::string_view payload);

// A text as a JSON string (double quotes, backslash escapes); ill-formed
// UTF-8 is replaced by U+FFFD (texts from outside are checked before they
// are signed, see jwsText).
std::string Quote(std::string_view text);

// The text when it may go into a protected header or payload: fails with
// "acme: <what> is not valid UTF-8" when it is not (a Location header, say).
base::Result<std::string> jwsText(std::string_view text, std::string_view what);

// True when nonce is one or more base64url characters, the only form a
// Replay-Nonce may take; any other value is ignored, and a nonce fetch that
// brings only such a value fails with ErrInvalidNonce.
bool ValidNonce(std::string_view nonce);
inline const base::Error ErrInvalidNonce = base::Error::Sentinel("acme: the server's Replay-Nonce is not base64url");

// The nonce a nonce request's answer brings in its Replay-Nonce header. An
// answer without a valid one fails: with problem() when its status is 300 or
// more, else with ErrInvalidNonce when it has an invalid one, else with
// "acme: nonce not found".
base::Result<std::string> AnsweredNonce(std::string_view replay_nonce, long status,
                                        const std::function<base::Error()>& problem);

// The replay-nonce pool: at most kMaxNonces unspent nonces, no order.
class NoncePool {
 public:
  static constexpr std::size_t kMaxNonces = 100;
  // Adds a nonce; an empty or invalid one (ValidNonce) is ignored, a full
  // pool drops it, a repeated one is held once.
  void Add(std::string_view nonce);
  // Takes any one nonce; when the pool is empty, runs fetch while still
  // holding the lock, so other signers wait for that one fetch.
  base::Result<std::string> Pop(const std::function<base::Result<std::string>()>& fetch);
  void Clear();
  std::size_t Size();

 private:
  std::mutex mu_;  // noncesMu
  std::unordered_set<std::string> nonces_;
};

// The delay a Retry-After value gives in seconds: an optional "+" or "-"
// followed by ASCII digits only, held to kMaxRetryAfter either way. None for
// any other text (an HTTP-date is the caller's to read) or for a number of
// more than 64 bits. Sign, digits and range are checked before any
// arithmetic.
inline constexpr std::chrono::seconds kMaxRetryAfter{int64_t{100} * 366 * 24 * 3600};
std::optional<std::chrono::seconds> RetryAfterSeconds(std::string_view value);
// The time a Retry-After value names: whole seconds (RetryAfterSeconds) from
// now, or an HTTP-date; none for an empty or unreadable value.
std::optional<std::chrono::system_clock::time_point> RetryAt(std::string_view value,
                                                             std::chrono::system_clock::time_point now);

// ---- reading replies ----
//
// Replies are read with the shared reader of outside answers
// (helper::ParseAnswer: nesting bounded, UTF-8 checked, integers read as
// integers); member names are matched without regard to letter case, an
// exact match first.

// The member of obj with that name; nullptr when absent or null.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view name);

// Typed member reads. An absent or null member gives the empty value; a
// member of another type gives an error naming it.
base::Result<std::string> String(const nlohmann::json& obj, std::string_view name);
base::Result<bool> Bool(const nlohmann::json& obj, std::string_view name);
base::Result<int64_t> Int(const nlohmann::json& obj, std::string_view name);
base::Result<std::vector<std::string>> Strings(const nlohmann::json& obj, std::string_view name);
// The member as a list (an object); nullptr when absent or null.
base::Result<const nlohmann::json*> List(const nlohmann::json& obj, std::string_view name);
base::Result<const nlohmann::json*> Object(const nlohmann::json& obj, std::string_view name);
// An RFC 3339 text; the zero time when absent.
base::Result<base::Time> Time(const nlohmann::json& obj, std::string_view name);
// Parses a reply body that must be one JSON object.
base::Result<nlohmann::json> ParseObject(std::string_view body);

// The most bytes of a problem's detail kept in its error text.
inline constexpr std::size_t kMaxDetail = 1024;
// A detail text of a problem, clipped to kMaxDetail (helper::ClipText).
std::string ProblemText(std::string_view detail);
// The members every problem document has: the status (the answer's own when
// the document names none), the type and the detail (ProblemText). None when
// one of them has another type: the body is then no problem document.
struct Problem {
  long status = 0;
  std::string type;
  std::string detail;
};
std::optional<Problem> ReadProblem(const nlohmann::json& obj, long answer_status);

// The detail of a problem whose body is not a problem document: the body as
// text (ill-formed UTF-8 replaced, clipped to kMaxDetail), or, when the body
// is empty, the status code and its reason phrase ("404 Not Found").
std::string BodyDetail(long status, std::string_view body);

// The reason phrase of an HTTP status ("Not Found"), empty when unknown.
std::string_view StatusText(long code);

// RFC 3339 to the second, "Z" for UTC.
std::string FormatTime(const base::Time& t);

}  // namespace acmejws
