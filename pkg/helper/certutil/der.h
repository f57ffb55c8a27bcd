// A small DER reader and writer.
//
// The reader walks DER without copying: every element it returns views the
// caller's bytes, so the exact encoding of a part (a TBSCertificate, a
// SubjectPublicKeyInfo, a Name) can be hashed or stored as it stands. It
// accepts DER only: definite, minimally encoded lengths, low tag numbers
// (0 to 30), and every length checked against the bytes that remain.
//
// The writer builds encodings from parts: each function returns the complete
// element (tag, length, content) as bytes, so structures nest by plain
// concatenation:
//
//   std::string spki = der::Sequence({der::Sequence({der::Oid("1.2.840.10045.2.1"),
//                                                    der::Oid("1.2.156.10197.1.301")}),
//                                     der::BitString(point)});
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"

namespace certutil::der {

// Identifier octets of the universal types in use (constructed bit included
// for SEQUENCE and SET).
inline constexpr uint8_t kBoolean = 0x01;
inline constexpr uint8_t kInteger = 0x02;
inline constexpr uint8_t kBitString = 0x03;
inline constexpr uint8_t kOctetString = 0x04;
inline constexpr uint8_t kNull = 0x05;
inline constexpr uint8_t kOid = 0x06;
inline constexpr uint8_t kEnumerated = 0x0a;
inline constexpr uint8_t kUtf8String = 0x0c;
inline constexpr uint8_t kNumericString = 0x12;
inline constexpr uint8_t kPrintableString = 0x13;
inline constexpr uint8_t kT61String = 0x14;
inline constexpr uint8_t kIA5String = 0x16;
inline constexpr uint8_t kUTCTime = 0x17;
inline constexpr uint8_t kGeneralizedTime = 0x18;
inline constexpr uint8_t kUniversalString = 0x1c;
inline constexpr uint8_t kBMPString = 0x1e;
inline constexpr uint8_t kSequence = 0x30;
inline constexpr uint8_t kSet = 0x31;

// Context-specific tag [n] (n <= 30): constructed for EXPLICIT tagging and
// for IMPLICIT tagging of a constructed type, primitive otherwise.
constexpr uint8_t ContextTag(int n, bool constructed) {
  return static_cast<uint8_t>(0x80 | (constructed ? 0x20 : 0) | n);
}

// One element as it stands in the input.
struct Element {
  uint8_t tag = 0;
  std::string_view content;  // the content octets
  std::string_view raw;      // tag, length and content
};

// The content of a BIT STRING.
struct Bits {
  std::string bytes;     // the bit octets, first bit in the high bit of bytes[0]
  int unused_bits = 0;   // unused low bits of the last octet (0 to 7)

  // Bit i counted from the first (0 = high bit of bytes[0]); false past the end.
  bool At(size_t i) const;
};

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  bool empty() const { return data_.empty(); }
  // The bytes not read yet.
  std::string_view rest() const { return data_; }

  // True when another element follows and its tag is tag.
  bool Peek(uint8_t tag) const;

  // The next element, whatever its tag.
  base::Result<Element> Next();
  // The next element, which must carry tag.
  base::Result<Element> Next(uint8_t tag);
  // The next element when it carries tag, else nullopt and nothing is read.
  base::Result<std::optional<Element>> Optional(uint8_t tag);
  // The next element, which must carry tag, as a reader over its content.
  base::Result<Reader> Enter(uint8_t tag = kSequence);

  // Typed reads of the next element; each checks the tag and the content.
  // INTEGER content as it stands (two's complement, minimally encoded).
  base::Result<std::string_view> ReadIntegerBytes();
  // An INTEGER that fits an int64_t.
  base::Result<int64_t> ReadInt64();
  // An OBJECT IDENTIFIER in dotted text, "1.2.840.113549.1.1.1".
  base::Result<std::string> ReadOid();
  base::Result<std::string_view> ReadOctetString();
  base::Result<Bits> ReadBitString();
  base::Result<bool> ReadBoolean();
  base::Status ReadNull();

 private:
  std::string_view data_;
};

// The single element that makes up all of data: bytes after it are an error
// ("trailing data").
base::Result<Element> ParseOne(std::string_view data);

// The dotted text of an OBJECT IDENTIFIER's content octets.
base::Result<std::string> OidToText(std::string_view content);

// ---- Writer ----

// tag, the DER length of content, content.
std::string Encode(uint8_t tag, std::string_view content);

// A SEQUENCE (or SET) of already encoded elements, in the order given.
std::string Sequence(std::initializer_list<std::string_view> elements);
std::string Sequence(const std::vector<std::string>& elements);
std::string Set(const std::vector<std::string>& elements);

std::string Integer(int64_t value);
// A non-negative INTEGER from a big-endian magnitude: leading zero octets are
// dropped and one zero octet is put in front when the high bit is set.
std::string UnsignedInteger(std::string_view big_endian);
// The content octets of an OBJECT IDENTIFIER from dotted text, or an error
// for text that is not one (fewer than two arcs, first arc above 2, second
// above 39 under arcs 0 and 1, empty or non-digit arcs).
base::Result<std::string> OidFromText(std::string_view dotted);
// An OBJECT IDENTIFIER element. The text is a constant of the program: an
// invalid one is a bug and throws std::invalid_argument.
std::string Oid(std::string_view dotted);
std::string OctetString(std::string_view bytes);
std::string BitString(std::string_view bytes, int unused_bits = 0);
std::string Null();
std::string Boolean(bool value);
// [n] EXPLICIT: the constructed context tag around one encoded element.
std::string Explicit(int n, std::string_view element);
// [n] IMPLICIT: the encoded element with its tag replaced by the context tag
// (constructed when the element was).
std::string Implicit(int n, std::string_view element);

}  // namespace certutil::der
