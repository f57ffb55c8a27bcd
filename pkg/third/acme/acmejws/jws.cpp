/*
 * Builds the signed requests and reply readers the ACME clients share. Key facts come from OpenSSL
 * parameters: type, curve name, size and public numbers. These feed the chain JWK, then
 * thumbprint, then key authorization, then DNS-01 value, each built from the one before.
 * EncodeBody hashes the base64url signing input and jwsSign signs it, turning ECDSA's DER output
 * into fixed-width r then s. NoncePool holds nonces under one mutex. The typed member readers pass
 * to helper with any-case name matching, and the rest parse Retry-After values and build problem
 * texts.
 */
#include "pkg/third/acme/acmejws/jws.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "pkg/base/ossl.h"
#include "pkg/helper/answer.h"
#include "pkg/helper/httpclient/httpclient.h"

namespace acmejws {
namespace {

using EcdsaSigPtr = base::OsslPtr<ECDSA_SIG, ECDSA_SIG_free>;

bool IsRSA(const EVP_PKEY* key) { return EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA; }
bool IsEC(const EVP_PKEY* key) { return EVP_PKEY_get_base_id(key) == EVP_PKEY_EC; }

// The NIST name of an EC key's curve ("P-256"), empty for other curves.
std::string CurveName(const EVP_PKEY* key) {
  // An 80-byte buffer holds the group name. A failed read, as for a non-EC key, gives "". The name
  // is tried as an OpenSSL short name and then as a long name, and curves with no NIST name also
  // give "".
  char group[80] = {0};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1) return "";
  const char* nist = EC_curve_nid2nist(OBJ_sn2nid(group));
  if (nist == nullptr) nist = EC_curve_nid2nist(OBJ_ln2nid(group));
  return nist ? nist : "";
}

// Bytes of the curve's field: 32, 48, 66 for P-256, P-384, P-521.
int CurveBytes(const EVP_PKEY* key) { return (EVP_PKEY_get_bits(key) + 7) / 8; }

// With pad > 0 the number is written big-endian, left-padded with zeros to exactly pad bytes, and
// fails if wider. With pad 0 the minimal bytes are written, so a zero value gives "". The BIGNUM
// is freed on every return by its owner.
base::Result<std::string> BigParam(const EVP_PKEY* key, const char* name, int pad) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) return base::Fail(ErrUnsupportedKey);
  base::BignumPtr bn(raw);
  std::string out(pad > 0 ? static_cast<size_t>(pad) : static_cast<size_t>(BN_num_bytes(bn.get())), '\0');
  if (pad > 0) {
    if (BN_bn2binpad(bn.get(), reinterpret_cast<unsigned char*>(out.data()), pad) < 0) {
      return base::Fail(ErrUnsupportedKey);
    }
  } else {
    BN_bn2bin(bn.get(), reinterpret_cast<unsigned char*>(out.data()));
  }
  return out;
}

std::string Sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), len);
}

}  // namespace

// Each 3 bytes become 4 characters. A trailing 1 byte gives 2 characters and 2 bytes give 3, with
// no "=". For example "ab" gives v=0x616200, whose groups 24, 22, 8 give "YWI".
std::string Base64URL(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Writing i + 2 < size, rather than i < size - 2, avoids size_t underflow for inputs shorter
  // than 3 bytes.
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (data.size() - i == 1) {
    uint32_t v = uint8_t(data[i]) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
  } else if (data.size() - i == 2) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// A null key, a key that is neither RSA nor EC, or an EC key on any other curve all give none.
std::optional<Hasher> jwsHasher(const EVP_PKEY* key) {
  if (key == nullptr) return std::nullopt;
  if (IsRSA(key)) return Hasher{"RS256", EVP_sha256()};
  if (IsEC(key)) {
    const std::string crv = CurveName(key);
    if (crv == "P-256") return Hasher{"ES256", EVP_sha256()};
    if (crv == "P-384") return Hasher{"ES384", EVP_sha384()};
    if (crv == "P-521") return Hasher{"ES512", EVP_sha512()};
  }
  return std::nullopt;
}

// The text is built by hand so that members come in the fixed alphabetical order with no spaces.
// The thumbprint hashes these exact bytes. EC coordinates are padded to the field size so that
// leading zero bytes are kept.
base::Result<std::string> jwkEncode(const EVP_PKEY* key) {
  if (key == nullptr) return base::Fail(ErrUnsupportedKey);
  if (IsRSA(key)) {
    TL_ASSIGN_OR_RETURN(std::string e, BigParam(key, OSSL_PKEY_PARAM_RSA_E, 0));
    TL_ASSIGN_OR_RETURN(std::string n, BigParam(key, OSSL_PKEY_PARAM_RSA_N, 0));
    return R"({"e":")" + Base64URL(e) + R"(","kty":"RSA","n":")" + Base64URL(n) + R"("})";
  }
  if (IsEC(key)) {
    const std::string crv = CurveName(key);
    if (crv.empty()) return base::Fail(ErrUnsupportedKey);
    const int size = CurveBytes(key);
    TL_ASSIGN_OR_RETURN(std::string x, BigParam(key, OSSL_PKEY_PARAM_EC_PUB_X, size));
    TL_ASSIGN_OR_RETURN(std::string y, BigParam(key, OSSL_PKEY_PARAM_EC_PUB_Y, size));
    return R"({"crv":")" + crv + R"(","kty":"EC","x":")" + Base64URL(x) + R"(","y":")" + Base64URL(y) + R"("})";
  }
  return base::Fail(ErrUnsupportedKey);
}

base::Result<std::string> JWKThumbprint(const EVP_PKEY* key) {
  TL_ASSIGN_OR_RETURN(std::string jwk, jwkEncode(key));
  return Base64URL(Sha256(jwk));
}

base::Result<std::string> keyAuth(const EVP_PKEY* key, std::string_view token) {
  TL_ASSIGN_OR_RETURN(std::string th, JWKThumbprint(key));
  return std::string(token) + "." + th;
}

// Chains jwkEncode, then the SHA-256 thumbprint, then token "." thumbprint, then a SHA-256 of that
// in base64url. Any key error from the first step comes straight through.
base::Result<std::string> DNS01Value(const EVP_PKEY* key, std::string_view token) {
  TL_ASSIGN_OR_RETURN(std::string ka, keyAuth(key, token));
  return Base64URL(Sha256(ka));
}

// The input is already a digest. Setting the signature md tells OpenSSL which hash made it, and
// RSA needs PKCS#1 v1.5 padding for RS256.
base::Result<std::string> jwsSign(const EVP_PKEY* key, const Hasher& hasher, std::string_view digest) {
  base::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, const_cast<EVP_PKEY*>(key), nullptr));
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_signature_md(ctx.get(), hasher.md) != 1) {
    return base::Fail("acme: sign: " + base::OpensslErrorText());
  }
  if (IsRSA(key) && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    return base::Fail("acme: sign: " + base::OpensslErrorText());
  }
  size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(digest.data());
  // The first call, with a null buffer, gives the largest size. The second writes the signature,
  // and resize trims to the real length, which varies for DER ECDSA.
  if (EVP_PKEY_sign(ctx.get(), nullptr, &len, in, digest.size()) != 1) {
    return base::Fail("acme: sign: " + base::OpensslErrorText());
  }
  std::string sig(len, '\0');
  if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in, digest.size()) != 1) {
    return base::Fail("acme: sign: " + base::OpensslErrorText());
  }
  sig.resize(len);
  if (!IsEC(key)) return sig;

  // DER ECDSA-Sig-Value to r || s, each padded to the curve size.
  const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
  EcdsaSigPtr parsed(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size())));
  if (!parsed) return base::Fail("acme: sign: " + base::OpensslErrorText());
  // For example, on P-256 r goes into bytes 0 to 31 and s into bytes 32 to 63, each zero-padded on
  // the left. A value wider than the field fails.
  const int size = CurveBytes(key);
  std::string out(static_cast<size_t>(size) * 2, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (BN_bn2binpad(ECDSA_SIG_get0_r(parsed.get()), o, size) < 0 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(parsed.get()), o + size, size) < 0) {
    return base::Fail("acme: sign: signature value too large");
  }
  return out;
}

// The signing input is base64url(header) "." base64url(payload), hashed with hasher.md before
// signing. An empty payload gives an empty "payload" member.
base::Result<std::string> EncodeBody(const EVP_PKEY* key, const Hasher& hasher, std::string_view header,
                                     std::string_view payload) {
  const std::string phead = Base64URL(header);
  const std::string ppay = Base64URL(payload);
  const std::string input = phead + "." + ppay;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdlen = 0;
  if (EVP_Digest(input.data(), input.size(), md, &mdlen, hasher.md, nullptr) != 1) {
    return base::Fail("acme: sign: " + base::OpensslErrorText());
  }
  TL_ASSIGN_OR_RETURN(std::string sig, jwsSign(key, hasher, std::string_view(reinterpret_cast<char*>(md), mdlen)));
  return R"({"protected":")" + phead + R"(","payload":")" + ppay + R"(","signature":")" + Base64URL(sig) + R"("})";
}

std::string Quote(std::string_view text) {
  // The replace handler turns ill-formed UTF-8 into U+FFFD instead of throwing, and
  // ensure_ascii=false keeps other non-ASCII text as UTF-8.
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

base::Result<std::string> jwsText(std::string_view text, std::string_view what) {
  if (!helper::IsValidUTF8(text)) return base::Fail("acme: " + std::string(what) + " is not valid UTF-8");
  return std::string(text);
}

// Empty text and any character outside letters, digits, "-" and "_" are rejected, so "a+b=" fails.
bool ValidNonce(std::string_view nonce) {
  if (nonce.empty()) return false;
  for (unsigned char c : nonce) {
    if (!std::isalnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

// Examples: "+5" gives 5 s, "-30" gives -30 s, and "+", "" or "120s" give none. Digits beyond 64
// bits make from_chars fail, and values above INT64_MAX are refused before the cast. Large values
// are then capped at kMaxRetryAfter, which is 3162240000 s, keeping the sign.
std::optional<std::chrono::seconds> RetryAfterSeconds(std::string_view value) {
  std::string_view digits = value;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  uint64_t secs = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), secs);
  if (ec != std::errc() || end != digits.data() + digits.size() || secs > uint64_t{INT64_MAX}) return std::nullopt;
  // Far beyond any deadline, and within range of every clock.
  const int64_t held = std::min(static_cast<int64_t>(secs), static_cast<int64_t>(kMaxRetryAfter.count()));
  return std::chrono::seconds(negative ? -held : held);
}

std::optional<std::chrono::system_clock::time_point> RetryAt(std::string_view value,
                                                             std::chrono::system_clock::time_point now) {
  // A plain number wins: "120" gives now plus 120 s. Any other text is read as an HTTP-date.
  if (auto secs = RetryAfterSeconds(value)) return now + *secs;
  return httpclient::ParseHTTPDate(value);
}

void NoncePool::Add(std::string_view nonce) {
  // Validity is checked before taking the lock. When the pool is full the new nonce is dropped and
  // none is evicted, and the set keeps a repeated nonce once.
  if (!ValidNonce(nonce)) return;
  std::lock_guard lock(mu_);
  if (nonces_.size() >= kMaxNonces) return;
  nonces_.emplace(nonce);
}

// The set gives no order, so begin() returns any nonce. A fetched nonce is returned directly and
// is never stored. fetch runs under the non-recursive mutex, so it must not call Add, Pop, Clear
// or Size on this pool.
base::Result<std::string> NoncePool::Pop(const std::function<base::Result<std::string>()>& fetch) {
  std::lock_guard lock(mu_);
  if (!nonces_.empty()) {
    auto it = nonces_.begin();
    std::string nonce = *it;
    nonces_.erase(it);
    return nonce;
  }
  return fetch();
}

void NoncePool::Clear() {
  std::lock_guard lock(mu_);
  nonces_.clear();
}

std::size_t NoncePool::Size() {
  std::lock_guard lock(mu_);
  return nonces_.size();
}

// This and the typed readers below all pass to the shared helper with kAnyCase name matching.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view name) {
  return helper::Member(obj, name, helper::NameMatch::kAnyCase);
}

base::Result<std::string> String(const nlohmann::json& obj, std::string_view name) {
  return helper::GetString(obj, name, helper::NameMatch::kAnyCase);
}

base::Result<bool> Bool(const nlohmann::json& obj, std::string_view name) {
  return helper::GetBool(obj, name, helper::NameMatch::kAnyCase);
}

base::Result<int64_t> Int(const nlohmann::json& obj, std::string_view name) {
  return helper::GetInt(obj, name, helper::NameMatch::kAnyCase);
}

base::Result<std::vector<std::string>> Strings(const nlohmann::json& obj, std::string_view name) {
  return helper::GetStrings(obj, name, helper::NameMatch::kAnyCase);
}

base::Result<const nlohmann::json*> List(const nlohmann::json& obj, std::string_view name) {
  return helper::GetArray(obj, name, helper::NameMatch::kAnyCase);
}

base::Result<const nlohmann::json*> Object(const nlohmann::json& obj, std::string_view name) {
  return helper::GetObject(obj, name, helper::NameMatch::kAnyCase);
}

// A member that is absent or null gives the zero time without any parsing. Otherwise it must be a
// string at least 20 long with "T" at index 10, as in the form YYYY-MM-DDThh:mm:ssZ. A date alone
// fails before ParseTime is called.
base::Result<base::Time> Time(const nlohmann::json& obj, std::string_view name) {
  if (Member(obj, name) == nullptr) return base::Time();
  TL_ASSIGN_OR_RETURN(std::string text, String(obj, name));
  // RFC 3339 only: a date, "T", a time and a zone.
  auto t = text.size() >= 20 && text[10] == 'T' ? base::ParseTime(text) : std::nullopt;
  if (!t) return base::Fail("parsing time " + Quote(text) + " as RFC 3339: cannot parse");
  return *t;
}

base::Result<nlohmann::json> ParseObject(std::string_view body) { return helper::ParseAnswerObject(body); }

std::string ProblemText(std::string_view detail) { return helper::ClipText(detail, kMaxDetail); }

base::Result<std::string> AnsweredNonce(std::string_view replay_nonce, long status,
                                        const std::function<base::Error()>& problem) {
  // A valid nonce is returned even on an error status. problem() is called only when the status is
  // 300 or more and no valid nonce came.
  if (ValidNonce(replay_nonce)) return std::string(replay_nonce);
  if (status >= 300) return base::Fail(problem());
  if (!replay_nonce.empty()) return base::Fail(ErrInvalidNonce);
  return base::Fail("acme: nonce not found");
}

// Absent members read as empty values, so only a member of the wrong type returns none. For
// example, {"type":"x","detail":"d"} with answer status 400 gives status 400, type "x" and detail
// "d".
std::optional<Problem> ReadProblem(const nlohmann::json& obj, long answer_status) {
  auto status = Int(obj, "status");
  auto type = String(obj, "type");
  auto detail = String(obj, "detail");
  if (!status || !type || !detail) return std::nullopt;
  return Problem{.status = Member(obj, "status") != nullptr ? static_cast<long>(*status) : answer_status,
                 .type = std::move(*type),
                 .detail = ProblemText(*detail)};
}

// For example, status 404 with an empty body gives "404 Not Found". A code with no known phrase,
// such as 499, gives just "499".
std::string BodyDetail(long status, std::string_view body) {
  if (!body.empty()) return ProblemText(body);
  std::string detail = std::to_string(status);
  if (auto text = StatusText(status); !text.empty()) detail += " " + std::string(text);
  return detail;
}

std::string_view StatusText(long code) {
  switch (code) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

std::string FormatTime(const base::Time& t) {
  // The time is rebuilt from whole Unix seconds with zero nanoseconds and the same offset, so
  // fractional seconds are dropped before formatting.
  return base::FormatRFC3339(base::Time::FromUnix(t.Unix(), 0, t.Offset()));
}

}  // namespace acmejws
