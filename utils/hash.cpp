/*
 * Computes SHA-1 and SHA-256 digests with OpenSSL's one-shot EVP_Digest and returns them as
 * upper-case hexadecimal text. SHA256PIN returns exactly the same text as SHA256Hash.
 */
#include "utils/hash.h"

#include <openssl/evp.h>

#include <string>

namespace utils {
namespace {

std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) {
    // The built-in digests cannot fail short of memory exhaustion.
    std::abort();
  }
  // len is 20 for SHA-1 and 32 for SHA-256, which gives 40 or 64 characters of text.
  return UpperHex(std::string_view(reinterpret_cast<const char*>(out), len));
}

}  // namespace

std::string UpperHex(std::string_view data) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    // The high nibble comes first, so byte 0x3F becomes "3F".
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0f]);
  }
  return out;
}

std::string SHA1Hash(std::string_view data) { return Digest(EVP_sha1(), data); }
std::string SHA256Hash(std::string_view data) { return Digest(EVP_sha256(), data); }
std::string SHA256PIN(std::string_view data) { return SHA256Hash(data); }

}  // namespace utils
