// Runs the built lattisign program: output lines, error lines, exit status,
// and a live cross-check with Python's cryptography package when present.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "cmd/lattisign/keys.h"
#include "cmd/lattisign/mldsa.h"
#include "cmd/lattisign/testutil.h"

namespace lattisign {
namespace {

using testutil::Hex;
using testutil::KatKey;
using testutil::KatKeys;
using testutil::KatMessage;
using testutil::RunResult;
using testutil::TempDir;
using testutil::ToolPath;

// Puts the built program's path in front as argv[0] and passes input on standard input. args is
// taken by value, so the caller's list is left unchanged.
RunResult Tool(std::vector<std::string> args, std::string_view input = {}) {
  args.insert(args.begin(), ToolPath());
  return testutil::Run(args, input);
}

// The body of the first PEM block of text.
std::string PemBody(const std::string& pem) {
  // The body group [^-]* stops at the first dash, which base64 never contains. It therefore
  // captures exactly the text between the BEGIN line and the next END marker.
  static const std::regex re("-----BEGIN [^\n]+-----\n([^-]*)-----END ");
  std::smatch m;
  if (!std::regex_search(pem, m, re)) return "";
  std::string b64 = m[1];
  // Line breaks are removed so the decoder sees one unbroken run of base64.
  std::erase(b64, '\n');
  std::string der(b64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  // EVP_DecodeBlock counts padding as output bytes, so one byte is dropped per trailing '='. For
  // example, 8 characters ending in "==" give n = 6, which is resized to 4. A negative result (bad
  // base64) yields an empty string.
  der.resize(n < 0 ? 0 : n - std::count(b64.end() - 2, b64.end(), '='));
  return der;
}

// Encodes the known-answer key's seed as PKCS#8 under any PEM label, so tests can vary the label
// on identical DER.
std::string KatPem(const KatKey& k, std::string_view type) {
  return EncodePem(type, MarshalPrivateKey(k.set, k.seed));
}

void ExpectSuccess(const RunResult& r) {
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // ASSERT stops here when the output does not end in a newline, since the line count below would
  // then be meaningless.
  ASSERT_TRUE(r.out.ends_with("\n"));
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "exactly one line";
}

// One error line "YYYY/MM/DD HH:MM:SS " + text, nothing on standard output,
// exit status 1.
void ExpectFailure(const RunResult& r, const std::string& text) {
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  // The stamp is 19 characters plus a space, which is why the message is compared from offset 20.
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  EXPECT_TRUE(std::regex_search(r.err, stamp)) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "exactly one line: " << r.err;
  // Keeps substr from throwing when standard error is shorter than the stamp; the regex check
  // above already reports that case.
  if (r.err.size() > 20) {
    EXPECT_EQ(r.err.substr(20), text + "\n");
  }
}

TEST(CliTest, GenKey) {
  struct {
    std::vector<std::string> args;
    mldsa::ParamSet set;
    const char* type;
  } cases[] = {
      {{"gen-key"}, mldsa::kMLDSA44, "ML-DSA-44 PRIVATE KEY"},
      {{"gen-key", "--algo", "ml-dsa-87"}, mldsa::kMLDSA87, "ML-DSA-87 PRIVATE KEY"},
      {{"gen-key", "--algo", "ML-DSA-65"}, mldsa::kMLDSA65, "ML-DSA-65 PRIVATE KEY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    RunResult r = Tool(c.args);
    ExpectSuccess(r);
    // The raw text is checked before parsing to pin down the exact serialisation: no spaces, and
    // the PEM line breaks escaped as \n.
    EXPECT_TRUE(r.out.starts_with("{\"private_key\":\"-----BEGIN " + std::string(c.type) + "-----\\n"))
        << r.out.substr(0, 80);
    // ordered_json keeps keys in document order, so the check below sees the real output order
    // rather than a sorted one.
    auto doc = nlohmann::ordered_json::parse(r.out);
    std::vector<std::string> keys;
    for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"private_key", "pub_sha1", "public_key"}));

    std::string private_pem = doc["private_key"], public_pem = doc["public_key"];
    EXPECT_TRUE(public_pem.starts_with("-----BEGIN PUBLIC KEY-----\n"));
    std::string spki = PemBody(public_pem);
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(spki.data()), spki.size(), digest);
    // The fingerprint must be the SHA-1 of the DER SubjectPublicKeyInfo, not of the raw public key
    // or of the PEM text.
    EXPECT_EQ(doc["pub_sha1"], Hex(std::string(reinterpret_cast<char*>(digest), sizeof digest)));

    auto key = ParsePrivateKeyPem(private_pem);
    ASSERT_TRUE(key.has_value()) << key.error().message();
    EXPECT_EQ(key->set, c.set);
    // The public key derived from the parsed private key must re-encode to exactly the SPKI the
    // tool printed.
    EXPECT_EQ(spki, MarshalPublicKey(c.set, key->public_key));

    // The PEM goes straight on the command line. "00ff" spells two bytes, matched by the two-byte
    // string with an embedded zero below.
    RunResult sig = Tool({"sign", "--key", private_pem, "--data", "00ff"});
    ExpectSuccess(sig);
    std::string hex = nlohmann::json::parse(sig.out)["signature"];
    // Two hex characters per signature byte.
    EXPECT_EQ(hex.size(), 2 * mldsa::SizesOf(c.set).signature);
    EXPECT_TRUE(mldsa::Verify(c.set, key->public_key, std::string("\x00\xff", 2), testutil::Unhex(hex)));
  }
  // Each run draws a fresh seed.
  EXPECT_NE(Tool({"gen-key"}).out, Tool({"gen-key"}).out);
}

// Every way of handing over the same key and data gives the independent
// implementation's signature.
TEST(CliTest, SignForms) {
  for (int i : {0, 3, 6}) {  // one key of each parameter set
    const KatKey& k = KatKeys()[i];
    SCOPED_TRACE(k.algorithm);
    // Exact equality with a stored signature holds only if the tool signs deterministically for a
    // given key and message.
    const auto& kat = k.signatures[2];
    const std::string expected = "{\"signature\":\"" + Hex(kat.signature) + "\"}\n";
    std::string data = Hex(KatMessage(kat.message_length));
    std::string upper = data;
    // The unsigned char cast keeps toupper defined for every byte value.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const std::string typed = KatPem(k, k.algorithm + " PRIVATE KEY");
    // The same DER under the generic label, so the parameter set must come from the identifier
    // inside the key, not from the label.
    const std::string bare = KatPem(k, "PRIVATE KEY");

    struct {
      const char* name;
      std::vector<std::string> args;
      std::string input;
    } cases[] = {
        {"typed PEM", {"sign", "--key", typed, "--data", data}, ""},
        {"bare PRIVATE KEY", {"sign", "--key", bare, "--data", data}, ""},
        {"options reordered, other algo", {"sign", "--data", data, "--algo", "ML-DSA-87", "--key", bare}, ""},
        {"upper-case data", {"sign", "--key", typed, "--data", upper}, ""},
        {"key on standard input", {"sign", "--key", "-", "--data", data}, typed},
    };
    for (const auto& c : cases) {
      // Only the standard-input case has non-empty input; the other runs get an empty standard
      // input.
      RunResult r = Tool(c.args, c.input);
      ExpectSuccess(r);
      EXPECT_EQ(r.out, expected) << c.name;
    }
    // The empty message.
    RunResult empty = Tool({"sign", "--key", typed, "--data", ""});
    ExpectSuccess(empty);
    // The comparison uses signatures[0], so that vector's message must be the empty one.
    EXPECT_EQ(empty.out, "{\"signature\":\"" + Hex(k.signatures[0].signature) + "\"}\n");
  }
}

// Each case must exit with status 1, print nothing on standard output, and give exactly the listed
// text after the timestamp.
TEST(CliTest, Failures) {
  const KatKey& k = KatKeys()[0];
  const std::string key = KatPem(k, "ML-DSA-44 PRIVATE KEY");
  const std::string expanded_only = EncodePem(
      "PRIVATE KEY", testutil::Unhex("30820a18020100300b060960864801650304031104820a0404820a00") + k.private_key);
  struct {
    std::vector<std::string> args;
    std::string input;
    std::string error;
  } cases[] = {
      {{"gen-key", "--algo", "ML-DSA-99"}, "", "unsupported algorithm: ML-DSA-99"},
      {{"gen-key", "--algo", "rsa"}, "", "unsupported algorithm: rsa"},
      {{"sign", "--key", key, "--data", "abc"}, "", "decode data failed: odd length hex string"},
      {{"sign", "--key", key, "--data", "0g"}, "", "decode data failed: invalid byte: U+0067 'g'"},
      {{"sign", "--key", key + "trailing text", "--data", "00"}, "",
       "unmarshal private key failed: trailing"},
      {{"sign", "--key", expanded_only, "--data", "00"}, "",
       "unmarshal private key failed: require seed in private key"},
      {{"sign", "--key", "", "--data", "00"}, "", "unmarshal private key failed: empty private key"},
      {{"sign", "--key", "-", "--data", "00"}, "", "unmarshal private key failed: empty private key"},
      {{"sign", "--key", "-", "--data", "00"}, key + "-----BEGIN X-----\n", "unmarshal private key failed: trailing"},
      {{"sign", "--data", "00"}, "", "--key is required"},
      {{"sign", "--key", key}, "", "--data is required"},
      {{"gen-key", "--bogus"}, "", "The following argument was not expected: --bogus"},
      {{"gen-key", "--algo"}, "", "--algo: 1 required TEXT missing"},
      {{"verify"}, "", "The following argument was not expected: verify"},
      // One command per run; a key among the unexpected arguments is not echoed.
      {{"gen-key", "sign", "--key", key, "--data", "00"}, "",
       "The following arguments were not expected: 00 --data <private key> --key sign"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    ExpectFailure(Tool(c.args, c.input), c.error);
  }
}

// Python's cryptography package reads our PKCS#8 and SubjectPublicKeyInfo,
// derives the same public key from our seed, and verifies our signatures; we
// verify its (randomised) signatures.
TEST(CliTest, PythonCryptographyPeer) {
  // Importing the module is enough to tell whether the peer is available; if it is not, the test
  // is skipped instead of failed.
  RunResult probe = testutil::Run({"python3", "-c", "from cryptography.hazmat.primitives.asymmetric import mldsa"});
  if (probe.exit_status != 0) {
    GTEST_SKIP() << "python3 with the cryptography package's ML-DSA (version 47 or later) is not installed";
  }
  // For each JSON file, the script loads the key in PEM and DER form and checks that both derive
  // the tool's public key and that the DER form holds the same seed. It then verifies the tool's
  // signature and prints one signature of its own per line, in argument order.
  static constexpr char kScript[] = R"PY(
import json, sys
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import mldsa
for path in sys.argv[1:]:
    case = json.load(open(path))
    bare = serialization.load_pem_private_key(case["bare_pem"].encode(), None)
    typed = serialization.load_der_private_key(bytes.fromhex(case["pkcs8"]), None)
    pub = serialization.load_pem_public_key(case["public_key"].encode())
    raw = pub.public_bytes_raw()
    assert bare.public_key().public_bytes_raw() == raw, "public key from seed differs"
    assert typed.public_key().public_bytes_raw() == raw, "public key from seed differs"
    assert typed.private_bytes_raw() == bytes.fromhex(case["seed"]), "seed differs"
    message = bytes.fromhex(case["message"])
    pub.verify(bytes.fromhex(case["signature"]), message)
    print(bare.sign(message).hex())
)PY";

  TempDir dir;
  // With -c, the paths appended after the script become sys.argv[1:].
  std::vector<std::string> argv = {"python3", "-c", kScript};
  std::vector<std::pair<mldsa::ParamSet, std::string>> keys;
  for (const char* algo : {"ML-DSA-44", "ML-DSA-65", "ML-DSA-87"}) {
    RunResult gen = Tool({"gen-key", "--algo", algo});
    ExpectSuccess(gen);
    auto doc = nlohmann::json::parse(gen.out);
    std::string private_pem = doc["private_key"];
    std::string pkcs8 = PemBody(private_pem);
    // Rewraps the same DER under the bare label, so Python must find the parameter set from the
    // identifier inside the key.
    std::string bare = EncodePem("PRIVATE KEY", pkcs8);
    std::string message = KatMessage(1000);
    // The key goes in on standard input via "-" and the 1000-byte message as hex.
    RunResult sig = Tool({"sign", "--key", "-", "--data", Hex(message)}, bare);
    ExpectSuccess(sig);
    auto key = ParsePrivateKeyPem(private_pem);
    ASSERT_TRUE(key.has_value());
    // Keys are kept in file order, so the i-th output line pairs with the i-th key below.
    keys.emplace_back(key->set, key->public_key);
    nlohmann::json c = {{"bare_pem", bare},
                        {"pkcs8", Hex(pkcs8)},
                        {"seed", Hex(key->seed)},
                        {"public_key", doc["public_key"]},
                        {"message", Hex(message)},
                        {"signature", nlohmann::json::parse(sig.out)["signature"]}};
    // The file's path becomes one more script argument.
    argv.push_back(dir.Write(std::string(algo) + ".json", c.dump()));
  }
  RunResult py = testutil::Run(argv);
  ASSERT_EQ(py.exit_status, 0) << py.err;
  std::istringstream lines(py.out);
  std::string line;
  for (const auto& [set, public_key] : keys) {
    // ASSERT stops the loop if Python printed fewer lines than there were keys.
    ASSERT_TRUE(std::getline(lines, line));
    // Python's signature is checked with the in-process verifier over the same 1000-byte message
    // that the script signed.
    EXPECT_TRUE(mldsa::Verify(set, public_key, KatMessage(1000), testutil::Unhex(line)));
  }
}

}  // namespace
}  // namespace lattisign
