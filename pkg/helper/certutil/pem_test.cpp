/*
 * Tests the PEM and Base64 helpers: Base64 round trips and refusals, which block Decode picks and
 * the text it leaves after it, the order DecodeAll returns blocks in, and the exact layout
 * EncodeToMemory writes. Each Decode case states whether a block is found and, if one is, its
 * type, headers, bytes and remaining text. The last test writes a key and a certificate with the
 * openssl command, so it needs that command on the path. It then checks that decoding and
 * re-encoding each file gives the same file back.
 */
#include "pkg/helper/certutil/pem.h"

#include <gtest/gtest.h>

#include "pkg/helper/certutil/test_util.h"

namespace certutil::pem {
namespace {

// Each vector is checked in both directions. Encoding the bytes must give exactly the text, and
// decoding the text must succeed and give the bytes back. The last entry holds a zero byte, so it
// is built with an explicit length of 2; a plain literal would stop at the zero.
TEST(Base64Test, Vectors) {
  struct Case {
    std::string text;
    std::string bytes;
  };
  // RFC 4648 test vectors, plus line breaks that the decoder skips.
  const Case cases[] = {
      {"", ""},           {"Zg==", "f"},         {"Zm8=", "fo"},       {"Zm9v", "foo"},
      {"Zm9vYg==", "foob"}, {"Zm9vYmE=", "fooba"}, {"Zm9vYmFy", "foobar"}, {"AP8=", std::string("\x00\xff", 2)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.bytes), c.text);
    auto decoded = Base64Decode(c.text);
    ASSERT_TRUE(decoded) << c.text;
    EXPECT_EQ(*decoded, c.bytes);
  }
  // Line breaks, CR LF included, may fall anywhere in the text, even inside a group of four
  // characters, and are dropped before decoding.
  auto with_breaks = Base64Decode("Zm9v\r\nYm\nFy\n");
  ASSERT_TRUE(with_breaks);
  EXPECT_EQ(*with_breaks, "foobar");
  // A break may even sit between the two padding signs; the result is still the single byte of
  // "Zg==".
  auto split_padding = Base64Decode("Zg=\n=\n");
  ASSERT_TRUE(split_padding);
  EXPECT_EQ(*split_padding, "f");
}

TEST(Base64Test, Errors) {
  // The inputs cover a length that is not a multiple of four, too much or misplaced padding, data
  // after padding, a second padded group, a character outside the alphabet, and spaces and tabs,
  // which unlike line breaks are not skipped by Base64Decode.
  for (const char* bad : {"Zg", "Zg=", "Zg===", "Z===", "Zm9v=", "Zg==x", "Zm 9v", "Zm9v\t", "Zm-9", "=Zg=", "Zg==Zg=="}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
}

TEST(PemDecodeTest, Cases) {
  struct Case {
    std::string name;
    std::string input;
    bool found;
    std::string type;
    std::map<std::string, std::string> headers;
    std::string bytes;
    std::string rest;
  };
  // "AQID" in the cases below is the Base64 text of these three bytes.
  const std::string kBytes = "\x01\x02\x03";
  // When found is false the other fields are unused. The headers case repeats DEK-Info and expects
  // only the later value Z. In "bad base64 skipped", a block whose body does not decode is passed
  // over and the next one is returned. Unlike Base64Decode, Decode drops blanks inside a body.
  // After the END dashes only blanks may follow on that line.
  const Case cases[] = {
      {"plain", "-----BEGIN A-----\nAQID\n-----END A-----\nrest", true, "A", {}, kBytes, "rest"},
      {"crlf", "-----BEGIN A B-----\r\nAQID\r\n-----END A B-----\r\nnext", true, "A B", {}, kBytes, "next"},
      {"text before", "junk\n-----BEGIN A-----\nAQID\n-----END A-----\n", true, "A", {}, kBytes, ""},
      {"blank line before", "\n-----BEGIN A-----\nAQID\n-----END A-----\n", true, "A", {}, kBytes, ""},
      {"headers",
       "-----BEGIN A-----\nProc-Type: 4,ENCRYPTED\nDEK-Info:  X,Y \nDEK-Info: Z\n\nAQID\n-----END A-----\n",
       true, "A", {{"Proc-Type", "4,ENCRYPTED"}, {"DEK-Info", "Z"}}, kBytes, ""},
      {"empty block", "-----BEGIN A-----\n-----END A-----\nx", true, "A", {}, "", "x"},
      {"blanks in base64", "-----BEGIN A-----\nAQ I\tD  \n-----END A-----\n", true, "A", {}, kBytes, ""},
      {"blanks after end line", "-----BEGIN A-----\nAQID\n-----END A----- \t\nZ", true, "A", {}, kBytes, "Z"},
      {"no final line break", "-----BEGIN A-----\nAQID\n-----END A-----", true, "A", {}, kBytes, ""},
      {"bad base64 skipped", "-----BEGIN A-----\n!!!!\n-----END A-----\n-----BEGIN B-----\nAQID\n-----END B-----\n",
       true, "B", {}, kBytes, ""},
      {"end type differs", "-----BEGIN A-----\nAQID\n-----END B-----\n", false, "", {}, "", ""},
      {"no end line", "-----BEGIN A-----\nAQID\n", false, "", {}, "", ""},
      {"text after end dashes", "-----BEGIN A-----\nAQID\n-----END A----- x\n", false, "", {}, "", ""},
      {"begin line without dashes", "-----BEGIN A\nAQID\n-----END A-----\n", false, "", {}, "", ""},
      {"begin only", "-----BEGIN A-----", false, "", {}, "", ""},
      {"no block", "hello", false, "", {}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Decode(c.input);
    // A failed ASSERT returns from the whole test, so got is never dereferenced when it is empty,
    // and no later case runs.
    ASSERT_EQ(got.has_value(), c.found);
    if (!got) continue;
    EXPECT_EQ(got->block.type, c.type);
    EXPECT_EQ(got->block.headers, c.headers);
    EXPECT_EQ(got->block.bytes, c.bytes);
    EXPECT_EQ(got->rest, c.rest);
  }
}

// Many BEGIN lines without an END line: found to hold no block, and a
// block after them is still found.
TEST(PemDecodeTest, ManyUnterminatedBlocks) {
  std::string text;
  // 20000 open BEGIN lines make a long scan for END lines. Decode must still report no block, and
  // DecodeAll must still reach the B block placed after all of them.
  for (int i = 0; i < 20000; ++i) text += "-----BEGIN A-----\nAQID\n";
  EXPECT_FALSE(Decode(text));
  auto blocks = DecodeAll(text + "-----BEGIN B-----\n-----END B-----\n");
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].type, "B");
}

TEST(PemDecodeTest, AllBlocksInOrder) {
  // Text before, between and after blocks is skipped, and blocks come back in the order they
  // appear.
  auto blocks = DecodeAll("a\n-----BEGIN X-----\nAQ==\n-----END X-----\nb\n-----BEGIN Y-----\nAg==\n-----END Y-----\n");
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].type, "X");
  EXPECT_EQ(blocks[0].bytes, "\x01");
  EXPECT_EQ(blocks[1].type, "Y");
  EXPECT_EQ(blocks[1].bytes, "\x02");
  EXPECT_TRUE(DecodeAll("nothing here").empty());
}

TEST(PemEncodeTest, Layout) {
  // An empty body writes no body line at all, only the BEGIN and END lines.
  EXPECT_EQ(EncodeToMemory({"A", {}, ""}), "-----BEGIN A-----\n-----END A-----\n");
  EXPECT_EQ(EncodeToMemory({"A", {}, "\x01\x02\x03"}), "-----BEGIN A-----\nAQID\n-----END A-----\n");
  // 48 bytes make exactly one 64-character line, 49 bytes a second short one.
  std::string line(64, 'A');
  // 48 bytes are 16 groups of three, so they give 16 × 4 = 64 characters and no padding. A 49th
  // byte adds a one-byte group, which is two characters plus "==". Zero bytes encode as 'A'.
  EXPECT_EQ(EncodeToMemory({"A", {}, std::string(48, '\0')}), "-----BEGIN A-----\n" + line + "\n-----END A-----\n");
  EXPECT_EQ(EncodeToMemory({"A", {}, std::string(49, '\0')}),
            "-----BEGIN A-----\n" + line + "\nAA==\n-----END A-----\n");
  // Proc-Type first, the others sorted.
  EXPECT_EQ(EncodeToMemory({"A", {{"B", "2"}, {"Proc-Type", "4,ENCRYPTED"}, {"A", "1"}}, "\x01"}),
            "-----BEGIN A-----\nProc-Type: 4,ENCRYPTED\nA: 1\nB: 2\n\nAQ==\n-----END A-----\n");
}

TEST(PemEncodeTest, RefusesHeadersThatCannotBeReadBack) {
  // Each block has a header that a decode could not give back: a colon inside a key, a line break
  // in a value, a carriage return in a key. Encode fails, and EncodeToMemory returns an empty
  // string.
  for (const Block& b : {Block{"A", {{"a:b", "1"}}, ""}, Block{"A", {{"a", "1\n2"}}, ""},
                         Block{"A", {{"a\r", "1"}}, ""}}) {
    EXPECT_FALSE(Encode(b));
    EXPECT_EQ(EncodeToMemory(b), "");
  }
}

// Blocks written by the openssl command come back byte for byte.
TEST(PemEncodeTest, RoundTripsOpensslOutput) {
  testing::TempDir dir;
  // Run executes the shell command inside dir. The -traditional key form is the one that carries
  // the Proc-Type and DEK-Info headers checked below.
  testing::Run(dir,
               "openssl genrsa -out key.pem 1024 2>/dev/null && "
               "openssl rsa -in key.pem -traditional -aes256 -passout pass:secret -out enc.pem && "
               "openssl req -new -x509 -key key.pem -subj /CN=pem -days 1 -out cert.pem");
  for (const char* name : {"enc.pem", "cert.pem"}) {
    std::string text = testing::ReadFile(dir.path() / name);
    auto decoded = Decode(text);
    ASSERT_TRUE(decoded) << name;
    EXPECT_EQ(decoded->rest, "");
    // Re-encoding must reproduce the whole file, so header order, line length and line endings
    // must all match what openssl writes.
    EXPECT_EQ(EncodeToMemory(decoded->block), text) << name;
  }
  auto enc = Decode(testing::ReadFile(dir.path() / "enc.pem"));
  ASSERT_TRUE(enc);
  EXPECT_EQ(enc->block.type, "RSA PRIVATE KEY");
  EXPECT_EQ(enc->block.headers.at("Proc-Type"), "4,ENCRYPTED");
  EXPECT_TRUE(enc->block.headers.at("DEK-Info").starts_with("AES-256-CBC,"));
  // The certificate's bytes are the DER openssl writes.
  testing::Run(dir, "openssl x509 -in cert.pem -outform DER -out cert.der");
  // Compares the decoded bytes with the DER that openssl itself writes for the same certificate.
  EXPECT_EQ(Decode(testing::ReadFile(dir.path() / "cert.pem"))->block.bytes,
            testing::ReadFile(dir.path() / "cert.der"));
}

}  // namespace
}  // namespace certutil::pem
