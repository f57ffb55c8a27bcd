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

// A text as a JSON string (double quotes, backslash escapes).
std::string Quote(std::string_view text);

// The replay-nonce pool: at most kMaxNonces unspent nonces, no order.
class NoncePool {
 public:
  static constexpr std::size_t kMaxNonces = 100;
  // Adds a nonce; an empty one is ignored, a full pool drops it, a repeated
  // one is held once.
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

// ---- reading replies ----

// The member of obj whose name equals name without regard to letter case
// (the last such member when several do); nullptr when absent or null.
const nlohmann::ordered_json* Member(const nlohmann::ordered_json& obj, std::string_view name);

// Typed member reads. An absent or null member gives the empty value; a
// member of another type gives an error naming it.
base::Result<std::string> String(const nlohmann::ordered_json& obj, std::string_view name);
base::Result<bool> Bool(const nlohmann::ordered_json& obj, std::string_view name);
base::Result<std::vector<std::string>> Strings(const nlohmann::ordered_json& obj, std::string_view name);
// An RFC 3339 text; the zero time when absent.
base::Result<base::Time> Time(const nlohmann::ordered_json& obj, std::string_view name);
// Parses a reply body that must be one JSON object.
base::Result<nlohmann::ordered_json> ParseObject(std::string_view body);

// The reason phrase of an HTTP status ("Not Found"), empty when unknown.
std::string_view StatusText(long code);

// RFC 3339 to the second, "Z" for UTC.
std::string FormatTime(const base::Time& t);

}  // namespace acmejws
