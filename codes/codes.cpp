/*
 * Localizes message ids into four languages whose JSON tables are embedded and parsed once, at
 * Init or first use, with a parse failure reported through Panic. SetLanguage maps a tag to a
 * table with ICU and stores tag and choice together under a shared mutex; each lookup reads that
 * choice, finds the id and fills its template with data, falling back to the id when that fails.
 */
#include "codes/codes.h"

#include <unicode/locid.h>

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "codes/table.h"
#include "pkg/base/log.h"

namespace embedded {
std::string_view codes_i18n_zh();
std::string_view codes_i18n_en();
std::string_view codes_i18n_ja();
std::string_view codes_i18n_ko();
}  // namespace embedded

namespace codes {
namespace detail {

// Exceptions are off, so bad JSON comes back as a discarded value and every failure as a Result.
base::Result<Table> ParseTable(std::string_view json_text) {
  const auto doc = nlohmann::json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return base::Fail("not valid JSON");
  if (!doc.is_object()) return base::Fail("not a JSON object");
  Table table;
  for (const auto& [id, text] : doc.items()) {
    if (!text.is_string()) return base::Fail(fmt::format("text of \"{}\" is not a string", id));
    table.emplace(id, text.get<std::string>());
  }
  return table;
}

// Any empty, malformed or unmatched tag gives Chinese. Underscores become hyphens so "ja_JP"
// parses; the language subtag is tried first, then the likely script, so "fr" (Latin, like
// English) takes the English table.
Language MatchLanguage(std::string_view tag) {
  std::string text(tag);
  std::replace(text.begin(), text.end(), '_', '-');
  if (text.empty()) return Language::kZh;
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale locale = icu::Locale::forLanguageTag(text, status);
  if (U_FAILURE(status) || locale.isBogus()) return Language::kZh;
  const std::string_view language = locale.getLanguage();
  for (size_t i = 0; i < kLanguageTags.size(); ++i) {
    if (language == kLanguageTags[i]) return static_cast<Language>(i);
  }
  // A tag of no particular language ("und", "x-...") has no script to go by.
  if (language.empty() && std::string_view(locale.getScript()).empty()) return Language::kZh;

  auto script_of = [](icu::Locale loc) -> std::string {
    UErrorCode st = U_ZERO_ERROR;
    loc.addLikelySubtags(st);
    return U_FAILURE(st) ? std::string() : std::string(loc.getScript());
  };
  // Filled once, by the first call that reaches here.
  static const std::array<std::string, 4> usual_scripts = [&] {
    std::array<std::string, 4> scripts;
    for (size_t i = 0; i < kLanguageTags.size(); ++i) {
      scripts[i] = script_of(icu::Locale(std::string(kLanguageTags[i]).c_str()));
    }
    return scripts;
  }();
  const std::string script = script_of(locale);
  if (script.empty()) return Language::kZh;
  for (size_t i = 0; i < usual_scripts.size(); ++i) {
    if (script == usual_scripts[i]) return static_cast<Language>(i);
  }
  return Language::kZh;
}

}  // namespace detail

namespace {

using detail::Language;
using detail::Table;

constexpr std::array<std::string_view, 4> kLanguageNames = {"Chinese", "English", "Japanese",
                                                            "Korean"};

// Sources are listed in Language order, since lookups index by static_cast<size_t>(language).
const std::array<Table, 4>& Tables() {
  static const std::array<Table, 4> tables = [] {
    const std::array<std::string_view, 4> sources = {
        embedded::codes_i18n_zh(), embedded::codes_i18n_en(), embedded::codes_i18n_ja(),
        embedded::codes_i18n_ko()};
    std::array<Table, 4> loaded;
    for (size_t i = 0; i < sources.size(); ++i) {
      auto table = detail::ParseTable(sources[i]);
      if (!table) {
        base::log::Panic("Lang: parse {} message templ failed {}", kLanguageNames[i],
                         table.error().message());
      }
      loaded[i] = std::move(*table);
    }
    return loaded;
  }();
  return tables;
}

// The current language: the tag text as given and the table it selects,
// always replaced and read together.
struct Current {
  std::string tag = "zh";
  Language language = Language::kZh;
};

// Readers lock shared and SetLanguage exclusively, so tag and language are never seen
// half-replaced.
std::shared_mutex current_mu;
Current current;

Language CurrentTable() {
  std::shared_lock lock(current_mu);
  return current.language;
}

// The text of id in the current language, or the reason of the failure.
base::Result<std::string> Localize(std::string_view id, const Data& data) {
  // The language is read once, so a lookup uses one table even if SetLanguage runs meanwhile.
  const Language language = CurrentTable();
  const Table& table = Tables()[static_cast<size_t>(language)];
  const auto it = table.find(id);
  if (it == table.end()) {
    return base::Fail(fmt::format("message \"{}\" not found in language \"{}\"", id,
                                  detail::kLanguageTags[static_cast<size_t>(language)]));
  }
  return FillTemplate(id, it->second, data);
}

const Data kNoData;

}  // namespace

// The decimal value is the id; on failure the warning is logged and that id returned.
std::string Code::String() const {
  const std::string id = std::to_string(value_);
  auto text = Localize(id, kNoData);
  if (!text) {
    base::log::Warning("Lang: localize failed {}", text.error().message());
    return id;
  }
  return std::move(*text);
}

std::string Code::FString(std::span<const Value> args) const { return Sprintf(String(), args); }

std::string Message::Tr() const {
  auto text = Localize(id_, kNoData);
  return text ? std::move(*text) : id_;
}

std::string Message::TrW(const Data& data) const {
  auto text = Localize(id_, data);
  // On failure the id itself serves as the template.
  return text ? std::move(*text) : OriW(data);
}

std::string Message::OriW(const Data& data) const {
  auto text = FillTemplate(id_, id_, data);
  // If even that fails, the error message is returned as the text.
  return text ? std::move(*text) : text.error().message();
}

std::string Translate(std::string_view id) {
  auto text = Localize(id, kNoData);
  if (!text) {
    base::log::Warning("Lang: localize failed {}", text.error().message());
    return std::string(id);
  }
  return std::move(*text);
}

void SetLanguage(std::string_view tag) {
  // MatchLanguage runs before locking, so ICU work never blocks readers; the raw tag is kept, so
  // after "fr" CurrentLanguage returns "fr" though English is used.
  Current next{std::string(tag), detail::MatchLanguage(tag)};
  std::unique_lock lock(current_mu);
  current = std::move(next);
}

std::string CurrentLanguage() {
  std::shared_lock lock(current_mu);
  return current.tag;
}

// Loads the tables now, so a bad table is reported at startup rather than at the first lookup.
void Init() { Tables(); }

}  // namespace codes
