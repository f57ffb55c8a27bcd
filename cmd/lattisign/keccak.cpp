/*
 * Implements Keccak-f[1600] once as a template over the lane type, used both for a single state of
 * uint64_t lanes and for four states packed in Lanes4 vectors. The SHAKE sponge builds on it:
 * Absorb XORs input into the rate part of the state and permutes each time a block fills. Finalize
 * adds the SHAKE padding and permutes. Squeeze then copies bytes out and permutes only when the
 * current block is used up. Shake4 takes one short input per instance in its constructor and
 * squeezes whole blocks. The round constants and the rho/pi tables are computed at compile time.
 */
#include "cmd/lattisign/keccak.h"

#include "cmd/lattisign/multiversion.h"

#include <array>
#include <bit>
#include <cstring>
#include <stdexcept>

namespace lattisign {

static_assert(std::endian::native == std::endian::little,
              "lanes are read and written as little-endian words");

namespace {

// Round constants from the degree-8 LFSR of the Keccak reference definition.
constexpr std::array<uint64_t, 24> MakeRoundConstants() {
  // Each round's constant takes seven successive LFSR output bits. The LFSR shifts left and folds
  // in 0x71 whenever its top bit falls out.
  std::array<uint64_t, 24> rc{};
  uint8_t lfsr = 1;
  for (int round = 0; round < 24; ++round) {
    uint64_t c = 0;
    for (int j = 0; j < 7; ++j) {
      // Bit j of the LFSR output lands at position 2^j - 1, that is at 0, 1, 3, 7, 15, 31 or 63.
      if (lfsr & 1) c |= uint64_t{1} << ((1 << j) - 1);
      lfsr = static_cast<uint8_t>((lfsr & 0x80) ? (lfsr << 1) ^ 0x71 : (lfsr << 1));
    }
    rc[round] = c;
  }
  return rc;
}
constexpr auto kRoundConstants = MakeRoundConstants();
static_assert(kRoundConstants[0] == 1 && kRoundConstants[23] == 0x8000000080008008ULL);

// For each destination lane of the combined rho and pi steps: the source lane
// and its rotation.
struct RhoPi {
  std::array<int, 25> src{};
  std::array<int, 25> rot{};
};
constexpr RhoPi MakeRhoPi() {
  std::array<int, 25> offset{};
  int x = 1, y = 0;
  for (int t = 0; t < 24; ++t) {
    // The t-th step of the walk from (1,0) gets offset (t+1)(t+2)/2 mod 64; e.g. t = 0 gives lane
    // (1,0) offset 1. Lane (0,0) is never visited and keeps offset 0.
    offset[x + 5 * y] = ((t + 1) * (t + 2) / 2) % 64;
    int nx = y, ny = (2 * x + 3 * y) % 5;
    x = nx;
    y = ny;
  }
  RhoPi r;
  for (int sx = 0; sx < 5; ++sx) {
    for (int sy = 0; sy < 5; ++sy) {
      // Pi moves lane (x,y) to (y, 2x+3y mod 5). The mapping is stored by destination so the round
      // loop can gather from sources.
      int dst = sy + 5 * ((2 * sx + 3 * sy) % 5);
      r.src[dst] = sx + 5 * sy;
      r.rot[dst] = offset[sx + 5 * sy];
    }
  }
  return r;
}
constexpr RhoPi kRhoPi = MakeRhoPi();

}  // namespace

namespace {

// Lanes4 values never cross a function boundary here, so the ABI note that
// GCC gives for vector returns does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

template <typename Lane>
[[gnu::always_inline]] inline Lane Rotl(const Lane& x, int n) {
  // Rotating by 0 is handled apart because shifting a 64-bit lane by 64 is undefined.
  return n == 0 ? x : (x << n) | (x >> (64 - n));
}

// The permutation on lanes of one state (uint64_t) or of four states side by
// side (Lanes4).
template <typename Lane>
[[gnu::always_inline]] inline void Permute(Lane a[25]) {
  Lane b[25];
  Lane c[5], d[5];
  for (int round = 0; round < 24; ++round) {
    // theta
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
    // (x+4)%5 is x-1 modulo 5, so d[x] is column x-1's parity XOR column x+1's parity rotated by
    // 1.
    for (int x = 0; x < 5; ++x) d[x] = c[(x + 4) % 5] ^ Rotl(c[(x + 1) % 5], 1);
    // rho and pi
#pragma GCC unroll 25
    for (int i = 0; i < 25; ++i) {
      // Theta is applied while reading each source lane (its index mod 5 is its column), so a is
      // not rewritten between the two steps.
      b[i] = Rotl(a[kRhoPi.src[i]] ^ d[kRhoPi.src[i] % 5], kRhoPi.rot[i]);
    }
    // chi
#pragma GCC unroll 5
    for (int y = 0; y < 25; y += 5) {
#pragma GCC unroll 5
      for (int x = 0; x < 5; ++x) {
        // Chi reads only b and writes a, which is why rho/pi needed the separate buffer.
        a[y + x] = b[y + x] ^ (~b[y + (x + 1) % 5] & b[y + (x + 2) % 5]);
      }
    }
    // iota
    a[0] ^= kRoundConstants[round];
  }
}

}  // namespace

TL_MULTIVERSION void KeccakF1600(uint64_t a[25]) { Permute(a); }

TL_MULTIVERSION void KeccakF1600x4(Lanes4 a[25]) { Permute(a); }

void Shake::Absorb(const uint8_t* data, size_t len) {
  uint8_t* st = bytes();
  while (len > 0) {
    // Fast path: at a block start with a full block available, the block is XORed in as
    // little-endian words, which the static_assert above requires.
    if (pos_ == 0 && len >= rate_) {
      for (unsigned i = 0; i < rate_ / 8; ++i) {
        uint64_t w;
        std::memcpy(&w, data + 8 * i, 8);
        state_[i] ^= w;
      }
      KeccakF1600(state_);
      data += rate_;
      len -= rate_;
      continue;
    }
    size_t n = std::min<size_t>(len, rate_ - pos_);
    for (size_t i = 0; i < n; ++i) st[pos_ + i] ^= data[i];
    pos_ += static_cast<unsigned>(n);
    data += n;
    len -= n;
    // Permuting as soon as a block fills keeps pos_ below rate_, so Finalize always has room for
    // its first padding byte.
    if (pos_ == rate_) {
      KeccakF1600(state_);
      pos_ = 0;
    }
  }
}

void Shake::Finalize() {
  uint8_t* st = bytes();
  // When pos_ is rate_ - 1, both padding bytes fall on the same byte and combine to 0x9F.
  st[pos_] ^= 0x1F;
  st[rate_ - 1] ^= 0x80;
  KeccakF1600(state_);
  pos_ = 0;
}

void Shake::Squeeze(uint8_t* out, size_t len) {
  const uint8_t* st = bytes();
  while (len > 0) {
    // The permutation runs lazily, only when another output byte is needed. Right after Finalize,
    // pos_ is 0 and the first block is already permuted.
    if (pos_ == rate_) {
      KeccakF1600(state_);
      pos_ = 0;
    }
    size_t n = std::min<size_t>(len, rate_ - pos_);
    std::memcpy(out, st + pos_, n);
    pos_ += static_cast<unsigned>(n);
    out += n;
    len -= n;
  }
}

void Shake256(const uint8_t* in, size_t inlen, uint8_t* out, size_t outlen) {
  Shake s(Shake::k256);
  s.Absorb(in, inlen);
  s.Finalize();
  s.Squeeze(out, outlen);
}

Shake4::Shake4(Shake::Variant v, const uint8_t* const in[4], size_t len) : rate_(v) {
  // All input and padding must fit in the single block built here, so len has to stay below the
  // rate.
  if (len >= rate_) throw std::invalid_argument("Shake4: input must be shorter than one block");
  alignas(32) uint64_t lanes[4][25] = {};
  for (int t = 0; t < 4; ++t) {
    auto* bytes = reinterpret_cast<uint8_t*>(lanes[t]);
    // A nullptr input contributes no bytes, only the padding.
    size_t n = in[t] != nullptr ? len : 0;
    if (n > 0) std::memcpy(bytes, in[t], n);
    bytes[n] ^= 0x1F;
    bytes[rate_ - 1] ^= 0x80;
  }
  // Transposes the state: element t of lane i is lane i of instance t.
  for (int i = 0; i < 25; ++i) state_[i] = Lanes4{lanes[0][i], lanes[1][i], lanes[2][i], lanes[3][i]};
}

void Shake4::SqueezeBlocks(uint8_t* const out[4], size_t blocks) {
  for (size_t b = 0; b < blocks; ++b) {
    // The constructor does not permute, so each block starts with a permutation. Later calls
    // therefore continue each instance's stream.
    KeccakF1600x4(state_);
    for (int t = 0; t < 4; ++t) {
      // Unwanted instances are still permuted alongside the others; only their output is skipped.
      if (out[t] == nullptr) continue;
      uint8_t* dst = out[t] + b * rate_;
      for (unsigned i = 0; i < rate_ / 8; ++i) {
        uint64_t lane = state_[i][t];
        std::memcpy(dst + 8 * i, &lane, 8);
      }
    }
  }
}

}  // namespace lattisign
