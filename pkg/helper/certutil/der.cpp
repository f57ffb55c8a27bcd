/*
 * Reads and writes DER. A Reader holds a string_view over the bytes it has not consumed. Next
 * parses one tag and length, checks that the length is definite, minimal and within the remaining
 * bytes, then returns views into the input and moves past the element. Enter, Optional and the
 * typed reads all go through Next and add tag and content checks, so a typed read that fails its
 * content check has still consumed the element. Each writer function returns a whole element built
 * by Encode, so nested structures are plain concatenations, and the two OID functions convert
 * between dotted text and base-128 content octets.
 */
#include "pkg/helper/certutil/der.h"

#include <charconv>
#include <stdexcept>

namespace certutil::der {
namespace {

// Every reader error carries the "asn1: " prefix, so callers can tell DER failures from other
// failures.
base::Error Malformed(std::string_view what) { return base::Error("asn1: " + std::string(what)); }

// Always two lowercase digits, so tag 0x30 prints as "0x30" and tag 0x05 as "0x05".
std::string TagName(uint8_t tag) {
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string("0x") + kHex[tag >> 4] + kHex[tag & 15];
}

// Short form below 0x80, where 127 is the single octet 0x7f. Long form otherwise: n=300 gives the
// big-endian octets 0x01 0x2c behind the count octet 0x82.
std::string EncodeLength(size_t n) {
  std::string out;
  if (n < 0x80) {
    out += static_cast<char>(n);
    return out;
  }
  std::string digits;
  for (size_t v = n; v > 0; v >>= 8) digits.insert(digits.begin(), static_cast<char>(v & 0xff));
  out += static_cast<char>(0x80 | digits.size());
  return out + digits;
}

// Seven bits per octet, most significant group first, with 0x80 set on every octet but the last.
// For example, 840 = 6*128 + 72 is written as 0x86 0x48. Ten slots cover the ten groups a 64-bit
// value can need, and v=0 still writes one 0x00 octet.
void AppendBase128(std::string& out, uint64_t v) {
  char buf[10];
  int n = 0;
  do {
    buf[n++] = static_cast<char>(v & 0x7f);
    v >>= 7;
  } while (v > 0);
  while (n > 0) {
    --n;
    out += static_cast<char>(buf[n] | (n > 0 ? 0x80 : 0));
  }
}

}  // namespace

bool Bits::At(size_t i) const {
  size_t byte = i / 8;
  if (byte >= bytes.size()) return false;
  // Bits in the unused low part of the last octet read as false: with bytes "\x80" and unused_bits
  // 7, At(0) is true and At(1) fails the test 1 >= 8-7.
  if (byte == bytes.size() - 1 && static_cast<int>(i % 8) >= 8 - unused_bits) return false;
  return (static_cast<uint8_t>(bytes[byte]) >> (7 - i % 8)) & 1;
}

bool Reader::Peek(uint8_t tag) const { return !data_.empty() && static_cast<uint8_t>(data_[0]) == tag; }

base::Result<Element> Reader::Next() {
  // Two octets are the least any element can have, namely the tag and a short-form length.
  if (data_.size() < 2) return base::Fail(Malformed(data_.empty() ? "no element" : "truncated element"));
  uint8_t tag = static_cast<uint8_t>(data_[0]);
  if ((tag & 0x1f) == 0x1f) return base::Fail(Malformed("high tag numbers are not supported"));
  uint8_t first = static_cast<uint8_t>(data_[1]);
  size_t header = 2;
  size_t length = 0;
  if (first < 0x80) {
    length = first;
  } else {
    size_t octets = first & 0x7f;
    if (octets == 0) return base::Fail(Malformed("indefinite length"));
    // More length octets than a size_t holds would overflow the shift below.
    if (octets > sizeof(size_t)) return base::Fail(Malformed("length too large"));
    if (data_.size() < 2 + octets) return base::Fail(Malformed("truncated length"));
    for (size_t i = 0; i < octets; ++i) length = length << 8 | static_cast<uint8_t>(data_[2 + i]);
    // DER forbids a leading zero length octet and the long form for lengths under 128, so
    // "\x04\x81\x05" is refused even though it is readable.
    if (static_cast<uint8_t>(data_[2]) == 0 || length < 0x80) {
      return base::Fail(Malformed("non-minimal length"));
    }
    header += octets;
  }
  // The check compares against the remaining size instead of adding header + length, so a huge
  // length cannot wrap around. data_ holds at least header octets by the checks above.
  if (length > data_.size() - header) return base::Fail(Malformed("data truncated"));
  Element e;
  e.tag = tag;
  // raw spans the whole encoding, so callers can hash or store a part exactly as it was received.
  e.raw = data_.substr(0, header + length);
  e.content = data_.substr(header, length);
  data_.remove_prefix(header + length);
  return e;
}

base::Result<Element> Reader::Next(uint8_t tag) {
  // An empty input and a wrong tag get different messages; the wrong-tag message names both tags.
  if (data_.empty()) return base::Fail(Malformed("missing element with tag " + TagName(tag)));
  if (!Peek(tag)) {
    return base::Fail(Malformed("tag " + TagName(static_cast<uint8_t>(data_[0])) + " where " + TagName(tag) +
                                " was expected"));
  }
  return Next();
}

base::Result<std::optional<Element>> Reader::Optional(uint8_t tag) {
  // A tag mismatch reads nothing. A matching element that fails to parse is still returned as an
  // error instead of nullopt.
  if (!Peek(tag)) return std::optional<Element>();
  TL_ASSIGN_OR_RETURN(Element e, Next());
  return std::optional<Element>(e);
}

base::Result<Reader> Reader::Enter(uint8_t tag) {
  TL_ASSIGN_OR_RETURN(Element e, Next(tag));
  // The parent has already moved past the whole element, and the child reader sees only its
  // content.
  return Reader(e.content);
}

base::Result<std::string_view> Reader::ReadIntegerBytes() {
  TL_ASSIGN_OR_RETURN(Element e, Next(kInteger));
  std::string_view c = e.content;
  if (c.empty()) return base::Fail(Malformed("empty integer"));
  if (c.size() > 1) {
    uint8_t a = static_cast<uint8_t>(c[0]);
    uint8_t b = static_cast<uint8_t>(c[1]);
    // The first nine bits must not all be equal: 00 01 is refused, while 00 80 (128) and ff 7f
    // (-129) pass.
    if ((a == 0 && b < 0x80) || (a == 0xff && b >= 0x80)) return base::Fail(Malformed("integer not minimally-encoded"));
  }
  return c;
}

base::Result<int64_t> Reader::ReadInt64() {
  TL_ASSIGN_OR_RETURN(std::string_view c, ReadIntegerBytes());
  if (c.size() > 8) return base::Fail(Malformed("integer too large"));
  // Sign extension: a negative value starts from all ones, so content ff 7f shifts in to ...ff7f,
  // which is -129. With 8 octets the fill is shifted out entirely.
  uint64_t v = static_cast<uint8_t>(c[0]) >= 0x80 ? ~uint64_t{0} : 0;
  for (char ch : c) v = v << 8 | static_cast<uint8_t>(ch);
  return static_cast<int64_t>(v);
}

base::Result<std::string> Reader::ReadOid() {
  TL_ASSIGN_OR_RETURN(Element e, Next(kOid));
  return OidToText(e.content);
}

base::Result<std::string_view> Reader::ReadOctetString() {
  TL_ASSIGN_OR_RETURN(Element e, Next(kOctetString));
  return e.content;
}

base::Result<Bits> Reader::ReadBitString() {
  TL_ASSIGN_OR_RETURN(Element e, Next(kBitString));
  if (e.content.empty()) return base::Fail(Malformed("empty bit string"));
  int unused = static_cast<uint8_t>(e.content[0]);
  std::string_view bits = e.content.substr(1);
  // At most 7 unused bits, none unless some octet follows, and the unused low bits must be zero.
  // For example, content 01 01 is refused because its unused bit is set.
  if (unused > 7 || (bits.empty() && unused != 0) ||
      (unused > 0 && (static_cast<uint8_t>(bits.back()) & ((1 << unused) - 1)) != 0)) {
    return base::Fail(Malformed("invalid bit string"));
  }
  return Bits{std::string(bits), unused};
}

base::Result<bool> Reader::ReadBoolean() {
  TL_ASSIGN_OR_RETURN(Element e, Next(kBoolean));
  if (e.content.size() != 1) return base::Fail(Malformed("invalid boolean"));
  uint8_t v = static_cast<uint8_t>(e.content[0]);
  // DER allows only 0x00 and 0xff for BOOLEAN.
  if (v != 0 && v != 0xff) return base::Fail(Malformed("invalid boolean"));
  return v == 0xff;
}

base::Status Reader::ReadNull() {
  TL_ASSIGN_OR_RETURN(Element e, Next(kNull));
  if (!e.content.empty()) return base::Fail(Malformed("invalid NULL"));
  return {};
}

base::Result<Element> ParseOne(std::string_view data) {
  Reader r(data);
  TL_ASSIGN_OR_RETURN(Element e, r.Next());
  // Bytes left after the first element are an error, which makes the result cover exactly all of
  // data.
  if (!r.empty()) return base::Fail(Malformed("trailing data"));
  return e;
}

base::Result<std::string> OidToText(std::string_view content) {
  if (content.empty()) return base::Fail(Malformed("empty object identifier"));
  std::string out;
  uint64_t v = 0;
  bool first = true;
  bool in_arc = false;
  for (char ch : content) {
    uint8_t b = static_cast<uint8_t>(ch);
    // A 0x80 octet at the start of an arc is a leading zero group, which is not minimal.
    if (!in_arc && b == 0x80) return base::Fail(Malformed("object identifier not minimally-encoded"));
    // Refuses an arc before the 7-bit shift would push bits out of 64.
    if (v > (~uint64_t{0} >> 7)) return base::Fail(Malformed("object identifier arc too large"));
    v = v << 7 | (b & 0x7f);
    in_arc = (b & 0x80) != 0;
    if (in_arc) continue;
    if (first) {
      // The first subidentifier packs two arcs: 1079 (content 88 37) is at least 80, so it becomes
      // "2." followed by 1079-80=999.
      uint64_t a = v < 40 ? 0 : v < 80 ? 1 : 2;
      out = std::to_string(a) + "." + std::to_string(v - 40 * a);
      first = false;
    } else {
      out += "." + std::to_string(v);
    }
    v = 0;
  }
  // Content that ends on an octet with the high bit set stops mid-arc.
  if (in_arc) return base::Fail(Malformed("truncated object identifier"));
  return out;
}

std::string Encode(uint8_t tag, std::string_view content) {
  std::string out(1, static_cast<char>(tag));
  out += EncodeLength(content.size());
  out += content;
  return out;
}

std::string Sequence(std::initializer_list<std::string_view> elements) {
  std::string content;
  // Elements are concatenated exactly as passed, so each one must already be a full encoding.
  for (std::string_view e : elements) content += e;
  return Encode(kSequence, content);
}

std::string Sequence(const std::vector<std::string>& elements) {
  std::string content;
  for (const auto& e : elements) content += e;
  return Encode(kSequence, content);
}

// Elements are concatenated in the vector's order; nothing is sorted.
std::string Set(const std::vector<std::string>& elements) {
  std::string content;
  for (const auto& e : elements) content += e;
  return Encode(kSet, content);
}

std::string Integer(int64_t value) {
  std::string bytes;
  uint64_t u = static_cast<uint64_t>(value);
  for (int i = 7; i >= 0; --i) bytes += static_cast<char>((u >> (8 * i)) & 0xff);
  // Drop octets that only repeat the sign.
  size_t start = 0;
  // At least one octet always stays. -129 (ff ... ff 7f) loses six ff octets and keeps ff 7f, 0
  // keeps one 00, and 128 keeps 00 80.
  while (start + 1 < bytes.size()) {
    uint8_t a = static_cast<uint8_t>(bytes[start]);
    uint8_t b = static_cast<uint8_t>(bytes[start + 1]);
    if ((a == 0 && b < 0x80) || (a == 0xff && b >= 0x80)) {
      ++start;
    } else {
      break;
    }
  }
  return Encode(kInteger, std::string_view(bytes).substr(start));
}

std::string UnsignedInteger(std::string_view big_endian) {
  // npos means the input is empty or all zero, and both encode the value 0 as one 00 octet.
  size_t start = big_endian.find_first_not_of('\0');
  std::string content;
  if (start == std::string_view::npos) {
    content.assign(1, '\0');
  } else {
    // A zero octet in front keeps a magnitude such as 80 from reading as negative, so 00 00 80
    // becomes 00 80.
    if (static_cast<uint8_t>(big_endian[start]) >= 0x80) content += '\0';
    content += big_endian.substr(start);
  }
  return Encode(kInteger, content);
}

base::Result<std::string> OidFromText(std::string_view dotted) {
  std::vector<uint64_t> arcs;
  size_t pos = 0;
  while (true) {
    size_t dot = dotted.find('.', pos);
    std::string_view part = dotted.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    uint64_t v = 0;
    // from_chars into an unsigned type refuses a sign, and it also refuses a value too large for
    // uint64_t. The end-pointer check refuses trailing characters such as "2a".
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (part.empty() || ec != std::errc() || ptr != part.data() + part.size()) {
      return base::Fail("invalid object identifier \"" + std::string(dotted) + "\"");
    }
    arcs.push_back(v);
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  // The limit on arcs[1] keeps arcs[0]*40 + arcs[1] (at most 80 plus arcs[1]) from overflowing.
  if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] > 39) || arcs[1] > ~uint64_t{0} - 80) {
    return base::Fail("invalid object identifier \"" + std::string(dotted) + "\"");
  }
  std::string content;
  AppendBase128(content, arcs[0] * 40 + arcs[1]);
  for (size_t i = 2; i < arcs.size(); ++i) AppendBase128(content, arcs[i]);
  return content;
}

std::string Oid(std::string_view dotted) {
  auto content = OidFromText(dotted);
  if (!content) throw std::invalid_argument(content.error().message());
  return Encode(kOid, *content);
}

std::string OctetString(std::string_view bytes) { return Encode(kOctetString, bytes); }

std::string BitString(std::string_view bytes, int unused_bits) {
  // unused_bits goes in unchecked as the first content octet.
  std::string content(1, static_cast<char>(unused_bits));
  content += bytes;
  return Encode(kBitString, content);
}

std::string Null() { return Encode(kNull, {}); }

std::string Boolean(bool value) { return Encode(kBoolean, std::string(1, value ? '\xff' : '\0')); }

std::string Explicit(int n, std::string_view element) { return Encode(ContextTag(n, true), element); }

std::string Implicit(int n, std::string_view element) {
  // An empty element has no tag to replace and yields an empty string.
  if (element.empty()) return {};
  std::string out(element);
  // Only the identifier octet changes and the constructed bit 0x20 is kept: OctetString("x"),
  // which is 04 01 78, becomes 81 01 78 for n=1.
  out[0] = static_cast<char>(ContextTag(n, (static_cast<uint8_t>(element[0]) & 0x20) != 0));
  return out;
}

}  // namespace certutil::der
