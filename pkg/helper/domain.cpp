#include "pkg/helper/domain.h"

#include <re2/re2.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "pkg/base/log.h"
#include "pkg/helper/punycode.h"

namespace helper {
namespace {

// kRegDomain compiled as written unrolls its bounded run of a Unicode class
// 250 times: some 200 ms and 27 MiB of heap at start, kept for the life of
// the process, and a program too large for RE2's fast matcher. This is the
// same pattern with the middle run unbounded; CheckDomain counts the run's
// characters itself.
constexpr char kRegDomainUnbounded[] =
    R"(^[0-9\p{L}_*][0-9\p{L}-\._]*\.[0-9\p{L}][\p{L}-]*[0-9\p{L}]+$)";
constexpr std::size_t kDomainMiddleMax = 250;

struct Patterns {
  RE2 domain{kRegDomainUnbounded};
  RE2 ip{kRegexCheckIP};
};

// Code points of valid UTF-8 text.
std::size_t CodePoints(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char ch : s) n += (ch & 0xC0) != 0x80;
  return n;
}

const Patterns& GetPatterns() {
  static const Patterns* patterns = [] {
    auto* p = new Patterns;
    for (const RE2* re : {&p->domain, &p->ip}) {
      if (!re->ok()) base::log::Panic("pattern {} does not compile: {}", re->pattern(), re->error());
    }
    return p;
  }();
  return *patterns;
}

constexpr std::string_view kACEPrefix = "xn--";

// Splits UTF-8 text into lower-cased code points.
base::Result<std::u32string> LowerCodePoints(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  int32_t i = 0;
  const auto len = static_cast<int32_t>(s.size());
  if (s.size() > static_cast<std::size_t>(INT32_MAX)) return base::Fail("domain name too long");
  while (i < len) {
    UChar32 c;
    U8_NEXT(s.data(), i, len, c);
    if (c < 0) return base::Fail("domain name is not valid UTF-8");
    out.push_back(static_cast<char32_t>(u_tolower(c)));
  }
  return out;
}

// The length of a name in characters, a trailing "." not counted.
template <class Text>
std::size_t NameLength(const Text& name) {
  return name.size() - (!name.empty() && name.back() == '.' ? 1 : 0);
}

base::Error LabelTooLong() {
  return base::Error("idna: a label is longer than " + std::to_string(kMaxLabelLength) + " characters");
}
base::Error NameTooLong() {
  return base::Error("idna: the name is longer than " + std::to_string(kMaxNameLength) + " characters");
}

bool IsASCII(std::u32string_view s) {
  for (char32_t c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

}  // namespace

void InitPatterns() { GetPatterns(); }

bool CheckDomain(std::string_view text) {
  if (!RE2::FullMatch(re2::StringPiece(text.data(), text.size()), GetPatterns().domain)) return false;
  // The last label holds no ".", so the middle run is everything between
  // the first character and the last ".".
  std::size_t first = 1;
  while (first < text.size() && (static_cast<unsigned char>(text[first]) & 0xC0) == 0x80) ++first;
  const std::size_t last_dot = text.rfind('.');
  return CodePoints(text.substr(first, last_dot - first)) <= kDomainMiddleMax;
}

bool CheckIP(std::string_view text) {
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), GetPatterns().ip);
}

base::Result<std::string> DomainLint(std::string_view name) {
  TL_ASSIGN_OR_RETURN(std::u32string lower, LowerCodePoints(name));
  if (NameLength(lower) > kMaxNameLength) return base::Fail(NameTooLong());
  std::string out;
  out.reserve(name.size());
  std::u32string_view rest = lower;
  for (bool first = true;; first = false) {
    std::size_t dot = rest.find(U'.');
    std::u32string_view label = rest.substr(0, dot);
    if (!first) out.push_back('.');
    if (label.size() > kMaxLabelLength) return base::Fail(LabelTooLong());
    const std::size_t label_start = out.size();

    // Unicode form: decode an "xn--" label.
    std::u32string unicode(label);
    if (label.size() >= kACEPrefix.size() &&
        std::equal(kACEPrefix.begin(), kACEPrefix.end(), label.begin())) {
      auto decoded = PunycodeDecode(ToUTF8(label.substr(kACEPrefix.size())));
      if (!decoded) {
        return base::Fail(
            base::Error::Wrap(fmt::format("idna: invalid label \"{}\"", ToUTF8(label)), decoded.error()));
      }
      unicode = std::move(*decoded);
    }

    // ASCII form: encode a label that holds a non-ASCII character.
    if (IsASCII(unicode)) {
      out += ToUTF8(unicode);
    } else {
      auto encoded = PunycodeEncode(unicode);
      if (!encoded) return base::Fail("idna: encode label", encoded.error());
      out.append(kACEPrefix);
      out.append(*encoded);
    }
    if (out.size() - label_start > kMaxLabelLength) return base::Fail(LabelTooLong());

    if (dot == std::u32string_view::npos) break;
    rest = rest.substr(dot + 1);
  }
  if (NameLength(out) > kMaxNameLength) return base::Fail(NameTooLong());
  return out;
}

}  // namespace helper
