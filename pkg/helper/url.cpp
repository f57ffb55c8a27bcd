/*
 * Decodes percent-escaped query text in one pass, using HexValue for the value of each escape
 * digit.
 */
#include "pkg/helper/url.h"

#include <algorithm>

namespace helper {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

base::Result<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // The first digit is read only when two characters follow the '%', so s[i + 2] is in range;
      // a trailing "%4" fails, and the error shows "%4".
      const int hi = i + 2 < s.size() ? HexValue(s[i + 1]) : -1;
      const int lo = hi >= 0 ? HexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return base::Fail("invalid URL escape \"" + std::string(s.substr(i, std::min<std::size_t>(3, s.size() - i))) + "\"");
      }
      // For "%2B", 2*16+11 = 43 gives '+', and i then skips both digits, so a decoded '+' is never
      // turned into a blank.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace helper
