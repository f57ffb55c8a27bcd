#include "internal/paging.h"

#include <charconv>
#include <optional>

namespace internal {
namespace {

// A signed 64-bit decimal integer greater than 0: an optional sign, then
// digits only.
std::optional<int64_t> PositiveInt64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // A negative number (or one that overflows as such) is refused anyway.
  if (ec != std::errc() || end != s.data() + s.size() || neg || n <= 0) return std::nullopt;
  return n;
}

}  // namespace

base::Result<PagingParams> HandlePagingParams(std::string_view page, std::string_view page_size) {
  const auto p = PositiveInt64(page);
  const auto size = PositiveInt64(page_size);
  int64_t offset;
  if (!p || !size || __builtin_mul_overflow(*p - 1, *size, &offset)) {
    return base::Fail(ErrPagingParams);
  }
  return PagingParams{*p, *size};
}

}  // namespace internal
