/*
 * Implements the ZipCrypto key schedule and keystream. init resets the three keys and stirs in the
 * password. Encrypt and Decrypt each XOR every byte with a key-derived stream byte and then stir
 * the keys with the plain byte, so both sides stay in step across calls.
 */
#include "zip/crypto.h"

#include <zlib.h>

namespace zip {

void ZipCrypto::init() {
  keys_ = {0x12345678u, 0x23456789u, 0x34567890u};
  for (unsigned char c : password_) updateKeys(c);
}

void ZipCrypto::updateKeys(uint8_t c) {
  // zlib's table is the standard CRC-32 (IEEE) table of 256 entries.
  const z_crc_t* table = get_crc_table();
  keys_[0] = (keys_[0] >> 8) ^ table[(keys_[0] ^ c) & 0xFF];
  keys_[1] = (keys_[1] + (keys_[0] & 0xFF)) * 134775813u + 1;
  keys_[2] = (keys_[2] >> 8) ^ table[(keys_[2] ^ (keys_[1] >> 24)) & 0xFF];
}

uint8_t ZipCrypto::streamByte() const {
  uint32_t t = keys_[2] | 2;
  return static_cast<uint8_t>((t * (t ^ 1)) >> 8);
}

std::string ZipCrypto::Encrypt(std::string_view plain) {
  std::string out(plain.size(), '\0');
  for (size_t i = 0; i < plain.size(); ++i) {
    uint8_t p = static_cast<uint8_t>(plain[i]);
    out[i] = static_cast<char>(p ^ streamByte());
    updateKeys(p);
  }
  return out;
}

std::string ZipCrypto::Decrypt(std::string_view cipher) {
  std::string out(cipher.size(), '\0');
  for (size_t i = 0; i < cipher.size(); ++i) {
    // The plain byte has to be recovered before updateKeys, because the keys are always stirred
    // with plaintext.
    uint8_t p = static_cast<uint8_t>(cipher[i]) ^ streamByte();
    updateKeys(p);
    out[i] = static_cast<char>(p);
  }
  return out;
}

}  // namespace zip
