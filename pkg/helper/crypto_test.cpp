/*
 * Tests the crypto helpers: PKCS#7 padding, AES-GCM sealing checked in both directions against
 * Python's cryptography package run once through python3, bit-level tamper detection, refusal of
 * bad key and nonce lengths, random keys and UUIDs, the process ending when getrandom fails under
 * a seccomp filter, and HashString against openssl's SHA-1. The Python and openssl tests need
 * those tools on the PATH, and the seccomp test skips itself where filters cannot be installed.
 */
#include "pkg/helper/crypto.h"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <vector>

#include "pkg/helper/test_util.h"

namespace helper {
namespace {

using testing::FromHex;
using testing::RunCommand;
using testing::ToHex;

TEST(AES256PaddingTest, AddsPkcs7Padding) {
  struct Case {
    size_t len, n, want_len;
    unsigned char pad;
  };
  // The padding is n - len % n bytes, each holding that count. For example, len 5 and n 32 give 27
  // bytes of 27, while an aligned len 32 gives a whole extra block of 32, so the output always
  // grows by 1 to n bytes.
  const Case cases[] = {
      {0, 32, 32, 0x20},  // empty input: one whole block
      {31, 32, 32, 0x01},
      {32, 32, 64, 0x20},  // aligned input: a whole block more
      {16, 16, 32, 0x10},  // the recovery wrapping key
      {16, 32, 32, 0x10},  // a recovery key
      {5, 32, 32, 27},
  };
  for (const Case& c : cases) {
    std::string data(c.len, 'x');
    std::string got = AES256Padding(data, c.n);
    ASSERT_EQ(got.size(), c.want_len) << c.len << "/" << c.n;
    EXPECT_EQ(got.substr(0, c.len), data);
    // std::string(count, ch) builds the expected tail: c.pad copies of the byte c.pad.
    EXPECT_EQ(got.substr(c.len), std::string(c.pad, static_cast<char>(c.pad))) << c.len << "/" << c.n;
  }
}

// One AES-GCM operation for Python's cryptography package.
struct PyOp {
  std::string op;  // "seal" or "open"
  std::string key, nonce, data;
};

// Runs the operations in one Python process; returns each result as hex, or
// "ERR" and the exception's name.
std::vector<std::string> PythonGCM(const std::vector<PyOp>& ops) {
  // Each argument is "op:key:nonce:data" in hex, and each one prints one line, with no associated
  // data. The script is wrapped in shell single quotes, so it may hold only double quotes. The hex
  // arguments need no quoting.
  static constexpr char kScript[] =
      "import sys\n"
      "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
      "for arg in sys.argv[1:]:\n"
      "    op, k, n, d = arg.split(\":\")\n"
      "    a = AESGCM(bytes.fromhex(k))\n"
      "    f = a.encrypt if op == \"seal\" else a.decrypt\n"
      "    try:\n"
      "        print(f(bytes.fromhex(n), bytes.fromhex(d), None).hex())\n"
      "    except Exception as e:\n"
      "        print(\"ERR\", type(e).__name__)\n";
  std::string cmd = "python3 -c '" + std::string(kScript) + "'";
  // Empty data still yields four fields, because the trailing ":" is followed by an empty hex
  // string.
  for (const PyOp& o : ops) cmd += " " + o.op + ":" + ToHex(o.key) + ":" + ToHex(o.nonce) + ":" + ToHex(o.data);
  auto r = RunCommand(cmd);
  EXPECT_EQ(r.status, 0) << "python3 with the cryptography package is needed";
  std::vector<std::string> lines;
  std::istringstream ss(r.out);
  for (std::string line; std::getline(ss, line);) lines.push_back(line);
  EXPECT_EQ(lines.size(), ops.size());
  // The resize keeps the callers' python[2 * i + 1] in range even when Python printed fewer lines;
  // the EXPECT above has already recorded the mismatch.
  lines.resize(ops.size());
  return lines;
}

TEST(AESGCMTest, AgreesWithPythonCryptographyBothWays) {
  struct Case {
    size_t key_len;
    std::string plain;
  };
  // The key lengths 16, 24 and 32 cover all three AES sizes. The plaintexts cover empty input, an
  // embedded NUL and high bytes, exactly one block, and a long input.
  const Case cases[] = {
      {32, ""},
      {32, "a"},
      {32, std::string("master\0key\xff", 11)},
      {32, std::string(16, 'b')},
      {32, std::string(1000, '\x80')},
      {16, "short key"},
      {24, "medium key"},
  };
  struct Sealed {
    std::string key, nonce, ours;
  };
  std::vector<Sealed> sealed;
  std::vector<PyOp> ops;
  for (const Case& c : cases) {
    // Each case gets its own random key and nonce.
    Sealed s{GenerateRandomKey(c.key_len), GenerateRandomKey(kGCMNonceSize), ""};
    auto r = AESGCMEncrypt(s.key, s.nonce, c.plain);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    s.ours = *r;
    // Sealed output is a ciphertext of the plaintext's length followed by the tag.
    EXPECT_EQ(s.ours.size(), c.plain.size() + kGCMTagSize);
    // Seal and open alternate per case, so python[2 * i] is Python's sealing of the plaintext and
    // python[2 * i + 1] is its opening of ours.
    ops.push_back({"seal", s.key, s.nonce, c.plain});
    ops.push_back({"open", s.key, s.nonce, s.ours});
    sealed.push_back(std::move(s));
  }
  auto python = PythonGCM(ops);
  for (size_t i = 0; i < sealed.size(); ++i) {
    // Python opens what we sealed.
    EXPECT_EQ(python[2 * i + 1], ToHex(cases[i].plain));
    // We open what Python sealed; GCM being deterministic, it is our value too.
    EXPECT_EQ(python[2 * i], ToHex(sealed[i].ours));
    auto opened = AESGCMDecrypt(sealed[i].key, sealed[i].nonce, FromHex(python[2 * i]));
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    EXPECT_EQ(*opened, cases[i].plain);
  }
}

// Every single-bit change to the sealed text, the nonce or the key must fail, and it must fail as
// an authentication error rather than any other error.
TEST(AESGCMTest, AnyChangedBitFailsAuthentication) {
  const std::string key = GenerateRandomKey(32);
  const std::string nonce = GenerateRandomKey(kGCMNonceSize);
  const std::string sealed = *AESGCMEncrypt(key, nonce, "secret");
  struct Target {
    const char* name;
    int which;  // 0 sealed, 1 nonce, 2 key
  };
  for (Target t : {Target{"sealed", 0}, Target{"nonce", 1}, Target{"key", 2}}) {
    // The input being mutated; the call below passes the other two unchanged.
    const std::string& orig = t.which == 0 ? sealed : t.which == 1 ? nonce : key;
    for (size_t bit = 0; bit < orig.size() * 8; ++bit) {
      std::string changed = orig;
      // bit / 8 picks the byte and bit % 8 the bit within it. For example, bit 13 flips mask 0x20
      // in byte 1.
      changed[bit / 8] = static_cast<char>(changed[bit / 8] ^ (1 << (bit % 8)));
      auto r = AESGCMDecrypt(t.which == 2 ? changed : key, t.which == 1 ? changed : nonce,
                             t.which == 0 ? changed : sealed);
      ASSERT_FALSE(r.has_value()) << t.name << " bit " << bit;
      EXPECT_TRUE(base::Is(r.error(), ErrMessageAuthentication)) << r.error().message();
    }
  }
  // Too short to hold a tag.
  for (size_t len : {0, 1, 15}) {
    auto r = AESGCMDecrypt(key, nonce, sealed.substr(0, len));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(base::Is(r.error(), ErrMessageAuthentication));
  }
}

// Encrypt and Decrypt must both refuse each bad length with the same message.
TEST(AESGCMTest, RefusesBadKeyAndNonceLengths) {
  const std::string nonce(kGCMNonceSize, 'n');
  const std::string key(32, 'k');
  struct Case {
    std::string key, nonce, want;
  };
  // 32 bytes is already aligned, so padding adds a whole 32-byte block and yields 64.
  const Case cases[] = {
      {"", nonce, "aes: invalid key size 0"},
      {std::string(15, 'k'), nonce, "aes: invalid key size 15"},
      {std::string(33, 'k'), nonce, "aes: invalid key size 33"},
      // A password of 32 bytes or more pads to no AES key.
      {AES256Padding(std::string(32, 'p'), 32), nonce, "aes: invalid key size 64"},
      {key, "", "cipher: nonce must be 12 bytes long, got 0"},
      {key, std::string(11, 'n'), "cipher: nonce must be 12 bytes long, got 11"},
      {key, std::string(16, 'n'), "cipher: nonce must be 12 bytes long, got 16"},
  };
  for (const Case& c : cases) {
    auto sealed = AESGCMEncrypt(c.key, c.nonce, "data");
    ASSERT_FALSE(sealed.has_value()) << c.want;
    EXPECT_EQ(sealed.error().message(), c.want);
    // The 32-byte input is long enough to hold a tag, so only the key or nonce length can be what
    // fails.
    auto opened = AESGCMDecrypt(c.key, c.nonce, std::string(32, 's'));
    ASSERT_FALSE(opened.has_value()) << c.want;
    EXPECT_EQ(opened.error().message(), c.want);
  }
}

TEST(RandomTest, KeysHaveTheAskedLengthAndDiffer) {
  // A length of zero yields an empty key, not an error.
  for (size_t n : {0, 12, 16, 32}) EXPECT_EQ(GenerateRandomKey(n).size(), n);
  EXPECT_NE(GenerateRandomKey(32), GenerateRandomKey(32));
}

// Makes every getrandom call of this process fail with EIO.
void BreakRandomSource() {
  // The classic BPF program loads the syscall number. For getrandom it falls through to return
  // EIO; any other call jumps one instruction to ALLOW.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
  // An unprivileged process may install a filter only after setting no_new_privs. Exit code 99
  // marks a refusal. The filter stays for the life of the process, so it is only installed in
  // child processes.
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
    _exit(99);
  }
}

TEST(RandomTest, FailingSourceEndsTheProcess) {
  // Probes in a forked child whether filters can be installed, so the probe's filter never reaches
  // the test process itself.
  pid_t pid = fork();
  if (pid == 0) {
    BreakRandomSource();
    _exit(0);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  // Any exit other than 0 means a prctl was refused (99) or the child died.
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) GTEST_SKIP() << "seccomp filters are not allowed here";
  // Never empty keys or nonces: the process ends at fatal level instead.
  EXPECT_EXIT((BreakRandomSource(), GenerateRandomKey(12)), ::testing::ExitedWithCode(1),
              "\\[fatal\\] random source failed");
  // Each EXPECT_EXIT statement runs in a death-test child, so the broken source affects only that
  // child. UUID draws from the same source and must end the process the same way.
  EXPECT_EXIT((BreakRandomSource(), UUID()), ::testing::ExitedWithCode(1), "random source failed");
}

TEST(RandomTest, UUIDIsVersion4) {
  // The pattern is 8-4-4-4-12 lower-case hex digits. The third group must start with 4 (the
  // version) and the fourth with 8, 9, a or b (the variant).
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = UUID();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  // All 200 ids must be distinct.
  EXPECT_EQ(seen.size(), 200u);
}

// Each input goes through a file to "openssl dgst -sha1 -r", whose output begins with the 40 hex
// digits of the digest. Those digits are upper-cased before comparing.
TEST(HashStringTest, EqualsOpensslSha1InUpperCase) {
  testing::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string inputs[] = {"", "abc", std::string("\0\x01\xfe\xff", 4), std::string(100000, 'z'),
                                "-----BEGIN CERTIFICATE-----\nMIIB\n"};
  for (const std::string& in : inputs) {
    auto file = dir.path() / "data";
    // The temporary stream writes in binary and truncates, so each input replaces the last one
    // byte for byte. The stream is flushed and closed at the end of the statement, before openssl
    // reads the file.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << in;
    auto r = RunCommand("openssl dgst -sha1 -r '" + file.string() + "'");
    ASSERT_EQ(r.status, 0) << "openssl is needed";
    std::string want = r.out.substr(0, 40);
    for (char& c : want) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(HashString(in), want);
  }
}

}  // namespace
}  // namespace helper
