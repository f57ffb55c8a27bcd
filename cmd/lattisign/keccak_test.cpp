/*
 * Tests that Shake gives fixed reference streams however input and output are split across calls,
 * and that Shake4 matches four separate Shake runs. The input lengths sit around the rates
 * (135/136/137 for SHAKE256, 167/168/169 for SHAKE128), so padding at a block's last byte, the
 * full-block absorb path and spill into a second block are all reached.
 */
#include "cmd/lattisign/keccak.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lattisign {
namespace {

struct ShakeCase {
  Shake::Variant variant;
  size_t input_length;  // input byte i is i mod 251
  const char* expected;  // hex of the first output bytes
};

// Expected outputs from Python's hashlib.
const ShakeCase kCases[] = {
    {Shake::k128, 0, "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26"},
    {Shake::k256, 0, "46b9dd2b0ba88d13233b3feb743eeb243fcd52ea62b81b82b50c27646ed5762f"},
    {Shake::k128, 1, "0b784469a0628e03861cd8a196dfafa0e9e8056d04cddcc49f0746b9ad43ccb291e0c86535ff6254400d4df18bc0b840d8d505d37fd1b211c20af49fd8c8ee604299a5ece841b097b58b6bf541f9e38062ed091aa6258edf998c34b125199668da92d870fbfb05a939fc731802fb0d3a2e2bf3b328154aa087f10c93b81f9832111da03b83e0344a02485d2a81f7d3b57d39f049556ff5c3c050810aa5224ea793475046001f9177cd432ad52e34ad45bf1caa2605209a964155a508c22d150d6afecc46438f627b"},
    {Shake::k256, 135, "c45dae624ad8a2f5aa7bac9d7557737fd91c96eedb70a6be5574d57a844eade07f4056bf081a1098101cea8132188c422136feb4687d1e2209f3fd28bedfb8f4"},
    {Shake::k256, 136, "b7ff4073b3f5a8eabd6e17705ca7f6761a31058f9df781a6a47e3a3063b9d67a757e8dbf043dac48d2154e46d59c0b9e8bc36ba035153691fbe83b9eff5dae4a0aa01d73c984c49adc271297af1baa96931f24ef47a11781fed7722a293e223647e4be704fd5d63ee4e15a4a7cf7ad586b561b840e6225e6aae344dbe9a15fb155e4fa2ab7d7df09be06d83195c8892a2e6c5b56dadbb8f808ac517e305957e7e7cca407f39840a00bb60e35638bf0e2d551fb0e2703b4eb654c53427abb3932a40afb86b76373e6d8e3cfb91f3afa5412c6f1b9882876d7e458199d28d69fec8f6162b42243a85f2d2f63281c36f776623fb8cbd9e0664f492887059e38afbdee2b7861bbcb2ab0909ea36d91962dfbaa95eb700ce10e88cfa3b7911a24d648b1bf2b782c7c7a0867dbae51"},
    {Shake::k256, 137, "01d90952c642a5eb2a8fc9d713f843a4"},
    {Shake::k128, 167, "1e552791cc4e93a0d4a8dc47ae49228c2faa869e40e628f6ace477aec3f1ca7aefe1c1245cf82c265168ad2985121aedd72335ae1187a36742c746cf2b40cb30b7c994c5ea9e44c40f2014686bc7ab0237ad3973e48dd88d48c8bc8b28be98c7729a946670a0788211c3b239fdcb95d51b6120463c631286817cda1dbc9f3e3c376e40fc2d6ba3d4df72d12177de6efccb84dd15f9f2687065b8ad00217c27e75b7d11c5214b731ed3fc45350ef44832dc463c1b"},
    {Shake::k128, 168, "f15277eb61c4908d44a2853f3cde071ae2ed7a23461fbe162a1a98cf6875059c"},
    {Shake::k128, 169, "015be3338c986d9846affa0f94b4afc2a76bc289c709e1a596ec9eccf090a773"},
    {Shake::k256, 1000, "34833f03ed88bb5f083ce590c7ae5af93ede33e11f53c70e47916c7044746acbdca19a73ff13905e91f8dc25ce6e41ae59fe75441bd548dda9114aca1da71802"},
};

// Lower-case hex, matching the expected strings.
std::string Hex(const std::vector<uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

// The same stream whether input and output go in one piece or in chunks
// that straddle block boundaries.
TEST(ShakeTest, MatchesReferenceInAnyChunking) {
  for (const ShakeCase& c : kCases) {
    std::vector<uint8_t> in(c.input_length);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i % 251);
    // The output length is taken from the expected hex: two characters per byte.
    const size_t out_len = std::string_view(c.expected).size() / 2;
    for (size_t chunk : {size_t{0}, size_t{1}, size_t{7}, size_t{50}}) {
      SCOPED_TRACE(testing::Message() << "rate " << c.variant << " input " << c.input_length
                                      << " chunk " << chunk);
      Shake s(c.variant);
      // Chunk 0 means a single call: the step exceeds the input size. The same step is reused for
      // output, so with input length 1000 the 64 output bytes come in one call. With empty input
      // the step is 1, Absorb is never called, and the output is squeezed one byte at a time.
      size_t step = chunk == 0 ? in.size() + 1 : chunk;
      for (size_t i = 0; i < in.size(); i += step) s.Absorb(in.data() + i, std::min(step, in.size() - i));
      s.Finalize();
      std::vector<uint8_t> out(out_len);
      // Chunk sizes 7 and 50 make calls cross the 136- and 168-byte block ends in the longer
      // outputs.
      for (size_t i = 0; i < out.size(); i += step) s.Squeeze(out.data() + i, std::min(step, out.size() - i));
      EXPECT_EQ(Hex(out), c.expected);
    }
  }
}

// Four instances side by side give each input's own stream; a missing
// input reads as the empty text.
TEST(ShakeTest, FourWayMatchesSingle) {
  for (Shake::Variant v : {Shake::k128, Shake::k256}) {
    // v - 1 is the longest input the Shake4 constructor accepts; the 200-byte buffers hold it for
    // both rates.
    for (size_t len : {size_t{0}, size_t{34}, size_t{66}, size_t{v - 1}}) {
      SCOPED_TRACE(testing::Message() << "rate " << v << " input " << len);
      uint8_t inputs[4][200];
      for (int t = 0; t < 4; ++t) {
        // 31 * t gives each instance different bytes, so mixed-up lanes would show.
        for (size_t i = 0; i < len; ++i) inputs[t][i] = static_cast<uint8_t>(31 * t + i);
      }
      // Instance 2 gets no input and must produce the empty-input stream.
      const uint8_t* in[4] = {inputs[0], inputs[1], nullptr, inputs[3]};
      Shake4 four(v, in, len);
      std::vector<uint8_t> out4[4];
      uint8_t* out[4];
      for (int t = 0; t < 4; ++t) {
        out4[t].resize(3 * v);
        out[t] = out4[t].data();
      }
      // Two blocks, then one more after moving every pointer ahead by 2 * v bytes. This checks
      // that a second call continues each stream.
      four.SqueezeBlocks(out, 2);
      for (int t = 0; t < 4; ++t) out[t] += 2 * v;
      four.SqueezeBlocks(out, 1);
      for (int t = 0; t < 4; ++t) {
        Shake one(v);
        // The reference skips Absorb for the missing input, which is what the empty text means.
        if (in[t]) one.Absorb(in[t], len);
        one.Finalize();
        std::vector<uint8_t> expected(3 * v);
        one.Squeeze(expected.data(), expected.size());
        EXPECT_EQ(Hex(out4[t]), Hex(expected)) << "instance " << t;
      }
    }
  }
}

}  // namespace
}  // namespace lattisign
