#include "cmd/lattisign/keys.h"

#include <gtest/gtest.h>

#include <functional>

#include "cmd/lattisign/testutil.h"

namespace lattisign {
namespace {

using testutil::Hex;
using testutil::KatKey;
using testutil::KatKeys;
using testutil::Unhex;

// A DER element with a short- or two-byte length, for building test input.
std::string Tlv(uint8_t tag, std::string_view content) {
  std::string out(1, static_cast<char>(tag));
  if (content.size() < 0x80) {
    out.push_back(static_cast<char>(content.size()));
  } else {
    out += {'\x82', static_cast<char>(content.size() >> 8), static_cast<char>(content.size())};
  }
  out.append(content);
  return out;
}

const std::string kOid65 = Tlv(0x06, Unhex("608648016503040312"));

std::string Pkcs8(std::string_view oid, std::string_view key_choice, std::string_view extra = {}) {
  return Tlv(0x30, Tlv(0x02, std::string(1, '\0')) + Tlv(0x30, oid) + Tlv(0x04, key_choice) +
                       std::string(extra));
}

TEST(KeysTest, FindAlgorithmIgnoresCase) {
  for (std::string_view name : {"ML-DSA-44", "ml-dsa-65", "Ml-Dsa-87"}) {
    ASSERT_NE(FindAlgorithm(name), nullptr) << name;
  }
  EXPECT_EQ(FindAlgorithm("ml-dsa-87")->name, "ML-DSA-87");
  for (std::string_view name : {"ML-DSA-99", "", "ML-DSA-4", "ML-DSA-444", "Ed25519"}) {
    EXPECT_EQ(FindAlgorithm(name), nullptr) << name;
  }
}

// The exact DER of both encodings, byte for byte.
TEST(KeysTest, MarshalLayout) {
  const std::string seed(32, '\x07');
  struct {
    mldsa::ParamSet set;
    const char* pkcs8_head;
    const char* spki_head;
  } cases[] = {
      {mldsa::kMLDSA44, "3034020100300b0609608648016503040311042280 20",
       "30820532300b06096086480165030403110382052100"},
      {mldsa::kMLDSA65, "3034020100300b0609608648016503040312042280 20",
       "308207b2300b0609608648016503040312038207a100"},
      {mldsa::kMLDSA87, "3034020100300b0609608648016503040313042280 20",
       "30820a32300b060960864801650304031303820a2100"},
  };
  for (const auto& c : cases) {
    std::string head = c.pkcs8_head;
    std::erase(head, ' ');
    EXPECT_EQ(Hex(MarshalPrivateKey(c.set, seed)), head + Hex(seed));
    std::string pk(mldsa::SizesOf(c.set).public_key, '\x5a');
    EXPECT_EQ(Hex(MarshalPublicKey(c.set, pk)), c.spki_head + Hex(pk));
  }
}

TEST(KeysTest, PemLinesAndRoundTrip) {
  std::string der(100, '\xfb');
  std::string pem = EncodePem("ML-DSA-44 PRIVATE KEY", der);
  EXPECT_TRUE(pem.starts_with("-----BEGIN ML-DSA-44 PRIVATE KEY-----\n"));
  EXPECT_TRUE(pem.ends_with("==\n-----END ML-DSA-44 PRIVATE KEY-----\n"));
  EXPECT_EQ(pem.find('\n', 38) - 38, 64u);  // full lines of 64 characters
}

// Every way a private key text is read or refused.
// Text with many BEGIN lines that no END line closes is read in one pass:
// each line once, not the rest of the text once per BEGIN line (4 MiB of
// such lines took hours that way).
TEST(KeysTest, ManyUnterminatedBeginLinesAreReadInOnePass) {
  const std::string good = EncodePem("ML-DSA-65 PRIVATE KEY", MarshalPrivateKey(mldsa::kMLDSA65, KatKeys()[3].seed));
  const size_t kBytes = size_t{4} << 20;
  auto repeat = [&](const std::function<std::string(size_t)>& line) {
    std::string out;
    for (size_t i = 0; out.size() < kBytes; ++i) out += line(i);
    return out;
  };
  const std::string same = repeat([](size_t) { return std::string("-----BEGIN PRIVATE KEY-----\n"); });
  const std::string distinct = repeat([](size_t i) { return "-----BEGIN T" + std::to_string(i) + " PRIVATE KEY-----\n"; });
  for (const std::string* text : {&same, &distinct}) {
    auto key = ParsePrivateKeyPem(*text);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().message(), "trailing");
    // The same lines before a key, and a far END line of their type after it.
    EXPECT_TRUE(ParsePrivateKeyPem(*text + good).has_value());
    EXPECT_FALSE(ParsePrivateKeyPem(*text + "-----END PRIVATE KEY-----\n").has_value());
  }
}

TEST(KeysTest, ParsePrivateKeyPem) {
  const KatKey& kat = KatKeys()[3];  // ML-DSA-65
  ASSERT_EQ(kat.algorithm, "ML-DSA-65");
  const std::string seed_form = Pkcs8(kOid65, Tlv(0x80, kat.seed));
  ASSERT_EQ(seed_form, MarshalPrivateKey(mldsa::kMLDSA65, kat.seed));
  std::string wrong_expanded = kat.private_key;
  wrong_expanded[200] ^= 1;
  auto both = [&](std::string_view seed, std::string_view expanded) {
    return Pkcs8(kOid65, Tlv(0x30, Tlv(0x04, seed) + Tlv(0x04, expanded)));
  };
  auto pem = [](std::string_view der, std::string_view type = "ML-DSA-65 PRIVATE KEY") {
    return EncodePem(type, der);
  };
  const std::string good = pem(seed_form);

  struct Case {
    const char* name;
    std::string text;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"seed form", good, nullptr},
      {"bare type", pem(seed_form, "PRIVATE KEY"), nullptr},
      {"other prefix", pem(seed_form, "ml-dsa-44 PRIVATE KEY"), nullptr},
      {"text before", "comment\n" + good, nullptr},
      {"no final line break", good.substr(0, good.size() - 1), nullptr},
      {"blank line after", good + "\n", "trailing"},
      {"CRLF line ends", [&] {
         std::string s;
         for (char c : good) s += c == '\n' ? std::string("\r\n") : std::string(1, c);
         return s;
       }(), nullptr},
      {"seed and expanded key", pem(both(kat.seed, kat.private_key)), nullptr},
      {"empty", "", "empty private key"},
      {"no block", "not a key", "trailing"},
      {"text after", good + "extra", "trailing"},
      {"second block", good + good, "trailing"},
      {"bad base64", "-----BEGIN PRIVATE KEY-----\nMDQ*\n-----END PRIVATE KEY-----\n", "trailing"},
      {"no end line", good.substr(0, good.size() - 20), "trailing"},
      {"unterminated block before", "-----BEGIN OTHER-----\nAAAA\n" + good, nullptr},
      {"unterminated blocks of the same type before", "-----BEGIN ML-DSA-65 PRIVATE KEY-----\n" + good, nullptr},
      {"end line of another type", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END OTHER-----\n-----END PRIVATE KEY-----\n",
       "trailing"},
      {"end line not at a line start", "-----BEGIN PRIVATE KEY-----\nAAAA -----END PRIVATE KEY-----\n", "trailing"},
      {"public key type", pem(seed_form, "PUBLIC KEY"), "pem block type is not private key"},
      {"lower-case type", pem(seed_form, "private key"), "pem block type is not private key"},
      {"bytes after DER", pem(seed_form + std::string(1, 0)), "trailing data"},
      {"other algorithm", pem(Pkcs8(Tlv(0x06, Unhex("2b6570")), Tlv(0x04, Tlv(0x04, kat.seed)))),
       "unsupported public key algorithm"},
      {"algorithm parameters", pem(Pkcs8(kOid65 + Tlv(0x05, ""), Tlv(0x80, kat.seed))),
       "unsupported public key algorithm"},
      {"short seed", pem(Pkcs8(kOid65, Tlv(0x80, kat.seed.substr(1)))), "incorrect seed size"},
      {"cut seed", pem(Pkcs8(kOid65, "\x80\x20" + kat.seed.substr(1))), "truncated seed"},
      {"bytes after seed", pem(Pkcs8(kOid65, Tlv(0x80, kat.seed) + std::string(1, 0))), "trailing data"},
      {"expanded key only", pem(Pkcs8(kOid65, Tlv(0x04, kat.private_key))), "require seed in private key"},
      {"mismatching expanded key", pem(both(kat.seed, wrong_expanded)),
       "mismatching seed and expanded private key"},
      {"short expanded key", pem(both(kat.seed, kat.private_key.substr(1))),
       "mismatching seed and expanded private key"},
      {"both with short seed", pem(both(kat.seed.substr(1), kat.private_key)), "incorrect seed size"},
      {"attributes allowed", pem(Pkcs8(kOid65, Tlv(0x80, kat.seed), Tlv(0xA0, ""))), nullptr},
      {"stray element", pem(Pkcs8(kOid65, Tlv(0x80, kat.seed), Tlv(0x04, ""))), "trailing data"},
      {"cut DER", pem(seed_form.substr(0, 20)), "asn1: truncated element"},
      {"indefinite length", pem("\x30\x80" + seed_form.substr(2) + std::string(2, '\0')),
       "asn1: indefinite length"},
  };
  for (const Case& c : cases) {
    auto key = ParsePrivateKeyPem(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(key.has_value()) << c.name << ": " << key.error().message();
      EXPECT_EQ(key->set, mldsa::kMLDSA65) << c.name;
      EXPECT_EQ(key->seed, kat.seed) << c.name;
      EXPECT_EQ(key->public_key, kat.public_key) << c.name;
      EXPECT_EQ(key->expanded, kat.private_key) << c.name;
    } else {
      ASSERT_FALSE(key.has_value()) << c.name;
      EXPECT_EQ(key.error().message(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace lattisign
