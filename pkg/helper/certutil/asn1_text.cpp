/*
 * Turns ASN.1 strings and raw address bytes into text through OpenSSL and inet_ntop, reporting
 * failure as nullopt or as an error beginning with "x509:".
 */
#include "pkg/helper/certutil/asn1_text.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include <cstring>

namespace certutil {

std::string_view ASN1Bytes(const ASN1_STRING* s) {
  if (s == nullptr) return {};
  return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s))};
}

std::optional<std::string> ASN1StringUTF8(const ASN1_STRING* s) {
  unsigned char* utf8 = nullptr;
  // ASN1_STRING_to_UTF8 allocates the buffer itself and returns its length, negative on failure;
  // the error queue is cleared so the stale error stays out of later OpenSSL error texts.
  int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) {
    ERR_clear_error();
    return std::nullopt;
  }
  std::string text(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return text;
}

base::Result<std::string> IA5Text(std::string_view value, std::string_view what) {
  for (char c : value) {
    // Any byte with the high bit set, that is anything outside 7-bit ASCII, rejects the whole
    // value.
    if (static_cast<unsigned char>(c) >= 0x80) return base::Fail("x509: " + std::string(what) + " is malformed");
  }
  return std::string(value);
}

base::Result<std::string> IPText(std::string_view value) {
  // INET6_ADDRSTRLEN is large enough for both the IPv4 and the IPv6 text forms.
  char buf[INET6_ADDRSTRLEN];
  static constexpr unsigned char kV4InV6[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // A 16-byte address that begins with the IPv4-mapped prefix is cut to its last four bytes, so
  // the IPv4 branch prints it.
  if (value.size() == 16 && std::memcmp(value.data(), kV4InV6, 12) == 0) value.remove_prefix(12);
  if (value.size() == 4) return std::string(inet_ntop(AF_INET, value.data(), buf, sizeof buf));
  if (value.size() == 16) return std::string(inet_ntop(AF_INET6, value.data(), buf, sizeof buf));
  return base::Fail("x509: cannot parse IP address of length " + std::to_string(value.size()));
}

}  // namespace certutil
