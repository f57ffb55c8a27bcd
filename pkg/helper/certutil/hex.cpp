/*
 * Converts bytes to lowercase hex and back. Decoding accepts either case, and odd length or any
 * non-hex digit fails the whole call.
 */
#include "pkg/helper/certutil/hex.h"

namespace certutil {

std::string HexEncode(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

base::Result<std::string> HexDecode(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return base::Fail("odd length");
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return base::Fail("invalid hexadecimal");
    // The first digit fills the high nibble, so "4F" decodes to the octet 0x4f.
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

}  // namespace certutil
