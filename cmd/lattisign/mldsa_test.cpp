/*
 * Tests ML-DSA against fixed encoded sizes, against the known-answer fixture's keys and
 * signatures, and against altered inputs that verification must reject. The altered cases edit the
 * hint section at the end of a signature, which the test reads as omega position bytes followed by
 * one cumulative row-end byte per row.
 */
#include "cmd/lattisign/mldsa.h"

#include <gtest/gtest.h>

#include "cmd/lattisign/testutil.h"

namespace lattisign::mldsa {
namespace {

using testutil::Hex;
using testutil::KatKeys;
using testutil::KatMessage;

TEST(MLDSATest, SizesOfTheThreeSets) {
  struct {
    ParamSet set;
    Sizes sizes;
  } cases[] = {
      {kMLDSA44, {1312, 2560, 2420}},
      {kMLDSA65, {1952, 4032, 3309}},
      {kMLDSA87, {2592, 4896, 4627}},
  };
  for (const auto& c : cases) {
    Sizes s = SizesOf(c.set);
    EXPECT_EQ(s.public_key, c.sizes.public_key);
    EXPECT_EQ(s.private_key, c.sizes.private_key);
    EXPECT_EQ(s.signature, c.sizes.signature);
  }
}

// Keys and deterministic signatures equal an independent implementation's,
// byte for byte, for every fixture seed and message.
TEST(MLDSATest, KnownAnswers) {
  // Requires exactly nine fixture keys, so a missing or truncated fixture fails here instead of
  // the loop passing with nothing checked.
  ASSERT_EQ(KatKeys().size(), 9u);
  for (const auto& k : KatKeys()) {
    SCOPED_TRACE(k.algorithm + " seed " + Hex(k.seed));
    std::string pk, sk;
    GenerateKey(k.set, k.seed, &pk, &sk);
    EXPECT_EQ(Hex(pk), Hex(k.public_key));
    EXPECT_EQ(Hex(sk), Hex(k.private_key));
    for (const auto& s : k.signatures) {
      SCOPED_TRACE(testing::Message() << "message length " << s.message_length);
      std::string msg = KatMessage(s.message_length);
      std::string sig = Sign(k.set, sk, msg);
      EXPECT_EQ(Hex(sig), Hex(s.signature));
      // Checks the fixture's signature rather than sig, so Verify is still tested when Sign
      // disagrees.
      EXPECT_TRUE(Verify(k.set, pk, msg, s.signature));
    }
  }
}

// Any change to message, signature or key, and any malformed hint
// encoding, fails verification.
TEST(MLDSATest, VerifyRejectsAlteredInput) {
  for (const auto& k : KatKeys()) {
    SCOPED_TRACE(k.algorithm);
    // Uses each key's third signature, so every fixture key needs at least three.
    const auto& kat = k.signatures[2];
    const std::string msg = KatMessage(kat.message_length);
    const std::string& sig = kat.signature;
    const Sizes sizes = SizesOf(k.set);
    // Start of the hint section: the amount subtracted is omega plus the row-end bytes, e.g. for
    // kMLDSA44 84 = 80 position slots + 4 row ends.
    const size_t hints = sizes.signature - (k.set == kMLDSA44 ? 84 : k.set == kMLDSA65 ? 61 : 83);
    const size_t omega = k.set == kMLDSA44 ? 80 : k.set == kMLDSA65 ? 55 : 75;

    auto flip = [](std::string s, size_t i) {
      s[i] = static_cast<char>(s[i] ^ 1);
      return s;
    };
    // Positions of the first two hints of the first row that has two.
    std::string swapped = sig;
    // start is the previous row's end count, so end - start is the number of hints in row i;
    // swapping two positions within one row breaks their increasing order.
    for (size_t i = 0, start = 0; i < sizes.signature - hints - omega; ++i) {
      size_t end = static_cast<uint8_t>(sig[hints + omega + i]);
      if (end - start >= 2) {
        std::swap(swapped[hints + start], swapped[hints + start + 1]);
        break;
      }
      start = end;
    }
    std::string overfull = sig;
    // The first row's end count becomes omega + 1, more hints than there are position slots.
    overfull[hints + omega] = static_cast<char>(omega + 1);
    std::string stray = sig;
    stray[hints + omega - 1] = 1;  // a used slot or, if free, a non-zero padding byte

    struct Case {
      const char* name;
      std::string pk, msg, sig;
    } cases[] = {
        {"message", k.public_key, msg + "x", sig},
        {"challenge", k.public_key, msg, flip(sig, 0)},
        {"response", k.public_key, msg, flip(sig, 100)},
        {"public key", flip(k.public_key, 40), msg, sig},
        {"hint order", k.public_key, msg, swapped},
        {"hint count", k.public_key, msg, overfull},
        {"hint padding", k.public_key, msg, stray},
        {"short signature", k.public_key, msg, sig.substr(1)},
        {"long public key", k.public_key + "x", msg, sig},
    };
    for (const auto& c : cases) {
      EXPECT_FALSE(Verify(k.set, c.pk, c.msg, c.sig)) << c.name;
    }
    // If no row has two hints, swapped equals sig, and this names the cause of the hint-order
    // failure.
    EXPECT_NE(swapped, sig) << "fixture has no row with two hints";
  }
}

}  // namespace
}  // namespace lattisign::mldsa
