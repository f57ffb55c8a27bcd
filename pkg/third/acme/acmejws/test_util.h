// Test helper of the ACME packages: base64url read by OpenSSL's decoder, so
// that tests check our encoder against another one.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

namespace acmejws::testing {

// The bytes of unpadded base64url text (padding is put back before decoding).
inline std::string Unbase64URL(std::string_view s) {
  std::string std(s);
  for (char& c : std) c = c == '-' ? '+' : c == '_' ? '/' : c;
  const size_t pad = (4 - std.size() % 4) % 4;
  std.append(pad, '=');
  if (std.empty()) return "";
  std::string out(std.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(std.data()), static_cast<int>(std.size()));
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace acmejws::testing
