/*
 * Checks the DER writer and reader against the openssl command-line tool. A config for asn1parse
 * -genconf is written to a temporary directory, and the bytes the tool encodes must equal what
 * Sequence builds from the same values in the same order. The same bytes are then read back field
 * by field through a Reader, down to an empty reader. Further tests feed malformed encodings and
 * values that must be refused and round-trip dotted OID text through both conversions.
 */
#include "pkg/helper/certutil/der.h"

#include <gtest/gtest.h>

#include "pkg/helper/certutil/test_util.h"

namespace certutil::der {
namespace {

// The writer's output equals what `openssl asn1parse -genconf` encodes, and
// the reader reads those bytes back.
TEST(DerTest, MatchesOpensslEncoding) {
  testing::TempDir dir;
  // Entries a to o pair in order with the Sequence arguments below. "e" (0x80) is matched by
  // UnsignedInteger of 00 00 80, and "n" (600 hex zeros, 300 zero octets) exercises the long-form
  // length 82 01 2c.
  testing::WriteFile(dir.path() / "conf",
                     "asn1=SEQUENCE:seq\n"
                     "[seq]\n"
                     "a=INTEGER:0\n"
                     "b=INTEGER:-129\n"
                     "c=INTEGER:127\n"
                     "d=INTEGER:128\n"
                     "e=INTEGER:0x80\n"
                     "f=OID:1.2.840.10045.2.1\n"
                     "g=OID:2.999.3\n"
                     "h=OCTETSTRING:ab\n"
                     "i=FORMAT:BITLIST,BITSTRING:0\n"
                     "j=NULL\n"
                     "k=BOOLEAN:TRUE\n"
                     "l=EXPLICIT:0,OID:1.2.3\n"
                     "m=IMPLICIT:1,OCTETSTRING:x\n"
                     "n=FORMAT:HEX,OCTETSTRING:" + std::string(600, '0') + "\n"
                     "o=INTEGER:-1\n");
  testing::Run(dir, "openssl asn1parse -genconf conf -noout -out out.der");
  std::string want = testing::ReadFile(dir.path() / "out.der");
  ASSERT_FALSE(want.empty());

  std::string got = Sequence({Integer(0), Integer(-129), Integer(127), Integer(128),
                              UnsignedInteger(std::string("\x00\x00\x80", 3)), Oid("1.2.840.10045.2.1"),
                              Oid("2.999.3"), OctetString("ab"), BitString("\x80", 7), Null(), Boolean(true),
                              Explicit(0, Oid("1.2.3")), Implicit(1, OctetString("x")),
                              OctetString(std::string(300, '\0')), Integer(-1)});
  EXPECT_EQ(got, want);

  auto top = ParseOne(want);
  ASSERT_TRUE(top);
  EXPECT_EQ(top->raw, want);
  Reader seq(top->content);
  // The fifth value is the UnsignedInteger from 00 00 80, which also reads as 128.
  for (int64_t v : {0, -129, 127, 128, 128}) EXPECT_EQ(seq.ReadInt64().value(), v);
  EXPECT_EQ(seq.ReadOid().value(), "1.2.840.10045.2.1");
  EXPECT_EQ(seq.ReadOid().value(), "2.999.3");
  EXPECT_EQ(seq.ReadOctetString().value(), "ab");
  auto bits = seq.ReadBitString().value();
  // The bit string is 80 with 7 unused bits, so only bit 0 exists. Bit 9 lies past the last octet.
  EXPECT_TRUE(bits.At(0));
  EXPECT_FALSE(bits.At(1));
  EXPECT_FALSE(bits.At(9));
  EXPECT_TRUE(seq.ReadNull());
  EXPECT_TRUE(seq.ReadBoolean().value());
  auto explicit0 = seq.Enter(ContextTag(0, true));
  ASSERT_TRUE(explicit0);
  EXPECT_EQ(explicit0->ReadOid().value(), "1.2.3");
  // The implicit tag replaced the OCTET STRING tag with 0x81, so the element no longer peeks as
  // one.
  EXPECT_FALSE(seq.Peek(kOctetString));
  auto implicit1 = seq.Optional(ContextTag(1, false)).value();
  ASSERT_TRUE(implicit1);
  EXPECT_EQ(implicit1->content, "x");
  // A non-matching Optional consumes nothing, so the next read still finds the 300-octet string.
  EXPECT_FALSE(seq.Optional(kNull).value());
  EXPECT_EQ(seq.ReadOctetString().value().size(), 300u);
  EXPECT_EQ(seq.ReadInt64().value(), -1);
  EXPECT_TRUE(seq.empty());
}

TEST(DerTest, RefusesMalformedInput) {
  struct Case {
    std::string name;
    std::string data;
  };
  // Each case breaks one of the checks in Reader::Next or ParseOne: too few octets, indefinite or
  // non-minimal length, too many length octets, a length past the input, a high tag number, or
  // trailing bytes.
  const Case cases[] = {
      {"empty", ""},
      {"tag only", "\x30"},
      {"indefinite length", std::string("\x30\x80\x00\x00", 4)},
      {"long form for a short length", "\x04\x81\x05" "abcde"},
      {"leading zero length octet", std::string("\x04\x82\x00\x05", 4) + "abcde"},
      {"content truncated", "\x04\x05" "abc"},
      {"length beyond the input", "\x04\x84\x7f\xff\xff\xff" "abc"},
      {"length too large", "\x04\x89\x01\x00\x00\x00\x00\x00\x00\x00\x00"},
      {"high tag number", std::string("\x1f\x01\x00", 3)},
      {"trailing data", "\x04\x01" "ax"},
  };
  for (const auto& c : cases) EXPECT_FALSE(ParseOne(c.data)) << c.name;
}

TEST(DerTest, RefusesMalformedValues) {
  // One value check per line: empty and non-minimal integers, nine integer octets for int64, bad
  // OID arcs and an empty OID, an unused count of 8 and set unused bits, a boolean of 01, and NULL
  // with content.
  EXPECT_FALSE(Reader(std::string("\x02\x00", 2)).ReadIntegerBytes());
  EXPECT_FALSE(Reader(std::string("\x02\x02\x00\x01", 4)).ReadIntegerBytes());
  EXPECT_FALSE(Reader(std::string("\x02\x02\xff\x80", 4)).ReadIntegerBytes());
  EXPECT_FALSE(Reader(std::string("\x02\x09\x01\x00\x00\x00\x00\x00\x00\x00\x00", 11)).ReadInt64());
  EXPECT_FALSE(Reader(std::string("\x06\x02\x80\x01", 4)).ReadOid());
  EXPECT_FALSE(Reader(std::string("\x06\x01\x81", 3)).ReadOid());
  EXPECT_FALSE(Reader(std::string("\x06\x00", 2)).ReadOid());
  EXPECT_FALSE(Reader(std::string("\x03\x02\x08\x00", 4)).ReadBitString());
  EXPECT_FALSE(Reader(std::string("\x03\x02\x01\x01", 4)).ReadBitString());
  EXPECT_FALSE(Reader(std::string("\x01\x01\x01", 3)).ReadBoolean());
  EXPECT_FALSE(Reader(std::string("\x05\x01\x00", 3)).ReadNull());
  EXPECT_FALSE(Reader(std::string("\x04\x00", 2)).ReadOid());  // wrong tag
}

TEST(DerTest, ObjectIdentifierText) {
  // "1.39" is the largest second arc under arc 1, and the last OID has an arc beyond 32 bits that
  // still fits in 64.
  for (const char* oid : {"0.0", "1.39", "2.5.29.37.0", "1.2.840.113549.1.9.1", "2.999.3", "1.2.156.10197.1.301",
                          "2.25.340282366920938463"}) {
    auto content = OidFromText(oid);
    ASSERT_TRUE(content) << oid;
    EXPECT_EQ(OidToText(*content).value(), oid);
  }
  // Covers missing arcs, a first arc of 3, a second arc of 40, empty arcs, a non-digit and a sign.
  for (const char* bad : {"", "1", "3.1", "1.40", "1..2", "1.2.", "1.a", "-1.2"}) {
    EXPECT_FALSE(OidFromText(bad)) << bad;
  }
  EXPECT_THROW(Oid("not an oid"), std::invalid_argument);
}

}  // namespace
}  // namespace certutil::der
