// Inside of the catalogue, exposed for its tests.
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace codes::detail {

enum class Language { kZh = 0, kEn, kJa, kKo };

// The catalogue's language tags, in the order of preference.
inline constexpr std::array<std::string_view, 4> kLanguageTags = {"zh", "en", "ja", "ko"};

// One language's table: id to text.
using Table = std::map<std::string, std::string, std::less<>>;

// Reads a table from a flat JSON object of texts.
base::Result<Table> ParseTable(std::string_view json_text);

// The catalogue language that a language tag selects (see SetLanguage).
Language MatchLanguage(std::string_view tag);

}  // namespace codes::detail
