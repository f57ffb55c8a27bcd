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

// Lane i of four states side by side.
using Lanes4 = uint64_t __attribute__((vector_size(32)));
// The permutation on four states at once.
void KeccakF1600x4(Lanes4 state[25]);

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

// Four SHAKE instances of one variant whose inputs have one length shorter
// than a block, run side by side so that each permutation serves all four.
//
//   const uint8_t* in[4] = {a, b, c, d};   // 34 bytes each
//   Shake4 x(Shake::k128, in, 34);
//   uint8_t* out[4] = {oa, ob, oc, od};    // nullptr: output not wanted
//   x.SqueezeBlocks(out, 5);               // 5 * 168 bytes each
class Shake4 {
 public:
  // A nullptr input is absorbed as an empty text.
  Shake4(Shake::Variant v, const uint8_t* const in[4], size_t len);
  // Writes the next blocks whole blocks (rate bytes each) of instance t to out[t].
  void SqueezeBlocks(uint8_t* const out[4], size_t blocks);

 private:
  Lanes4 state_[25];
  unsigned rate_;
};

// One-shot helper: SHAKE256(in) into out[0..outlen).
void Shake256(const uint8_t* in, size_t inlen, uint8_t* out, size_t outlen);

}  // namespace lattisign
