// Digests of byte strings as upper-case hexadecimal text.
#pragma once

#include <string>
#include <string_view>

namespace utils {

// SHA-1 of data: 40 upper-case hexadecimal characters.
std::string SHA1Hash(std::string_view data);
// SHA-256 of data: 64 upper-case hexadecimal characters.
std::string SHA256Hash(std::string_view data);
// The key pin of a DER SubjectPublicKeyInfo: the same text as SHA256Hash.
std::string SHA256PIN(std::string_view data);

// Bytes as upper-case hexadecimal without separators.
std::string UpperHex(std::string_view data);

}  // namespace utils
