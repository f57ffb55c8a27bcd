// Result codes and the message catalogue in four languages.
//
// Every user-visible text of the server comes from one catalogue of four
// tables, "zh" (the default and fallback), "en", "ja" and "ko". Each maps the
// same ids to a text: the decimal form of every result code and every
// message id. The tables are compiled into the program and never change.
//
// One process-wide current language decides the language of every text
// rendered; it is never chosen per request. It starts as "zh" and is changed
// only by SetLanguage(). A text rendered before a switch stays as it was.
//
//   codes::PasswordErr.String()            // "密码错误,请再次输入" in Chinese
//   codes::CallBackErr.FString("timeout")  // "回调请求发送失败：timeout"
//   codes::Message("证书({{.CommonName}})移入回收站").TrW({{"CommonName", cn}})
//
// Texts are templates whose "{{.Name}}" placeholders are filled in one pass
// from the rendering data (see FillTemplate); a name the data lacks renders
// as "<no value>". Code texts may also hold printf-style verbs, filled only
// by FString() through Sprintf(); no text is ever used as a format otherwise.
//
// Every function here is safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codes/code_list.h"
#include "codes/format.h"

namespace codes {

// A result code. Its catalogue id is its decimal form: code 1102 is looked up
// under "1102". The named constants below are the codes of the API.
class Code {
 public:
  constexpr Code() = default;
  constexpr explicit Code(int64_t value) : value_(value) {}

  constexpr int64_t value() const { return value_; }
  friend constexpr bool operator==(Code, Code) = default;
  friend constexpr auto operator<=>(Code, Code) = default;

  // The code's text in the current language. Code 0 has the empty text. A
  // code with no text in the catalogue gives its decimal form (and a
  // warning in the log).
  std::string String() const;

  // String() used as the format of Sprintf() for args: each verb takes the
  // next value; missing and surplus values are marked as Sprintf() says.
  std::string FString(std::span<const Value> args) const;
  template <typename... Args>
    requires(std::constructible_from<Value, const Args&> && ...)
  std::string FString(const Args&... args) const {
    const std::vector<Value> values{Value(args)...};
    return FString(std::span<const Value>(values));
  }

 private:
  int64_t value_ = 0;
};

#define TL_CODES_CONSTANT_(name, number) inline constexpr Code name{number};
TL_CODES(TL_CODES_CONSTANT_)
#undef TL_CODES_CONSTANT_

// A message id: the Chinese source text itself, possibly holding named
// placeholders such as "{{.CommonName}}".
class Message {
 public:
  Message(std::string_view id) : id_(id) {}
  Message(const char* id) : id_(id) {}
  Message(std::string id) : id_(std::move(id)) {}

  const std::string& id() const { return id_; }

  // The text of the id in the current language, its placeholders filled with
  // "<no value>"; the id itself when the current language's table lacks it.
  std::string Tr() const;

  // The text of the id in the current language with its placeholders filled
  // from data; OriW(data) when the table lacks the id or the text does not
  // render.
  std::string TrW(const Data& data) const;

  // The id itself used as the template, filled from data; the template
  // error's text when the id does not render (an unclosed "{{", ...).
  std::string OriW(const Data& data) const;

 private:
  std::string id_;
};

// The text of an id that comes from data (labels of stored fields, platform
// names) in the current language. When the current language's table lacks
// it, writes the warning "Lang: localize failed <reason>" to the log and
// returns the id.
std::string Translate(std::string_view id);

// Makes tag the current language. Any text is accepted: a tag of Chinese,
// English, Japanese or Korean (any region) selects that language; any other
// tag selects the first of "zh", "en", "ja", "ko" whose usual script is the
// tag's script ("fr" selects English); a tag of another script, an empty
// text and a text that is not a language tag select Chinese. The tag text
// and the language it selects are replaced together: no reader ever sees
// one without the other.
void SetLanguage(std::string_view tag);

// The tag text last given to SetLanguage(), exactly as given; "zh" before.
std::string CurrentLanguage();

// Loads the four tables. Process set-up calls it first thing so that a table
// that does not parse ends the process there, with the text "Lang: parse
// Chinese message templ failed <reason>" (English, Japanese, Korean for the
// other tables). Lookups load the tables themselves when Init() has not run.
void Init();

}  // namespace codes
