#include "pkg/helper/punycode.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace helper {
namespace {

// Bootstring parameters for Punycode.
constexpr uint32_t kBase = 36;
constexpr uint32_t kTMin = 1;
constexpr uint32_t kTMax = 26;
constexpr uint32_t kSkew = 38;
constexpr uint32_t kDamp = 700;
constexpr uint32_t kInitialBias = 72;
constexpr uint32_t kInitialN = 0x80;
constexpr char kDelimiter = '-';
constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();

bool IsScalar(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

char EncodeDigit(uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

// The value of a digit character, or kBase when c is none.
uint32_t DecodeDigit(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0') + 26;
  if (c >= 'a' && c <= 'z') return static_cast<uint32_t>(c - 'a');
  if (c >= 'A' && c <= 'Z') return static_cast<uint32_t>(c - 'A');
  return kBase;
}

uint32_t Threshold(uint32_t k, uint32_t bias) {
  if (k <= bias) return kTMin;
  if (k >= bias + kTMax) return kTMax;
  return k - bias;
}

uint32_t Adapt(uint32_t delta, uint32_t num_points, bool first_time) {
  delta = first_time ? delta / kDamp : delta / 2;
  delta += delta / num_points;
  uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

base::Error Overflow() { return base::Error("punycode: overflow"); }

}  // namespace

base::Result<std::string> PunycodeEncode(std::u32string_view input) {
  std::string out;
  for (char32_t c : input) {
    if (!IsScalar(c)) return base::Fail("punycode: invalid code point");
    if (c < 0x80) out.push_back(static_cast<char>(c));
  }
  const uint32_t b = static_cast<uint32_t>(out.size());
  if (input.size() > kMax) return base::Fail(Overflow());
  const uint32_t total = static_cast<uint32_t>(input.size());
  uint32_t h = b;
  if (b > 0) out.push_back(kDelimiter);

  uint32_t n = kInitialN;
  uint32_t delta = 0;
  uint32_t bias = kInitialBias;
  while (h < total) {
    uint32_t m = kMax;
    for (char32_t c : input) {
      if (c >= n && c < m) m = c;
    }
    if (m - n > (kMax - delta) / (h + 1)) return base::Fail(Overflow());
    delta += (m - n) * (h + 1);
    n = m;
    for (char32_t c : input) {
      if (c < n && ++delta == 0) return base::Fail(Overflow());
      if (c == n) {
        uint32_t q = delta;
        for (uint32_t k = kBase;; k += kBase) {
          uint32_t t = Threshold(k, bias);
          if (q < t) break;
          out.push_back(EncodeDigit(t + (q - t) % (kBase - t)));
          q = (q - t) / (kBase - t);
        }
        out.push_back(EncodeDigit(q));
        bias = Adapt(delta, h + 1, h == b);
        delta = 0;
        ++h;
      }
    }
    ++delta;
    ++n;
  }
  return out;
}

base::Result<std::u32string> PunycodeDecode(std::string_view input) {
  for (char c : input) {
    if (static_cast<unsigned char>(c) >= 0x80) return base::Fail("punycode: non-ASCII input");
  }
  std::u32string out;
  std::size_t pos = 0;
  if (std::size_t last = input.rfind(kDelimiter); last != std::string_view::npos) {
    for (std::size_t j = 0; j < last; ++j) out.push_back(static_cast<char32_t>(input[j]));
    pos = last + 1;
  }

  uint32_t n = kInitialN;
  uint32_t i = 0;
  uint32_t bias = kInitialBias;
  while (pos < input.size()) {
    const uint32_t old_i = i;
    uint32_t w = 1;
    for (uint32_t k = kBase;; k += kBase) {
      if (pos >= input.size()) return base::Fail("punycode: truncated input");
      uint32_t digit = DecodeDigit(input[pos++]);
      if (digit >= kBase) return base::Fail("punycode: invalid digit");
      if (digit > (kMax - i) / w) return base::Fail(Overflow());
      i += digit * w;
      uint32_t t = Threshold(k, bias);
      if (digit < t) break;
      if (w > kMax / (kBase - t)) return base::Fail(Overflow());
      w *= kBase - t;
    }
    const uint32_t len = static_cast<uint32_t>(out.size()) + 1;
    bias = Adapt(i - old_i, len, old_i == 0);
    if (i / len > kMax - n) return base::Fail(Overflow());
    n += i / len;
    i %= len;
    if (!IsScalar(n)) return base::Fail("punycode: invalid code point");
    out.insert(out.begin() + i, static_cast<char32_t>(n));
    ++i;
  }
  return out;
}

std::string ToUTF8(std::u32string_view code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (char32_t c : code_points) {
    uint8_t buf[U8_MAX_LENGTH];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, static_cast<UChar32>(c));
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace helper
