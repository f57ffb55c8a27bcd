// Sealing of secrets and random values.
//
// A sealed value is the AES-GCM ciphertext followed by its 16-byte tag; the
// 12-byte nonce is kept apart by the caller. Byte strings are std::string.
// Every function here is stateless and may run on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace helper {

// The tag of a sealed value did not verify: wrong key, wrong nonce, a changed
// byte or a value too short to hold a tag. Callers take it as a wrong
// password or a damaged row.
inline const base::Error ErrMessageAuthentication =
    base::Error::Sentinel("cipher: message authentication failed");

inline constexpr std::size_t kGCMNonceSize = 12;
inline constexpr std::size_t kGCMTagSize = 16;

// PKCS#7 padding: data followed by p bytes of value p, p = n - len % n, so a
// whole block is added when data is already aligned. Requires 1 <= n <= 255.
std::string AES256Padding(std::string_view data, std::size_t n);

// AES-GCM with a 16, 24 or 32-byte key, a 12-byte nonce, a 16-byte tag and
// no additional data. Returns ciphertext || tag, plaintext.size() + 16 bytes.
// Fails, returning no bytes, on a key of another length or a nonce that is
// not 12 bytes long.
base::Result<std::string> AESGCMEncrypt(std::string_view key, std::string_view nonce,
                                        std::string_view plaintext);

// Opens a value sealed by AESGCMEncrypt under the same key and nonce. The tag
// is checked before any plaintext is returned; a mismatch gives
// ErrMessageAuthentication. Key and nonce lengths fail as in AESGCMEncrypt.
base::Result<std::string> AESGCMDecrypt(std::string_view key, std::string_view nonce,
                                        std::string_view sealed);

// n bytes from the operating system's cryptographic random source. A failing
// source is logged at fatal level and ends the process: callers never get
// short or empty keys and nonces.
std::string GenerateRandomKey(std::size_t n);

// A random version-4 UUID: 36 characters, lower-case hexadecimal in groups of
// 8-4-4-4-12. Ends the process when the random source fails.
std::string UUID();

// The SHA-1 digest of data as 40 upper-case hexadecimal digits.
std::string HashString(std::string_view data);

}  // namespace helper
