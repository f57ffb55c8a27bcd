/*
 * Builds random text in two steps: the alphabet is split into one UTF-8 piece per code point, then
 * one piece is picked per output character from four random bytes, so the byte length of the
 * result depends on which pieces are drawn.
 */
#include "pkg/helper/randstr/randstr.h"

#include <unicode/utf8.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "pkg/helper/crypto.h"

namespace randstr {

std::string String(std::size_t n) { return String(n, kDefLetters); }

std::string String(std::size_t n, std::string_view alphabet) {
  if (alphabet.empty()) throw std::invalid_argument("randstr: empty alphabet");
  if (alphabet.size() > static_cast<std::size_t>(INT32_MAX)) throw std::invalid_argument("randstr: alphabet too long");
  // The alphabet's code points, each kept as its UTF-8 encoding.
  std::vector<std::string> letters;
  const auto len = static_cast<int32_t>(alphabet.size());
  // U8_NEXT moves i past one code point or past one bad byte; a negative c marks a bad byte, which
  // is kept as U+FFFD.
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    U8_NEXT(alphabet.data(), i, len, c);
    if (c < 0) c = 0xFFFD;
    uint8_t buf[U8_MAX_LENGTH];
    int32_t m = 0;
    U8_APPEND_UNSAFE(buf, m, c);
    letters.emplace_back(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(m));
  }

  std::string random = helper::GenerateRandomKey(4 * n);
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    const auto* b = reinterpret_cast<const unsigned char*>(random.data() + 4 * i);
    uint32_t v = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
    // Example: alphabet "ab😀" gives three pieces, so v = 7 picks 7 % 3 = 1, which is "b".
    out.append(letters[v % letters.size()]);
  }
  return out;
}

}  // namespace randstr
