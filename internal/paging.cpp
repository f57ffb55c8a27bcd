#include "internal/paging.h"

#include <charconv>
#include <optional>
#include <string_view>

namespace internal {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one component of a URL query: "+" is a space and "%XX" a byte;
// nullopt on a malformed escape.
std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The first value of key in the query of target ("/path?a=1&b=2"); empty
// when the key is absent. Pairs that do not decode are skipped.
std::string QueryValue(std::string_view target, std::string_view key) {
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  const size_t hash = query.find('#');
  if (hash != std::string_view::npos) query = query.substr(0, hash);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const size_t eq = pair.find('=');
    const auto name = QueryUnescape(pair.substr(0, eq));
    if (!name || *name != key) continue;
    const auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (value) return *value;
  }
  return {};
}

// A signed 64-bit decimal integer: an optional sign, then digits only.
std::optional<int64_t> ParseInt64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  if (magnitude > kMax + (neg ? 1 : 0)) return std::nullopt;
  return neg ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

std::optional<int64_t> PositiveParam(const httplib::Request& req, std::string_view key) {
  const auto n = ParseInt64(QueryValue(req.target, key));
  if (!n || *n <= 0) return std::nullopt;
  return n;
}

}  // namespace

base::Result<PagingParams> HandlePagingParams(const httplib::Request& req) {
  const auto page = PositiveParam(req, "page");
  const auto page_size = PositiveParam(req, "pagesize");
  int64_t offset;
  if (!page || !page_size || __builtin_mul_overflow(*page - 1, *page_size, &offset)) {
    return base::Fail(ErrPagingParams);
  }
  return PagingParams{*page, *page_size};
}

}  // namespace internal
