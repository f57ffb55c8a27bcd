// Traditional PKWARE encryption (the "ZipCrypto" stream cipher of APPNOTE).
//
// Three 32-bit keys start at fixed values and are stirred with every password
// byte, then with every plain byte processed; each byte is XORed with a
// keystream byte taken from the third key. The cipher is weak and exists
// only because every zip reader understands it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace zip {

class ZipCrypto {
 public:
  explicit ZipCrypto(std::string_view password) : password_(password) { init(); }

  // Back to the state right after the password was applied.
  void init();
  void updateKeys(uint8_t c);

  std::string Encrypt(std::string_view plain);
  std::string Decrypt(std::string_view cipher);

  const std::array<uint32_t, 3>& Keys() const { return keys_; }

 private:
  uint8_t streamByte() const;

  std::string password_;
  std::array<uint32_t, 3> keys_{};
};

}  // namespace zip
