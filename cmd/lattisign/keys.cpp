#include "cmd/lattisign/keys.h"

#include <strings.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>

namespace lattisign {
namespace {

using base::Fail;
using base::Result;

// 2.16.840.1.101.3.4.3.17, .18 and .19.
constexpr std::array<Algorithm, 3> kAlgorithms = {{
    {mldsa::kMLDSA44, "ML-DSA-44", "\x60\x86\x48\x01\x65\x03\x04\x03\x11"},
    {mldsa::kMLDSA65, "ML-DSA-65", "\x60\x86\x48\x01\x65\x03\x04\x03\x12"},
    {mldsa::kMLDSA87, "ML-DSA-87", "\x60\x86\x48\x01\x65\x03\x04\x03\x13"},
}};

// DER tags used here.
constexpr uint8_t kInteger = 0x02;
constexpr uint8_t kBitString = 0x03;
constexpr uint8_t kOctetString = 0x04;
constexpr uint8_t kOid = 0x06;
constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kSeedTag = 0x80;        // [0] IMPLICIT OCTET STRING
constexpr uint8_t kAttributesTag = 0xA0;  // [0] attributes of PKCS#8
constexpr uint8_t kPublicKeyTag = 0x81;   // [1] public key of PKCS#8 version 2

void AppendTlv(std::string& out, uint8_t tag, std::string_view content) {
  out.push_back(static_cast<char>(tag));
  size_t len = content.size();
  if (len < 0x80) {
    out.push_back(static_cast<char>(len));
  } else {
    int n = 0;
    for (size_t l = len; l > 0; l >>= 8) ++n;
    out.push_back(static_cast<char>(0x80 | n));
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<char>(len >> (8 * i)));
  }
  out.append(content);
}

std::string AlgorithmIdentifier(const Algorithm& alg) {
  std::string oid, seq;
  AppendTlv(oid, kOid, alg.oid);
  AppendTlv(seq, kSequence, oid);
  return seq;
}

const base::Error kErrTruncated = base::Error::Sentinel("asn1: truncated element");

// Reads DER elements with single-byte tags and definite, minimal lengths.
class DerReader {
 public:
  explicit DerReader(std::string_view in) : in_(in) {}

  bool empty() const { return in_.empty(); }
  uint8_t PeekTag() const { return static_cast<uint8_t>(in_[0]); }

  // The next element's tag and contents.
  Result<std::pair<uint8_t, std::string_view>> ReadAny() {
    if (in_.size() < 2) return Fail(kErrTruncated);
    uint8_t tag = static_cast<uint8_t>(in_[0]);
    if ((tag & 0x1F) == 0x1F) return Fail("asn1: unsupported tag");
    size_t len = static_cast<uint8_t>(in_[1]);
    size_t header = 2;
    if (len & 0x80) {
      size_t n = len & 0x7F;
      if (n == 0) return Fail("asn1: indefinite length");
      if (n > 4) return Fail("asn1: length too large");
      if (in_.size() < 2 + n) return Fail(kErrTruncated);
      len = 0;
      for (size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<uint8_t>(in_[2 + i]);
      if (len < 0x80 || static_cast<uint8_t>(in_[2]) == 0) return Fail("asn1: non-minimal length");
      header += n;
    }
    if (in_.size() - header < len) return Fail(kErrTruncated);
    std::string_view content = in_.substr(header, len);
    in_.remove_prefix(header + len);
    return std::pair{tag, content};
  }

  // The contents of the next element, which must carry tag.
  Result<std::string_view> Read(uint8_t tag) {
    if (!empty() && PeekTag() != tag) return Fail("asn1: unexpected tag");
    TL_ASSIGN_OR_RETURN(auto element, ReadAny());
    return element.second;
  }

 private:
  std::string_view in_;
};

// The seed (and the expanded key, if any) of an ML-DSA private key, from the
// contents of the PKCS#8 privateKey octet string.
Result<PrivateKey> ParseKeyChoice(mldsa::ParamSet set, std::string_view der) {
  DerReader r(der);
  if (r.empty()) return Fail(kErrTruncated);
  std::string_view seed, expanded;
  bool both = false;
  switch (r.PeekTag()) {
    case kSeedTag: {
      auto element = r.ReadAny();
      if (!element) {
        if (base::Is(element.error(), kErrTruncated)) return Fail("truncated seed");
        return Fail(element.error());
      }
      seed = element->second;
      break;
    }
    case kOctetString:
      return Fail("require seed in private key");
    case kSequence: {
      TL_ASSIGN_OR_RETURN(std::string_view content, r.Read(kSequence));
      DerReader inner(content);
      TL_ASSIGN_OR_RETURN(seed, inner.Read(kOctetString));
      TL_ASSIGN_OR_RETURN(expanded, inner.Read(kOctetString));
      if (!inner.empty()) return Fail("trailing data");
      both = true;
      break;
    }
    default:
      return Fail("asn1: unexpected tag");
  }
  if (!r.empty()) return Fail("trailing data");
  if (seed.size() != mldsa::kSeedBytes) return Fail("incorrect seed size");

  PrivateKey key;
  key.set = set;
  key.seed.assign(seed);
  mldsa::GenerateKey(set, key.seed, &key.public_key, &key.expanded);
  if (both && expanded != key.expanded) return Fail("mismatching seed and expanded private key");
  return key;
}

// Standard base64 without line structure; white space is skipped.
Result<std::string> DecodeBase64(std::string_view in) {
  // No room is reserved up front: a body that fails at its first character
  // (text with many BEGIN lines tries one body per line) allocates nothing.
  std::string out;
  uint32_t acc = 0;
  int bits = 0, chars = 0, pad = 0;
  for (char ch : in) {
    if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n') continue;
    int v;
    if (ch >= 'A' && ch <= 'Z') v = ch - 'A';
    else if (ch >= 'a' && ch <= 'z') v = ch - 'a' + 26;
    else if (ch >= '0' && ch <= '9') v = ch - '0' + 52;
    else if (ch == '+') v = 62;
    else if (ch == '/') v = 63;
    else if (ch == '=') {
      ++pad;
      ++chars;
      continue;
    } else {
      return Fail("illegal base64 data");
    }
    if (pad > 0) return Fail("illegal base64 data");
    ++chars;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>(acc >> bits));
    }
  }
  if (chars % 4 != 0 || pad > 2 || (pad > 0 && bits == 0)) return Fail("illegal base64 data");
  return out;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool AllSpace(std::string_view s) {
  for (char c : s) {
    if (!IsSpace(c)) return false;
  }
  return true;
}

struct PemBlock {
  std::string type;
  std::string der;
};

// The first PEM block of text whose BEGIN line starts a line, and whether
// nothing follows its END line. nullopt when there is no well-formed block.
//
// A block ends at the first END line (of any type) after its BEGIN line: a
// later END line of the right type would leave an END line, which is not
// base64, inside the body. That first END line is searched for once and
// reused by every later BEGIN line that starts before it, so text with many
// unterminated BEGIN lines is read in linear time.
std::optional<std::pair<PemBlock, bool>> FindPem(std::string_view text) {
  static constexpr std::string_view kBegin = "-----BEGIN ";
  static constexpr std::string_view kEnd = "\n-----END ";
  static constexpr std::string_view kDashes = "-----";
  // The first kEnd at or after offset end_from is at end_at (npos: none).
  size_t end_from = std::string_view::npos;
  size_t end_at = std::string_view::npos;
  auto find_end = [&](size_t from) {
    if (end_from == std::string_view::npos || from < end_from || (end_at != std::string_view::npos && end_at < from)) {
      end_from = from;
      end_at = text.find(kEnd, from);
    }
    return end_at;
  };
  for (size_t pos = text.find(kBegin); pos != std::string_view::npos;
       pos = text.find(kBegin, pos + 1)) {
    if (pos != 0 && text[pos - 1] != '\n') continue;
    std::string_view rest = text.substr(pos + kBegin.size());
    size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    while (!line.empty() && IsSpace(line.back())) line.remove_suffix(1);
    if (!line.ends_with(kDashes) || eol == std::string_view::npos) continue;
    std::string_view type = line.substr(0, line.size() - kDashes.size());
    // The line break that ends the BEGIN line also starts an END line that
    // follows at once (an empty body).
    const size_t newline = pos + kBegin.size() + eol;
    const size_t end_at_line = find_end(newline);
    if (end_at_line == std::string_view::npos) continue;
    const size_t body_from = newline + 1;
    const size_t end = end_at_line + 1;  // the END line's first dash
    std::string_view end_line = text.substr(end + kEnd.size() - 1);
    if (!end_line.starts_with(type) || !end_line.substr(type.size()).starts_with(kDashes)) continue;
    auto der = DecodeBase64(text.substr(body_from, end - body_from));
    if (!der) continue;
    // The END line may end in blanks and its line break; nothing may follow.
    std::string_view after = end_line.substr(type.size() + kDashes.size());
    size_t eol_end = after.find('\n');
    bool nothing_after = eol_end == std::string_view::npos
                             ? AllSpace(after)
                             : AllSpace(after.substr(0, eol_end)) && eol_end + 1 == after.size();
    return std::pair{PemBlock{std::string(type), std::move(*der)}, nothing_after};
  }
  return std::nullopt;
}

}  // namespace

const Algorithm* FindAlgorithm(std::string_view name) {
  for (const Algorithm& alg : kAlgorithms) {
    if (name.size() == alg.name.size() &&
        ::strncasecmp(name.data(), alg.name.data(), name.size()) == 0) {
      return &alg;
    }
  }
  return nullptr;
}

const Algorithm& AlgorithmOf(mldsa::ParamSet set) {
  for (const Algorithm& alg : kAlgorithms) {
    if (alg.set == set) return alg;
  }
  throw std::invalid_argument("unknown ML-DSA parameter set");
}

std::string MarshalPublicKey(mldsa::ParamSet set, std::string_view public_key) {
  std::string bits(1, '\0');  // no unused bits
  bits.append(public_key);
  std::string content = AlgorithmIdentifier(AlgorithmOf(set));
  AppendTlv(content, kBitString, bits);
  std::string out;
  AppendTlv(out, kSequence, content);
  return out;
}

std::string MarshalPrivateKey(mldsa::ParamSet set, std::string_view seed) {
  std::string choice, content, out;
  AppendTlv(choice, kSeedTag, seed);
  AppendTlv(content, kInteger, std::string_view("\0", 1));
  content += AlgorithmIdentifier(AlgorithmOf(set));
  AppendTlv(content, kOctetString, choice);
  AppendTlv(out, kSequence, content);
  ::explicit_bzero(choice.data(), choice.size());
  ::explicit_bzero(content.data(), content.size());
  return out;
}

std::string EncodePem(std::string_view type, std::string_view der) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  b64.reserve((der.size() + 2) / 3 * 4);
  for (size_t i = 0; i < der.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(der[i]) << 16;
    size_t n = std::min<size_t>(3, der.size() - i);
    if (n > 1) v |= static_cast<uint8_t>(der[i + 1]) << 8;
    if (n > 2) v |= static_cast<uint8_t>(der[i + 2]);
    b64.push_back(kAlphabet[(v >> 18) & 63]);
    b64.push_back(kAlphabet[(v >> 12) & 63]);
    b64.push_back(n > 1 ? kAlphabet[(v >> 6) & 63] : '=');
    b64.push_back(n > 2 ? kAlphabet[v & 63] : '=');
  }
  std::string out = "-----BEGIN " + std::string(type) + "-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out.push_back('\n');
  }
  out += "-----END " + std::string(type) + "-----\n";
  ::explicit_bzero(b64.data(), b64.size());
  return out;
}

PrivateKey::~PrivateKey() {
  ::explicit_bzero(seed.data(), seed.size());
  ::explicit_bzero(expanded.data(), expanded.size());
}

Result<PrivateKey> ParsePrivateKey(std::string_view der) {
  DerReader outer(der);
  TL_ASSIGN_OR_RETURN(std::string_view info, outer.Read(kSequence));
  if (!outer.empty()) return Fail("trailing data");

  DerReader r(info);
  TL_ASSIGN_OR_RETURN(std::string_view version, r.Read(kInteger));
  if (version.size() != 1 || (version[0] != 0 && version[0] != 1)) {
    return Fail("asn1: unsupported private key version");
  }
  TL_ASSIGN_OR_RETURN(std::string_view alg_id, r.Read(kSequence));
  DerReader alg_reader(alg_id);
  TL_ASSIGN_OR_RETURN(std::string_view oid, alg_reader.Read(kOid));
  const Algorithm* alg = nullptr;
  for (const Algorithm& a : kAlgorithms) {
    if (a.oid == oid) alg = &a;
  }
  // ML-DSA identifiers carry no parameters.
  if (alg == nullptr || !alg_reader.empty()) return Fail("unsupported public key algorithm");
  TL_ASSIGN_OR_RETURN(std::string_view key, r.Read(kOctetString));
  // Optional attributes and public key may follow; anything else may not.
  while (!r.empty()) {
    uint8_t tag = r.PeekTag();
    if (tag != kAttributesTag && tag != kPublicKeyTag && tag != (kPublicKeyTag | 0x20)) {
      return Fail("trailing data");
    }
    TL_RETURN_IF_ERROR(r.ReadAny());
  }
  return ParseKeyChoice(alg->set, key);
}

Result<PrivateKey> ParsePrivateKeyPem(std::string_view text) {
  if (AllSpace(text)) return Fail("empty private key");
  auto block = FindPem(text);
  if (!block || !block->second) return Fail("trailing");
  PemBlock& pem = block->first;
  struct Wipe {
    std::string& s;
    ~Wipe() { ::explicit_bzero(s.data(), s.size()); }
  } wipe{pem.der};
  if (!pem.type.ends_with("PRIVATE KEY")) return Fail("pem block type is not private key");
  return ParsePrivateKey(pem.der);
}

}  // namespace lattisign
