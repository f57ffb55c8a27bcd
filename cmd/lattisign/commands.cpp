/*
 * Implements the tool's two commands. gen-key draws a random seed, derives the key pair, and
 * encodes the private key as PKCS#8 PEM and the public key as SubjectPublicKeyInfo PEM, with a
 * SHA-1 fingerprint of the latter. sign parses a PEM private key, decodes hex data and signs it.
 * Both render their result with JsonLine as one compact JSON line, and both wrap inner errors
 * under a prefix naming the failed step. Seeds and expanded keys are overwritten with
 * explicit_bzero once the encoded forms that replace them exist.
 */
#include "cmd/lattisign/commands.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <strings.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "cmd/lattisign/keys.h"
#include "cmd/lattisign/mldsa.h"

namespace lattisign {
namespace {

using base::Error;
using base::Fail;
using base::Result;

// Lower-case, two digits per byte, high nibble first; e.g. byte 0xA5 gives "a5".
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<uint8_t>(bytes[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 15];
  }
  return out;
}

// Returns -1 for anything that is not a hex digit, so the caller can report the offending
// character itself.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Printable ASCII is also shown quoted; e.g. 'g' gives "invalid byte: U+0067 'g'". Other bytes get
// only the code. The 32-byte buffer holds the longest form.
base::Error InvalidHexByte(char c) {
  auto b = static_cast<unsigned char>(c);
  char buf[32];
  if (b >= 0x20 && b < 0x7F) {
    std::snprintf(buf, sizeof buf, "invalid byte: U+%04X '%c'", b, b);
  } else {
    std::snprintf(buf, sizeof buf, "invalid byte: U+%04X", b);
  }
  return Error(buf);
}

// Hexadecimal in either case; reports the first bad digit before an odd
// length.
Result<std::string> DecodeHex(std::string_view hex) {
  // Whole pairs are decoded first and a lone last character is checked only afterwards. So "abz"
  // reports 'z' as an invalid byte, while "abc" reports the odd length.
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
    if (hi < 0) return Fail(InvalidHexByte(hex[i]));
    if (lo < 0) return Fail(InvalidHexByte(hex[i + 1]));
    out[i / 2] = static_cast<char>(hi << 4 | lo);
  }
  if (hex.size() % 2 != 0) {
    if (HexDigit(hex.back()) < 0) return Fail(InvalidHexByte(hex.back()));
    return Fail("odd length hex string");
  }
  return out;
}

std::string Sha1Hex(std::string_view der) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest);
  return Hex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// ERR_get_error yields 0 when OpenSSL queued nothing, so a random-source failure without a queued
// error gets fixed text. Clearing the queue keeps leftover errors out of later reports.
std::string OpensslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "random source failed";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// dump throws on strings that are not valid UTF-8; the exception is turned into an error Result
// instead of escaping the command.
Result<std::string> JsonLine(const nlohmann::ordered_json& obj) {
  try {
    return obj.dump() + "\n";
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace

Result<std::string> CommandGenKey(std::string_view algo) {
  const Algorithm* alg = FindAlgorithm(algo);
  if (alg == nullptr) return Fail("unsupported algorithm: " + std::string(algo));

  std::string seed(mldsa::kSeedBytes, '\0');
  // RAND_priv_bytes reports success only by returning 1; any other value is a failure.
  if (RAND_priv_bytes(reinterpret_cast<unsigned char*>(seed.data()), static_cast<int>(seed.size())) != 1) {
    return Fail("generate key failed: " + OpensslError());
  }
  std::string public_key, expanded;
  // Signing is not done here, so the expanded private key is not needed; it is wiped on the next
  // line.
  mldsa::GenerateKey(alg->set, seed, &public_key, &expanded);
  ::explicit_bzero(expanded.data(), expanded.size());

  std::string spki = MarshalPublicKey(alg->set, public_key);
  std::string pkcs8 = MarshalPrivateKey(alg->set, seed);
  ::explicit_bzero(seed.data(), seed.size());

  nlohmann::ordered_json out;
  out["private_key"] = EncodePem(std::string(alg->name) + " PRIVATE KEY", pkcs8);
  out["pub_sha1"] = Sha1Hex(spki);
  out["public_key"] = EncodePem("PUBLIC KEY", spki);
  ::explicit_bzero(pkcs8.data(), pkcs8.size());
  auto line = JsonLine(out);
  // get_ref reaches the string stored inside the JSON object so that copy is wiped in place. The
  // private key still lives in line, which is returned to the caller.
  std::string& pem = out["private_key"].get_ref<std::string&>();
  ::explicit_bzero(pem.data(), pem.size());
  // The error is checked only after the wipes, so a failed dump also leaves no PEM copy behind.
  if (!line) return Fail("marshal key failed", line.error());
  return line;
}

Result<std::string> CommandSign(std::string_view key, std::string_view algo,
                                std::string_view data) {
  (void)algo;
  // The key is parsed before the data is decoded, so a bad key is reported even when the data is
  // also bad.
  auto parsed = ParsePrivateKeyPem(key);
  if (!parsed) return Fail("unmarshal private key failed", parsed.error());
  auto message = DecodeHex(data);
  if (!message) return Fail("decode data failed", message.error());
  // Signs with the expanded key that parsing derived from the seed; the set also comes from the
  // key, not from algo.
  std::string sig = mldsa::Sign(parsed->set, parsed->expanded, *message);
  nlohmann::ordered_json out;
  out["signature"] = Hex(sig);
  auto line = JsonLine(out);
  if (!line) return Fail("marshal signature failed", line.error());
  return line;
}

}  // namespace lattisign
