/*
 * Tests the code that runs the external lattisign tool for post-quantum keys, and the pure key
 * helpers beside it. The ToolTest fixture moves into a fresh working folder and clears
 * TL_RESOURCE_PATH. Each test then writes a shell script under the tool's file name; the script
 * records its arguments and standard input and replays a fixed reply, exit code and error text.
 * Tool tests check GeneratePQCKey and Sign: the arguments passed, reply parsing, exit-status and
 * stderr rules, and search order. The PQCKeyTest cases check OID and level mapping, public-key
 * equality and SPKI parsing without any tool.
 */
#include "pkg/helper/certutil/pqc.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "pkg/helper/certutil/der.h"
#include "pkg/helper/certutil/pem.h"
#include "pkg/helper/certutil/test_util.h"

namespace certutil {
namespace {

namespace fs = std::filesystem;

using testing::ReadFile;

// Writes data, then sets the mode; the default mode leaves the file unexecutable, so only callers
// passing owner_all get a runnable tool.
void WriteFile(const fs::path& p, const std::string& data,
               fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
  testing::WriteFile(p, data);
  fs::permissions(p, mode);
}

// A temporary folder that is also the working directory while the test runs,
// with TL_RESOURCE_PATH unset; both are put back afterwards.
class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = root_.path() / "work";
    res_ = root_.path() / "res";
    fs::create_directories(work_);
    fs::create_directories(res_);
    // The old working directory is saved before it is changed so TearDown can return to it; the
    // tool search looks in the current directory, so each test sees only the tools it creates.
    old_cwd_ = fs::current_path();
    fs::current_path(work_);
    // The old value is kept only when it was set, so TearDown can choose between restoring it and
    // leaving it unset.
    if (const char* r = std::getenv("TL_RESOURCE_PATH")) old_res_ = r;
    ::unsetenv("TL_RESOURCE_PATH");
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    if (old_res_) ::setenv("TL_RESOURCE_PATH", old_res_->c_str(), 1);
    else ::unsetenv("TL_RESOURCE_PATH");
  }

  // Writes a fake tool into dir: it records its arguments one per line and
  // its standard input into files beside it, prints out and err, and exits
  // with code.
  fs::path MakeTool(const fs::path& dir, const std::string& out, const std::string& err = "",
                    int code = 0) {
    WriteFile(dir / "reply.out", out);
    WriteFile(dir / "reply.err", err);
    // The reply is read from files rather than built into the script, so any quotes, newlines or
    // bytes in out and err reach the caller unchanged; args and stdin are written first, so they
    // exist even when the exit code is non-zero.
    std::string script = "#!/bin/sh\n"
                         "d=$(dirname \"$0\")\n"
                         "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$d/args\"\n"
                         "cat > \"$d/stdin\"\n"
                         "cat \"$d/reply.out\"\n"
                         "cat \"$d/reply.err\" >&2\n"
                         "exit " + std::to_string(code) + "\n";
    // Named with CliFileName so the search finds it; calling again overwrites the script and reply
    // files, so a loop can reuse one folder.
    fs::path tool = dir / std::string(CliFileName());
    WriteFile(tool, script, fs::perms::owner_all);
    return tool;
  }

  // Each argument is followed by a newline, e.g. gen-key, --algo, ML-DSA-65 reads
  // "gen-key\n--algo\nML-DSA-65\n".
  std::string Args(const fs::path& dir) { return ReadFile(dir / "args"); }

  testing::TempDir root_;
  fs::path work_, res_, old_cwd_;
  std::optional<std::string> old_res_;
};

std::string PemOf(const std::string& type, const std::string& bytes) {
  return pem::EncodeToMemory(pem::Block{type, {}, bytes});
}

// Each PEM is JSON-encoded so its newlines become escapes; pub_sha1 is an extra field the parser
// passes over.
std::string GenReply(const std::string& priv_pem, const std::string& pub_pem) {
  return "{\"private_key\":" + nlohmann::json(priv_pem).dump() +
         ",\"pub_sha1\":\"ab\",\"public_key\":" + nlohmann::json(pub_pem).dump() + "}\n";
}

TEST_F(ToolTest, GenerateReadsTheReply) {
  const std::string priv("\x30\x34\x02\x01\x00", 5), pub("\x30\x0a\x30\x0b", 4);
  MakeTool(work_, GenReply(PemOf("ML-DSA-65 PRIVATE KEY", priv), PemOf("PUBLIC KEY", pub)));
  // Family and level are joined as ML-DSA-65, which is both the --algo argument and the Algo
  // field; the PEM bodies come back as raw DER, so PrivateKey equals priv.
  auto key = GeneratePQCKey("ML-DSA", 65);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(key->PrivateKey, priv);
  EXPECT_EQ(key->PublicKey.der, pub);
  EXPECT_EQ(key->Algo, "ML-DSA-65");
  EXPECT_EQ(Args(work_), "gen-key\n--algo\nML-DSA-65\n");
  EXPECT_EQ(ReadFile(work_ / "stdin"), "");  // no standard input
}

// Rules shown: field names match in any letter case, and PEM block types are not checked. Any
// stderr text turns an exit-0 run into an error carrying that text. A non-zero exit gives "exit
// status N" even when the output is valid.
TEST_F(ToolTest, ReplyRules) {
  const std::string good_priv = PemOf("X", "priv"), good_pub = PemOf("Y", "pub");
  struct Case {
    std::string name, out, err;
    int code;
    std::string want_error;  // empty: success
  } cases[] = {
      {"ok, key names in other letter case",
       "{\"Private_Key\":" + nlohmann::json(good_priv).dump() + ",\"PUBLIC_KEY\":" +
           nlohmann::json(good_pub).dump() + "}",
       "", 0, ""},
      {"warning on stderr with exit 0", GenReply(good_priv, good_pub), "warning: low entropy\n", 0,
       "warning: low entropy\n"},
      {"exit 1 after an error line", "", "2026-01-01 10:00:00 generate key failed: x\n", 1,
       "exit status 1"},
      {"exit 3 with valid output", GenReply(good_priv, good_pub), "", 3, "exit status 3"},
      {"not JSON", "private_key=abc\n", "", 0, "decode lattisign output: invalid JSON"},
      {"JSON but not an object", "[1,2]", "", 0, "decode lattisign output: not a JSON object"},
      {"key of the wrong type", "{\"private_key\":5}", "", 0,
       "decode lattisign output: \"private_key\" is not a string"},
      {"no private block", GenReply("not pem", good_pub), "", 0, "failed to decode private key"},
      {"null private key", "{\"private_key\":null,\"public_key\":" + nlohmann::json(good_pub).dump() + "}",
       "", 0, "failed to decode private key"},
      {"no public block", GenReply(good_priv, ""), "", 0, "failed to decode public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeTool(work_, c.out, c.err, c.code);
    // Level 44 is the same in every case; only the reply differs. A null private_key is reported
    // as a failed PEM decode, not as a type error.
    auto key = GeneratePQCKey("ML-DSA", 44);
    if (c.want_error.empty()) {
      ASSERT_TRUE(key) << key.error().message();
      EXPECT_EQ(key->PrivateKey, "priv");
      EXPECT_EQ(key->PublicKey.der, "pub");
    } else {
      // On failure the message must match exactly, including the decode prefix and the stderr text
      // with its newline.
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().message(), c.want_error);
    }
  }
}

TEST_F(ToolTest, UnsupportedAlgorithmDoesNotStartTheTool) {
  MakeTool(work_, GenReply(PemOf("X", "a"), PemOf("Y", "b")));
  for (auto [family, level, name] : {std::tuple{"ML-DSA", 0, "ML-DSA-0"},
                                     std::tuple{"ml-dsa", 65, "ml-dsa-65"},
                                     std::tuple{"RSA", 2048, "RSA-2048"}}) {
    // Family names are case-sensitive and level 0 is refused; the error names the joined
    // family-level string.
    auto key = GeneratePQCKey(family, level);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().message(), std::string("unsupported algorithm: ") + name);
  }
  // The args file appears only when the tool runs, so its absence shows the check happens before
  // any launch.
  EXPECT_FALSE(fs::exists(work_ / "args"));
}

TEST_F(ToolTest, SearchOrder) {
  const std::string name(CliFileName());
  const std::string cwd_tool = (work_ / name).string(), res_tool = (res_ / name).string();

  // Nowhere, resource path unset: one path tried.
  auto p = getCliPath();
  // With the variable unset, only the working-directory path is tried; the message lists the tried
  // paths in brackets, separated by spaces.
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(),
            "lattisign binary (" + name + ") not found. Tried paths: [" + cwd_tool + "]");

  // Nowhere, resource path set: both, in order. The variable is read at
  // every call.
  ::setenv("TL_RESOURCE_PATH", res_.c_str(), 1);
  // The variable is set after the first call and seen by this one, so the path list is not cached.
  p = getCliPath();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "lattisign binary (" + name + ") not found. Tried paths: [" +
                                     cwd_tool + " " + res_tool + "]");

  // Only in the resource folder.
  MakeTool(res_, "");
  p = getCliPath();
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(*p, res_tool);

  // In both: the working directory wins.
  MakeTool(work_, "");
  p = getCliPath();
  ASSERT_TRUE(p) << p.error().message();
  // With copies in both folders the working directory's is returned, since it is tried first.
  EXPECT_EQ(*p, cwd_tool);
}

TEST_F(ToolTest, DirectoryNamedLikeTheToolIsFoundAndFailsToStart) {
  fs::create_directory(work_ / std::string(CliFileName()));
  MakeTool(res_, GenReply(PemOf("X", "a"), PemOf("Y", "b")));
  ::setenv("TL_RESOURCE_PATH", res_.c_str(), 1);
  // A directory under the tool's name counts as found and stops the search. Starting it fails with
  // the system's Permission denied text, and the runnable copy in the resource folder never runs,
  // as the missing args file shows.
  auto key = GeneratePQCKey("ML-DSA", 87);
  ASSERT_FALSE(key);
  EXPECT_NE(key.error().message().find("Permission denied"), std::string::npos)
      << key.error().message();
  EXPECT_FALSE(fs::exists(res_ / "args"));
}

TEST_F(ToolTest, SignPassesTheKeyOnStandardInput) {
  MakeTool(work_, "{\"signature\":\"00AbfF\"}\n");
  PQCPrivateKey key{std::string("\x30\x34\x02\x01\x00\x30", 6), {}, "ML-DSA-65"};
  auto sig = key.Sign(std::string("\x00\xff", 2));
  ASSERT_TRUE(sig) << sig.error().message();
  EXPECT_EQ(*sig, std::string("\x00\xab\xff", 3));
  // The message goes on the command line as lowercase hex (00 ff becomes 00ff). The key goes as a
  // PEM PRIVATE KEY block on standard input, which --key - points to. The reply's hex is read in
  // any letter case, so 00AbfF decodes to 00 ab ff.
  EXPECT_EQ(Args(work_), "sign\n--key\n-\n--algo\nML-DSA-65\n--data\n00ff\n");
  EXPECT_EQ(ReadFile(work_ / "stdin"), PemOf("PRIVATE KEY", key.PrivateKey));
}

TEST_F(ToolTest, SignErrors) {
  PQCPrivateKey key{"k", {}, "ML-DSA-44"};
  struct Case {
    std::string out, err;
    int code;
    std::string want;
  } cases[] = {
      {"{\"signature\":\"0g\"}", "", 0, "decode signature: invalid hexadecimal"},
      {"{\"signature\":\"abc\"}", "", 0, "decode signature: odd length"},
      {"", "sign data failed\n", 1, "exit status 1"},
      {"{\"signature\":\"00\"}", "careful\n", 0, "careful\n"},
  };
  // Bad hex characters and odd length are separate errors; as in generation, stderr text with exit
  // 0 fails even with a valid signature.
  for (const auto& c : cases) {
    MakeTool(work_, c.out, c.err, c.code);
    auto sig = key.Sign("m");
    ASSERT_FALSE(sig) << c.want;
    EXPECT_EQ(sig.error().message(), c.want);
  }
}

TEST_F(ToolTest, ToolThatIgnoresItsInputDoesNotHurtTheCaller) {
  // A tool that exits at once without reading standard input: the caller
  // must not be killed by SIGPIPE, and gets the tool's result.
  std::string script = "#!/bin/sh\necho '{\"signature\":\"01\"}'\n";
  WriteFile(work_ / std::string(CliFileName()), script, fs::perms::owner_all);
  // A key of 1 << 20 bytes (1 MiB) is far larger than a typical pipe buffer, so the write is still
  // in progress when the script exits without reading.
  PQCPrivateKey key{std::string(1 << 20, 'k'), {}, "ML-DSA-44"};
  auto sig = key.Sign("m");
  ASSERT_TRUE(sig) << sig.error().message();
  EXPECT_EQ(*sig, "\x01");
}

TEST(PQCKeyTest, OIDAndStrength) {
  struct Case {
    std::string algo, oid;
    int level;
  } cases[] = {
      {"ML-DSA-44", "2.16.840.1.101.3.4.3.17", 44},
      {"ML-DSA-65", "2.16.840.1.101.3.4.3.18", 65},
      {"ML-DSA-87", "2.16.840.1.101.3.4.3.19", 87},
      {"ml-dsa-65", "", 0},
      {"", "", 0},
  };
  // Only the exact upper-case names map to the three OIDs and levels; a lower-case or empty Algo
  // gives an empty OID and level 0.
  for (const auto& c : cases) {
    PQCPrivateKey k{"", {}, c.algo};
    EXPECT_EQ(k.OID(), c.oid) << c.algo;
    EXPECT_EQ(k.KeyStrength(), c.level) << c.algo;
  }
}

TEST(PQCKeyTest, PublicKeyEqual) {
  EXPECT_TRUE(PQCPublicKey{}.Equal(PQCPublicKey{}));
  EXPECT_TRUE(PQCPublicKey{"ab"}.Equal(PQCPublicKey{"ab"}));
  EXPECT_FALSE(PQCPublicKey{"ab"}.Equal(PQCPublicKey{"a"}));
  // Length counts as well as bytes, so a trailing NUL makes the keys differ.
  EXPECT_FALSE(PQCPublicKey{std::string("a\0", 2)}.Equal(PQCPublicKey{"a"}));
  PQCPrivateKey k{"", PQCPublicKey{"xy"}, "ML-DSA-44"};
  // Public returns the key held in the private key's second field.
  EXPECT_TRUE(k.Public().Equal(PQCPublicKey{"xy"}));
}

TEST(PQCKeyTest, ParseSPKI) {
  // Builds a minimal SubjectPublicKeyInfo: a SEQUENCE holding an algorithm SEQUENCE with only the
  // OID, followed by a BIT STRING.
  auto spki = [](std::string_view oid) {
    return der::Sequence({der::Sequence({der::Oid(oid)}), der::BitString("\x01\x02")});
  };
  struct Case {
    std::string spki;
    PQCSPKIInfo want;
  } cases[] = {
      {spki(oidMLDSA44), {"ML-DSA", 44, "ML-DSA-44"}},
      {spki(oidMLDSA65), {"ML-DSA", 65, "ML-DSA-65"}},
      {spki(oidMLDSA87), {"ML-DSA", 87, "ML-DSA-87"}},
      {spki("1.3.101.112"), {"", 0, ""}},  // Ed25519: not ours, no error
  };
  // A foreign OID succeeds with empty names and length 0, so callers can tell a key that is not
  // ML-DSA from malformed input.
  for (const auto& c : cases) {
    auto got = parsePQCSPKI(c.spki);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->PubAlgo, c.want.PubAlgo);
    EXPECT_EQ(got->PubLen, c.want.PubLen);
    EXPECT_EQ(got->SignAlgo, c.want.SignAlgo);
  }
  // Empty input, a SEQUENCE whose declared length runs past the end, trailing bytes after a valid
  // SPKI, and an SPKI without its BIT STRING are all errors.
  for (std::string bad : {std::string(), std::string("\x30\x03\x30\x01"), spki(oidMLDSA44) + "x",
                          der::Sequence({der::Sequence({der::Oid(oidMLDSA44)})})}) {
    EXPECT_FALSE(parsePQCSPKI(bad));
  }
}

}  // namespace
}  // namespace certutil
