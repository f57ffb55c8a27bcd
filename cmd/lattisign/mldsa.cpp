#include "cmd/lattisign/mldsa.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "cmd/lattisign/keccak.h"
#include "cmd/lattisign/multiversion.h"

namespace lattisign::mldsa {
namespace {

constexpr int32_t kQ = 8380417;
constexpr int kN = 256;
constexpr int kD = 13;  // bits dropped from t
constexpr int32_t kRoot = 1753;  // a primitive 512th root of unity mod q

// ---------------------------------------------------------------------------
// Arithmetic mod q. Multiplications use Montgomery reduction with R = 2^32.

constexpr int64_t PowMod(int64_t b, int64_t e) {
  int64_t r = 1;
  b %= kQ;
  while (e > 0) {
    if (e & 1) r = r * b % kQ;
    b = b * b % kQ;
    e >>= 1;
  }
  return r;
}

constexpr uint32_t MakeQInv() {  // q^-1 mod 2^32, by Newton iteration
  uint32_t x = kQ;
  for (int i = 0; i < 5; ++i) x *= 2 - static_cast<uint32_t>(kQ) * x;
  return x;
}
constexpr uint32_t kQInv = MakeQInv();
static_assert(static_cast<uint32_t>(kQ) * kQInv == 1);
constexpr int64_t kMont = (int64_t{1} << 32) % kQ;  // R mod q

constexpr int32_t Centered(int64_t a) {  // a in [0, q) to (-q/2, q/2]
  return static_cast<int32_t>(a > kQ / 2 ? a - kQ : a);
}

// zetas[i] = root^bitrev8(i) * R mod q: the twiddle factors in the order the
// transform uses them, already in Montgomery form.
constexpr std::array<int32_t, kN> MakeZetas() {
  std::array<int32_t, kN> z{};
  for (int i = 0; i < kN; ++i) {
    int rev = 0;
    for (int b = 0; b < 8; ++b) rev |= ((i >> b) & 1) << (7 - b);
    z[i] = Centered(PowMod(kRoot, rev) * kMont % kQ);
  }
  return z;
}
constexpr auto kZetas = MakeZetas();
static_assert(PowMod(kRoot, 256) == kQ - 1);

// Scales the inverse transform's output by 1/256 and removes the factor
// R^-1 that the Montgomery products before it left: R^2 / 256 mod q.
constexpr int32_t kInvScale = Centered(kMont * kMont % kQ * PowMod(256, kQ - 2) % kQ);

// a * R^-1 mod q, in (-q, q), for |a| < 2^31 * q.
inline int32_t MontReduce(int64_t a) {
  int32_t t = static_cast<int32_t>(static_cast<uint32_t>(a) * kQInv);
  return static_cast<int32_t>((a - static_cast<int64_t>(t) * kQ) >> 32);
}
inline int32_t MontMul(int32_t a, int32_t b) {
  return MontReduce(static_cast<int64_t>(a) * b);
}
// A representative of a mod q with absolute value below q, for
// a <= 2^31 - 2^22.
inline int32_t Reduce32(int32_t a) {
  int32_t t = (a + (1 << 22)) >> 23;
  return a - t * kQ;
}
// a mod q in [0, q) for |a| < q.
inline int32_t AddQIfNegative(int32_t a) { return a + ((a >> 31) & kQ); }
// a mod q in [0, q) for any a that Reduce32 takes.
inline int32_t Freeze(int32_t a) { return AddQIfNegative(Reduce32(a)); }
// The centred value of a mod q, for |a| < q.
inline int32_t Center(int32_t a) {
  a = AddQIfNegative(a);
  return a > (kQ - 1) / 2 ? a - kQ : a;
}

struct Poly {
  alignas(32) int32_t c[kN];
};

// Number-theoretic transform in place. Input coefficients below 2^31 - 9q in
// absolute value; output reduced below q.
TL_MULTIVERSION void Ntt(Poly& p) {
  int32_t* a = p.c;
  int k = 0;
  for (int len = 128; len > 0; len >>= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const int32_t zeta = kZetas[++k];
      for (int j = start; j < start + len; ++j) {
        int32_t t = MontMul(zeta, a[j + len]);
        a[j + len] = a[j] - t;
        a[j] = a[j] + t;
      }
    }
  }
  for (int j = 0; j < kN; ++j) a[j] = Reduce32(a[j]);
}

// Inverse transform in place, for coefficients that are Montgomery products
// (|a| < q); the result is the plain polynomial, |a| < q.
//
// No reduction is needed on the way: each of the 8 layers at most doubles
// the sums, and 256 * (q - 1) < 2^31; the differences go through MontMul.
TL_MULTIVERSION void InvNtt(Poly& p) {
  static_assert(int64_t{256} * (kQ - 1) < (int64_t{1} << 31));
  int32_t* a = p.c;
  int k = kN;
  for (int len = 1; len < kN; len <<= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const int32_t zeta = -kZetas[--k];
      for (int j = start; j < start + len; ++j) {
        int32_t t = a[j];
        a[j] = t + a[j + len];
        a[j + len] = MontMul(zeta, t - a[j + len]);
      }
    }
  }
  for (int j = 0; j < kN; ++j) a[j] = MontMul(kInvScale, a[j]);
}

// out = a * b in the transform domain, carrying the factor R^-1.
void PointwiseMul(const Poly& a, const Poly& b, Poly& out) {
  for (int j = 0; j < kN; ++j) out.c[j] = MontMul(a.c[j], b.c[j]);
}

// ---------------------------------------------------------------------------
// Parameter sets.

template <int K_, int L_, int Eta_, int Tau_, int Gamma1Bits_, int Gamma2Div_, int Omega_,
          int Lambda_>
struct Params {
  static constexpr int K = K_;
  static constexpr int L = L_;
  static constexpr int Eta = Eta_;
  static constexpr int Tau = Tau_;
  static constexpr int32_t Beta = Tau_ * Eta_;
  static constexpr int32_t Gamma1 = int32_t{1} << Gamma1Bits_;
  static constexpr int32_t Gamma2 = (kQ - 1) / Gamma2Div_;
  static constexpr int Omega = Omega_;
  static constexpr int CTildeBytes = Lambda_ / 4;
  static constexpr int EtaBits = Eta_ == 2 ? 3 : 4;
  static constexpr int ZBits = Gamma1Bits_ + 1;
  static constexpr int W1Bits = Gamma2Div_ == 88 ? 6 : 4;
  static constexpr int T1Bits = 10;
  static constexpr size_t PkBytes = 32 + K_ * 32 * T1Bits;
  static constexpr size_t SkBytes = 128 + 32 * ((K_ + L_) * EtaBits + kD * K_);
  static constexpr size_t SigBytes = CTildeBytes + L_ * 32 * ZBits + Omega_ + K_;
};
using P44 = Params<4, 4, 2, 39, 17, 88, 80, 128>;
using P65 = Params<6, 5, 4, 49, 19, 32, 55, 192>;
using P87 = Params<8, 7, 2, 60, 19, 32, 75, 256>;
static_assert(P44::PkBytes == 1312 && P65::PkBytes == 1952 && P87::PkBytes == 2592);
static_assert(P44::SkBytes == 2560 && P65::SkBytes == 4032 && P87::SkBytes == 4896);
static_assert(P44::SigBytes == 2420 && P65::SigBytes == 3309 && P87::SigBytes == 4627);

template <typename F>
decltype(auto) Dispatch(ParamSet p, F&& f) {
  switch (p) {
    case kMLDSA44: return f(P44{});
    case kMLDSA65: return f(P65{});
    case kMLDSA87: return f(P87{});
  }
  throw std::invalid_argument("mldsa: unknown parameter set");
}

// ---------------------------------------------------------------------------
// Bit packing: 256 values of Bits bits each, least significant bit first.

template <int Bits, typename Value>
uint8_t* Pack(uint8_t* out, Value value_of) {
  uint64_t acc = 0;
  int n = 0;
  for (int i = 0; i < kN; ++i) {
    acc |= static_cast<uint64_t>(static_cast<uint32_t>(value_of(i))) << n;
    n += Bits;
    while (n >= 8) {
      *out++ = static_cast<uint8_t>(acc);
      acc >>= 8;
      n -= 8;
    }
  }
  return out;
}

template <int Bits, typename Store>
const uint8_t* Unpack(const uint8_t* in, Store store) {
  uint64_t acc = 0;
  int n = 0;
  for (int i = 0; i < kN; ++i) {
    while (n < Bits) {
      acc |= static_cast<uint64_t>(*in++) << n;
      n += 8;
    }
    store(i, static_cast<int32_t>(acc & ((uint64_t{1} << Bits) - 1)));
    acc >>= Bits;
    n -= Bits;
  }
  return in;
}

// ---------------------------------------------------------------------------
// Sampling.

// Rejection samplers: each takes coefficients from len bytes of buf into a
// from position j on and returns the new position (kN when a is full).

// Uniform coefficients below q from 3-byte candidates.
int RejUniform(const uint8_t* buf, size_t len, Poly& a, int j) {
  for (size_t i = 0; i + 3 <= len && j < kN; i += 3) {
    int32_t z = buf[i] | (buf[i + 1] << 8) | ((buf[i + 2] & 0x7F) << 16);
    if (z < kQ) a.c[j++] = z;
  }
  return j;
}

// Coefficients in [-eta, eta] from half-bytes, low half first. Branch-free:
// every candidate is written and the position advances only when it is kept.
template <int Eta>
int RejBounded(const uint8_t* buf, size_t len, Poly& a, int j) {
  struct Table {
    int8_t value[16];
    uint8_t keep[16];
  };
  static constexpr Table kTable = [] {
    Table t{};
    for (int b = 0; b < 16; ++b) {
      t.keep[b] = Eta == 2 ? b < 15 : b < 9;
      t.value[b] = static_cast<int8_t>(Eta == 2 ? 2 - b % 5 : 4 - b);
    }
    return t;
  }();
  int32_t out[kN + 1];  // one slot of room for a candidate past the end
  std::memcpy(out, a.c, sizeof(int32_t) * j);
  for (size_t i = 0; i < len && j < kN; ++i) {
    const int lo = buf[i] & 15, hi = buf[i] >> 4;
    out[j] = kTable.value[lo];
    j += kTable.keep[lo];
    out[j] = kTable.value[hi];
    j += kTable.keep[hi] & (j < kN);
  }
  std::memcpy(a.c, out, sizeof(int32_t) * j);
  return j;
}

// Samples up to four polynomials side by side: polys[t] (nullptr: none)
// from the SHAKE output of seeds[t], all seeds seed_len bytes long. Parse is
// one of the samplers above; first_blocks blocks are read at once, then one
// more at a time while a polynomial is not full.
template <typename Parse>
void Sample4(Shake::Variant v, const uint8_t* const seeds[4], size_t seed_len, Poly* const polys[4],
             size_t first_blocks, Parse parse) {
  constexpr size_t kBufBytes = 5 * Shake::k128;
  if (first_blocks * v > kBufBytes) throw std::invalid_argument("Sample4: too many blocks");
  Shake4 g(v, seeds, seed_len);
  alignas(32) uint8_t buf[4][kBufBytes];
  uint8_t* out[4];
  int filled[4];
  for (int t = 0; t < 4; ++t) {
    out[t] = polys[t] ? buf[t] : nullptr;
    filled[t] = polys[t] ? 0 : kN;
  }
  for (size_t blocks = first_blocks;; blocks = 1) {
    g.SqueezeBlocks(out, blocks);
    bool more = false;
    for (int t = 0; t < 4; ++t) {
      if (out[t]) filled[t] = parse(buf[t], blocks * v, *polys[t], filled[t]);
      out[t] = filled[t] < kN ? buf[t] : nullptr;
      more |= filled[t] < kN;
    }
    if (!more) return;
  }
}

template <class P>
using Matrix = std::array<std::array<Poly, P::L>, P::K>;

// The matrix in the transform domain: entry (r, s) is sampled uniformly from
// SHAKE128(rho || s || r).
template <class P>
void ExpandA(const uint8_t* rho, Matrix<P>& a) {
  constexpr int kTotal = P::K * P::L;
  for (int first = 0; first < kTotal; first += 4) {
    uint8_t seeds[4][34];
    const uint8_t* in[4] = {};
    Poly* polys[4] = {};
    for (int t = 0; t < 4 && first + t < kTotal; ++t) {
      int r = (first + t) / P::L, s = (first + t) % P::L;
      std::memcpy(seeds[t], rho, 32);
      seeds[t][32] = static_cast<uint8_t>(s);
      seeds[t][33] = static_cast<uint8_t>(r);
      in[t] = seeds[t];
      polys[t] = &a[r][s];
    }
    // Five blocks hold 280 candidates: almost always enough for 256.
    Sample4(Shake::k128, in, sizeof seeds[0], polys, 5, RejUniform);
  }
}

// The secret vectors: s1[r] from SHAKE256(rho || r), s2[r] from
// SHAKE256(rho || L + r), with 16-bit indices.
template <class P>
void ExpandS(const uint8_t* rho, std::array<Poly, P::L>& s1, std::array<Poly, P::K>& s2) {
  constexpr int kTotal = P::K + P::L;
  for (int first = 0; first < kTotal; first += 4) {
    uint8_t seeds[4][66];
    const uint8_t* in[4] = {};
    Poly* polys[4] = {};
    for (int t = 0; t < 4 && first + t < kTotal; ++t) {
      int index = first + t;
      std::memcpy(seeds[t], rho, 64);
      seeds[t][64] = static_cast<uint8_t>(index);
      seeds[t][65] = static_cast<uint8_t>(index >> 8);
      in[t] = seeds[t];
      polys[t] = index < P::L ? &s1[index] : &s2[index - P::L];
    }
    // Two blocks hold 544 candidates; 256 are needed, kept with p >= 9/16.
    Sample4(Shake::k256, in, sizeof seeds[0], polys, 2, RejBounded<P::Eta>);
  }
}

// The challenge: tau coefficients of +-1, the rest zero.
template <class P>
void SampleInBall(const uint8_t* ctilde, Poly& c) {
  Shake h(Shake::k256);
  h.Absorb(ctilde, P::CTildeBytes);
  h.Finalize();
  uint8_t buf[Shake::k256];
  h.Squeeze(buf, sizeof buf);
  uint64_t signs = 0;
  for (int i = 0; i < 8; ++i) signs |= static_cast<uint64_t>(buf[i]) << (8 * i);
  size_t pos = 8;
  std::memset(c.c, 0, sizeof c.c);
  for (int i = kN - P::Tau; i < kN; ++i) {
    int j;
    do {
      if (pos == sizeof buf) {
        h.Squeeze(buf, sizeof buf);
        pos = 0;
      }
      j = buf[pos++];
    } while (j > i);
    c.c[i] = c.c[j];
    c.c[j] = 1 - 2 * static_cast<int32_t>(signs & 1);
    signs >>= 1;
  }
}

// The masking vector for attempt kappa: y[r] from the first 32 * ZBits bytes
// of SHAKE256(rho || kappa + r), four polynomials side by side.
template <class P>
void ExpandMask(const uint8_t* rho, int kappa, std::array<Poly, P::L>& y) {
  constexpr size_t kBytes = 32 * P::ZBits;
  constexpr size_t kBlocks = (kBytes + Shake::k256 - 1) / Shake::k256;
  for (int first = 0; first < P::L; first += 4) {
    const int count = std::min(4, P::L - first);
    uint8_t seeds[4][66];
    alignas(32) uint8_t buf[4][kBlocks * Shake::k256];
    const uint8_t* in[4] = {};
    uint8_t* out[4] = {};
    for (int t = 0; t < count; ++t) {
      std::memcpy(seeds[t], rho, 64);
      seeds[t][64] = static_cast<uint8_t>(kappa + first + t);
      seeds[t][65] = static_cast<uint8_t>((kappa + first + t) >> 8);
      in[t] = seeds[t];
      out[t] = buf[t];
    }
    if (count == 1) {
      Shake256(seeds[0], sizeof seeds[0], buf[0], kBytes);
    } else {
      Shake4(Shake::k256, in, sizeof seeds[0]).SqueezeBlocks(out, kBlocks);
    }
    for (int t = 0; t < count; ++t) {
      Unpack<P::ZBits>(buf[t], [&](int i, int32_t v) { y[first + t].c[i] = P::Gamma1 - v; });
    }
  }
}

// ---------------------------------------------------------------------------
// Rounding.

// (r1, r0) with r = r1 * 2^d + r0, r0 in (-2^(d-1), 2^(d-1)], for r in [0, q).
inline void Power2Round(int32_t r, int32_t* r1, int32_t* r0) {
  int32_t low = r & ((1 << kD) - 1);
  if (low > (1 << (kD - 1))) low -= 1 << kD;
  *r0 = low;
  *r1 = (r - low) >> kD;
}

// High and low parts of r in [0, q) for the rounding step 2 * gamma2.
template <int32_t Gamma2>
inline void Decompose(int32_t r, int32_t* r1, int32_t* r0) {
  int32_t low = r % (2 * Gamma2);
  if (low > Gamma2) low -= 2 * Gamma2;
  if (r - low == kQ - 1) {
    *r1 = 0;
    *r0 = low - 1;
  } else {
    *r1 = (r - low) / (2 * Gamma2);
    *r0 = low;
  }
}

template <int32_t Gamma2>
inline int32_t HighBits(int32_t r) {
  int32_t r1, r0;
  Decompose<Gamma2>(r, &r1, &r0);
  return r1;
}

template <int32_t Gamma2>
inline int32_t UseHint(bool hint, int32_t r) {
  constexpr int32_t m = (kQ - 1) / (2 * Gamma2);
  int32_t r1, r0;
  Decompose<Gamma2>(r, &r1, &r0);
  if (!hint) return r1;
  if (r0 > 0) return r1 + 1 == m ? 0 : r1 + 1;
  return r1 == 0 ? m - 1 : r1 - 1;
}

// a mod q in [0, q) for a in (-q, 2q).
inline int32_t Normalize(int32_t a) {
  if (a < 0) return a + kQ;
  if (a >= kQ) return a - kQ;
  return a;
}

// ---------------------------------------------------------------------------
// Linear algebra in the transform domain.

// out[i] = InvNtt(sum_j a[i][j] * v[j]).
template <class P>
TL_MULTIVERSION void MatVecInv(const Matrix<P>& a, const std::array<Poly, P::L>& v, std::array<Poly, P::K>& out) {
  for (int i = 0; i < P::K; ++i) {
    alignas(32) int64_t acc[kN];
    for (int n = 0; n < kN; ++n) acc[n] = static_cast<int64_t>(a[i][0].c[n]) * v[0].c[n];
    for (int j = 1; j < P::L; ++j) {
      for (int n = 0; n < kN; ++n) acc[n] += static_cast<int64_t>(a[i][j].c[n]) * v[j].c[n];
    }
    for (int n = 0; n < kN; ++n) out[i].c[n] = MontReduce(acc[n]);
    InvNtt(out[i]);
  }
}

// out = centred InvNtt(c * s), the small product of the challenge and s.
inline void SmallProduct(const Poly& chat, const Poly& shat, Poly& out) {
  PointwiseMul(chat, shat, out);
  InvNtt(out);
  for (int n = 0; n < kN; ++n) out.c[n] = Center(out.c[n]);
}

template <int32_t Bound>
bool NormBelow(const Poly& p) {
  for (int n = 0; n < kN; ++n) {
    int32_t v = p.c[n];
    if (v >= Bound || v <= -Bound) return false;
  }
  return true;
}

template <class P>
uint8_t* EncodeW1(const std::array<Poly, P::K>& w1, uint8_t* out) {
  for (int i = 0; i < P::K; ++i) out = Pack<P::W1Bits>(out, [&](int n) { return w1[i].c[n]; });
  return out;
}

// H(tr || 0 || 0 || msg): the message representative for an empty context.
void MessageRepresentative(const uint8_t* tr, std::string_view msg, uint8_t mu[64]) {
  static constexpr uint8_t kEmptyContext[2] = {0, 0};
  Shake h(Shake::k256);
  h.Absorb(tr, 64);
  h.Absorb(kEmptyContext, 2);
  h.Absorb(msg);
  h.Finalize();
  h.Squeeze(mu, 64);
}

// ---------------------------------------------------------------------------
// The scheme.

template <class P>
TL_MULTIVERSION void KeyGenImpl(const uint8_t* seed, uint8_t* pk, uint8_t* sk) {
  uint8_t in[kSeedBytes + 2];
  std::memcpy(in, seed, kSeedBytes);
  in[kSeedBytes] = P::K;
  in[kSeedBytes + 1] = P::L;
  uint8_t expanded[128];
  Shake256(in, sizeof in, expanded, sizeof expanded);
  const uint8_t* rho = expanded;
  const uint8_t* rho_prime = expanded + 32;
  const uint8_t* key = expanded + 96;

  Matrix<P> a;
  ExpandA<P>(rho, a);
  std::array<Poly, P::L> s1, s1hat;
  std::array<Poly, P::K> s2, t;
  ExpandS<P>(rho_prime, s1, s2);
  s1hat = s1;
  for (auto& p : s1hat) Ntt(p);
  MatVecInv<P>(a, s1hat, t);

  std::array<Poly, P::K> t1, t0;
  for (int i = 0; i < P::K; ++i) {
    for (int n = 0; n < kN; ++n) Power2Round(Freeze(t[i].c[n] + s2[i].c[n]), &t1[i].c[n], &t0[i].c[n]);
  }

  std::memcpy(pk, rho, 32);
  uint8_t* out = pk + 32;
  for (int i = 0; i < P::K; ++i) out = Pack<P::T1Bits>(out, [&](int n) { return t1[i].c[n]; });

  std::memcpy(sk, rho, 32);
  std::memcpy(sk + 32, key, 32);
  Shake256(pk, P::PkBytes, sk + 64, 64);  // tr
  out = sk + 128;
  for (int r = 0; r < P::L; ++r) out = Pack<P::EtaBits>(out, [&](int n) { return P::Eta - s1[r].c[n]; });
  for (int r = 0; r < P::K; ++r) out = Pack<P::EtaBits>(out, [&](int n) { return P::Eta - s2[r].c[n]; });
  for (int r = 0; r < P::K; ++r) {
    out = Pack<kD>(out, [&](int n) { return (1 << (kD - 1)) - t0[r].c[n]; });
  }
  std::memset(expanded, 0, sizeof expanded);
}

template <class P>
TL_MULTIVERSION void SignImpl(const uint8_t* sk, std::string_view msg, uint8_t* sig) {
  const uint8_t* rho = sk;
  const uint8_t* key = sk + 32;
  const uint8_t* tr = sk + 64;
  std::array<Poly, P::L> s1hat;
  std::array<Poly, P::K> s2hat, t0hat;
  const uint8_t* in = sk + 128;
  for (auto& p : s1hat) in = Unpack<P::EtaBits>(in, [&](int n, int32_t v) { p.c[n] = P::Eta - v; });
  for (auto& p : s2hat) in = Unpack<P::EtaBits>(in, [&](int n, int32_t v) { p.c[n] = P::Eta - v; });
  for (auto& p : t0hat) in = Unpack<kD>(in, [&](int n, int32_t v) { p.c[n] = (1 << (kD - 1)) - v; });
  for (auto& p : s1hat) Ntt(p);
  for (auto& p : s2hat) Ntt(p);
  for (auto& p : t0hat) Ntt(p);

  Matrix<P> a;
  ExpandA<P>(rho, a);

  uint8_t mu[64];
  MessageRepresentative(tr, msg, mu);
  uint8_t rho_pp[64];
  {
    static constexpr uint8_t kZeroRandom[32] = {};
    Shake h(Shake::k256);
    h.Absorb(key, 32);
    h.Absorb(kZeroRandom, sizeof kZeroRandom);
    h.Absorb(mu, sizeof mu);
    h.Finalize();
    h.Squeeze(rho_pp, sizeof rho_pp);
  }

  std::array<Poly, P::L> y, yhat, z;
  std::array<Poly, P::K> w, w1, hint;
  Poly c, chat, prod;
  uint8_t w1_encoded[P::K * 32 * P::W1Bits];
  for (int kappa = 0;; kappa += P::L) {
    ExpandMask<P>(rho_pp, kappa, y);
    yhat = y;
    for (auto& p : yhat) Ntt(p);
    MatVecInv<P>(a, yhat, w);
    for (int i = 0; i < P::K; ++i) {
      for (int n = 0; n < kN; ++n) {
        w[i].c[n] = AddQIfNegative(w[i].c[n]);
        w1[i].c[n] = HighBits<P::Gamma2>(w[i].c[n]);
      }
    }
    EncodeW1<P>(w1, w1_encoded);
    Shake h(Shake::k256);
    h.Absorb(mu, sizeof mu);
    h.Absorb(w1_encoded, sizeof w1_encoded);
    h.Finalize();
    h.Squeeze(sig, P::CTildeBytes);  // c~, kept if this attempt succeeds
    SampleInBall<P>(sig, c);
    chat = c;
    Ntt(chat);

    bool ok = true;
    for (int j = 0; j < P::L && ok; ++j) {
      SmallProduct(chat, s1hat[j], prod);
      for (int n = 0; n < kN; ++n) z[j].c[n] = y[j].c[n] + prod.c[n];
      ok = NormBelow<P::Gamma1 - P::Beta>(z[j]);
    }
    if (!ok) continue;

    // w - c*s2 must keep its high bits; its low bits must stay clear of the
    // rounding boundary.
    for (int i = 0; i < P::K && ok; ++i) {
      SmallProduct(chat, s2hat[i], prod);
      for (int n = 0; n < kN; ++n) {
        int32_t r1, r0;
        w[i].c[n] = Normalize(w[i].c[n] - prod.c[n]);
        Decompose<P::Gamma2>(w[i].c[n], &r1, &r0);
        if (r0 >= P::Gamma2 - P::Beta || r0 <= -(P::Gamma2 - P::Beta)) {
          ok = false;
          break;
        }
      }
    }
    if (!ok) continue;

    int ones = 0;
    for (int i = 0; i < P::K && ok; ++i) {
      SmallProduct(chat, t0hat[i], prod);
      if (!NormBelow<P::Gamma2>(prod)) {
        ok = false;
        break;
      }
      for (int n = 0; n < kN; ++n) {
        bool h_bit = HighBits<P::Gamma2>(Normalize(w[i].c[n] + prod.c[n])) != w1[i].c[n];
        hint[i].c[n] = h_bit;
        ones += h_bit;
      }
      if (ones > P::Omega) ok = false;
    }
    if (!ok) continue;

    uint8_t* out = sig + P::CTildeBytes;
    for (int j = 0; j < P::L; ++j) out = Pack<P::ZBits>(out, [&](int n) { return P::Gamma1 - z[j].c[n]; });
    std::memset(out, 0, P::Omega + P::K);
    int index = 0;
    for (int i = 0; i < P::K; ++i) {
      for (int n = 0; n < kN; ++n) {
        if (hint[i].c[n]) out[index++] = static_cast<uint8_t>(n);
      }
      out[P::Omega + i] = static_cast<uint8_t>(index);
    }
    return;
  }
}

template <class P>
TL_MULTIVERSION bool VerifyImpl(const uint8_t* pk, std::string_view msg, const uint8_t* sig) {
  // Decode and check the hint first: a malformed one rejects at once.
  const uint8_t* hints = sig + P::CTildeBytes + P::L * 32 * P::ZBits;
  std::array<Poly, P::K> hint{};
  int index = 0;
  for (int i = 0; i < P::K; ++i) {
    int end = hints[P::Omega + i];
    if (end < index || end > P::Omega) return false;
    for (int first = index; index < end; ++index) {
      if (index > first && hints[index - 1] >= hints[index]) return false;
      hint[i].c[hints[index]] = 1;
    }
  }
  for (int i = index; i < P::Omega; ++i) {
    if (hints[i] != 0) return false;
  }

  std::array<Poly, P::L> z;
  const uint8_t* in = sig + P::CTildeBytes;
  for (auto& p : z) in = Unpack<P::ZBits>(in, [&](int n, int32_t v) { p.c[n] = P::Gamma1 - v; });
  for (const auto& p : z) {
    if (!NormBelow<P::Gamma1 - P::Beta>(p)) return false;
  }

  std::array<Poly, P::K> t1hat;
  in = pk + 32;
  for (auto& p : t1hat) in = Unpack<P::T1Bits>(in, [&](int n, int32_t v) { p.c[n] = v << kD; });
  for (auto& p : t1hat) Ntt(p);

  Matrix<P> a;
  ExpandA<P>(pk, a);
  uint8_t tr[64], mu[64];
  Shake256(pk, P::PkBytes, tr, sizeof tr);
  MessageRepresentative(tr, msg, mu);

  Poly chat;
  SampleInBall<P>(sig, chat);
  Ntt(chat);
  for (auto& p : z) Ntt(p);

  // w' = A*z - c*t1*2^d, rounded with the hints.
  std::array<Poly, P::K> w;
  for (int i = 0; i < P::K; ++i) {
    for (int n = 0; n < kN; ++n) {
      int64_t acc = 0;
      for (int j = 0; j < P::L; ++j) acc += static_cast<int64_t>(a[i][j].c[n]) * z[j].c[n];
      w[i].c[n] = Reduce32(MontReduce(acc) - MontMul(chat.c[n], t1hat[i].c[n]));
    }
    InvNtt(w[i]);
    for (int n = 0; n < kN; ++n) w[i].c[n] = UseHint<P::Gamma2>(hint[i].c[n], AddQIfNegative(w[i].c[n]));
  }
  uint8_t w1_encoded[P::K * 32 * P::W1Bits];
  EncodeW1<P>(w, w1_encoded);
  uint8_t ctilde[P::CTildeBytes];
  Shake h(Shake::k256);
  h.Absorb(mu, sizeof mu);
  h.Absorb(w1_encoded, sizeof w1_encoded);
  h.Finalize();
  h.Squeeze(ctilde, sizeof ctilde);
  return std::memcmp(ctilde, sig, sizeof ctilde) == 0;
}

const uint8_t* Bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }
uint8_t* Bytes(std::string& s) { return reinterpret_cast<uint8_t*>(s.data()); }

}  // namespace

Sizes SizesOf(ParamSet p) {
  return Dispatch(p, []<class P>(P) { return Sizes{P::PkBytes, P::SkBytes, P::SigBytes}; });
}

void GenerateKey(ParamSet p, std::string_view seed, std::string* public_key,
                 std::string* private_key) {
  if (seed.size() != kSeedBytes) throw std::invalid_argument("mldsa: seed must be 32 bytes");
  Dispatch(p, [&]<class P>(P) {
    public_key->resize(P::PkBytes);
    private_key->resize(P::SkBytes);
    KeyGenImpl<P>(Bytes(seed), Bytes(*public_key), Bytes(*private_key));
  });
}

std::string Sign(ParamSet p, std::string_view private_key, std::string_view msg) {
  return Dispatch(p, [&]<class P>(P) {
    if (private_key.size() != P::SkBytes) throw std::invalid_argument("mldsa: private key size");
    std::string sig(P::SigBytes, '\0');
    SignImpl<P>(Bytes(private_key), msg, Bytes(sig));
    return sig;
  });
}

bool Verify(ParamSet p, std::string_view public_key, std::string_view msg, std::string_view sig) {
  return Dispatch(p, [&]<class P>(P) {
    if (public_key.size() != P::PkBytes || sig.size() != P::SigBytes) return false;
    return VerifyImpl<P>(Bytes(public_key), msg, Bytes(sig));
  });
}

}  // namespace lattisign::mldsa
