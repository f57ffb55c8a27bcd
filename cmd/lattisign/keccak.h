// Keccak-f[1600] and the two extendable-output functions built on it,
// SHAKE128 and SHAKE256, with incremental absorbing and squeezing.
//
//   Shake s(Shake::k256);
//   s.Absorb(a); s.Absorb(b);
//   s.Finalize();
//   s.Squeeze(out, 64); s.Squeeze(more, 32);   // the same stream continues
//
// Absorb after Finalize, or Squeeze before it, is a programming error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace lattisign {

// Applies the 24-round Keccak-f[1600] permutation to the 25 lanes in place.
void KeccakF1600(uint64_t state[25]);

class Shake {
 public:
  // Rates in bytes: SHAKE128 absorbs 168 bytes per permutation, SHAKE256 136.
  enum Variant : unsigned { k128 = 168, k256 = 136 };

  explicit Shake(Variant v) : rate_(v) {}

  void Absorb(const uint8_t* data, size_t len);
  void Absorb(std::string_view data) {
    Absorb(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  }
  // Pads the input; the output stream starts.
  void Finalize();
  // Writes the next len bytes of output.
  void Squeeze(uint8_t* out, size_t len);

  unsigned rate() const { return rate_; }

 private:
  uint8_t* bytes() { return reinterpret_cast<uint8_t*>(state_); }

  uint64_t state_[25] = {};
  unsigned rate_;
  unsigned pos_ = 0;  // byte offset into the current block
};

// One-shot helper: SHAKE256(in) into out[0..outlen).
void Shake256(const uint8_t* in, size_t inlen, uint8_t* out, size_t outlen);

}  // namespace lattisign
