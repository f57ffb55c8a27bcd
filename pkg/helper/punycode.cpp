#include "pkg/helper/punycode.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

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

// A Fenwick tree of counts over positions 0..n-1: point updates, prefix sums
// and the search for the k-th counted position, each in O(log n).
class Counts {
 public:
  explicit Counts(std::size_t n) : tree_(n + 1, 0) {}
  void Add(std::size_t pos, int32_t d) {
    for (std::size_t i = pos + 1; i < tree_.size(); i += i & (~i + 1)) tree_[i] += d;
  }
  // The sum over positions 0..end-1.
  uint32_t Before(std::size_t end) const {
    int64_t sum = 0;
    for (std::size_t i = end; i > 0; i -= i & (~i + 1)) sum += tree_[i];
    return static_cast<uint32_t>(sum);
  }
  // The position holding the k-th count (from 0), counts being 0 or 1.
  std::size_t Find(uint32_t k) const {
    std::size_t pos = 0;
    std::size_t step = 1;
    while (step * 2 < tree_.size()) step *= 2;
    for (; step > 0; step /= 2) {
      if (pos + step < tree_.size() && static_cast<uint32_t>(tree_[pos + step]) <= k) {
        pos += step;
        k -= static_cast<uint32_t>(tree_[pos]);
      }
    }
    return pos;  // 1-based index pos + 1, so position pos
  }

 private:
  std::vector<int32_t> tree_;
};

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

  // RFC 3492 walks the whole input once per distinct code point; here the
  // code points are taken in sorted order and the counts of smaller ones
  // between two occurrences come from a Fenwick tree, so the work is
  // O(n log n) in the length of the label.
  std::vector<std::pair<char32_t, uint32_t>> pending;  // (code point, position), non-basic
  Counts smaller(total);  // positions whose code point is below n
  for (uint32_t i = 0; i < total; ++i) {
    if (input[i] < 0x80) {
      smaller.Add(i, 1);
    } else {
      pending.emplace_back(input[i], i);
    }
  }
  std::sort(pending.begin(), pending.end());

  uint32_t n = kInitialN;
  uint32_t delta = 0;
  uint32_t bias = kInitialBias;
  for (std::size_t next = 0; next < pending.size();) {
    const uint32_t m = pending[next].first;
    if (m - n > (kMax - delta) / (h + 1)) return base::Fail(Overflow());
    delta += (m - n) * (h + 1);
    n = m;
    std::size_t end = next;
    uint32_t after = 0;  // positions already passed in this round
    for (; end < pending.size() && pending[end].first == m; ++end) {
      const uint32_t pos = pending[end].second;
      const uint32_t passed = smaller.Before(pos) - smaller.Before(after);
      if (passed > kMax - delta) return base::Fail(Overflow());
      delta += passed;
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
      after = pos + 1;
    }
    const uint32_t rest = smaller.Before(total) - smaller.Before(after);
    if (rest > kMax - delta || rest + delta == kMax) return base::Fail(Overflow());
    delta += rest + 1;
    ++n;
    for (; next < end; ++next) smaller.Add(pending[next].second, 1);
  }
  return out;
}

base::Result<std::u32string> PunycodeDecode(std::string_view input) {
  for (char c : input) {
    if (static_cast<unsigned char>(c) >= 0x80) return base::Fail("punycode: non-ASCII input");
  }
  std::u32string basic;
  std::size_t pos = 0;
  if (std::size_t last = input.rfind(kDelimiter); last != std::string_view::npos) {
    for (std::size_t j = 0; j < last; ++j) basic.push_back(static_cast<char32_t>(input[j]));
    pos = last + 1;
  }

  // Each insertion (index, code point) is recorded as RFC 3492 makes it;
  // the final places are found afterwards (below) rather than by shifting
  // the output at every insertion.
  std::vector<std::pair<uint32_t, char32_t>> inserts;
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
    const uint32_t len = static_cast<uint32_t>(basic.size() + inserts.size()) + 1;
    bias = Adapt(i - old_i, len, old_i == 0);
    if (i / len > kMax - n) return base::Fail(Overflow());
    n += i / len;
    i %= len;
    if (!IsScalar(n)) return base::Fail("punycode: invalid code point");
    inserts.emplace_back(i, static_cast<char32_t>(n));
    ++i;
  }

  // The last insertion is at its index among all places; each earlier one at
  // its index among the places the later ones left free. Walking back with a
  // Fenwick tree of free places gives every final place in O(log n); the
  // basic code points fill the places left over, in order.
  const std::size_t total = basic.size() + inserts.size();
  std::u32string out(total, U'\0');
  std::vector<bool> taken(total, false);
  Counts free(total);
  for (std::size_t p = 0; p < total; ++p) free.Add(p, 1);
  for (std::size_t t = inserts.size(); t-- > 0;) {
    const std::size_t place = free.Find(inserts[t].first);
    out[place] = inserts[t].second;
    taken[place] = true;
    free.Add(place, -1);
  }
  std::size_t next_basic = 0;
  for (std::size_t p = 0; p < total; ++p) {
    if (!taken[p]) out[p] = basic[next_basic++];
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
