/*
 * Checks the message catalogue against the language tables stored in the repository. The tables
 * are read with a JSON parser of the test's own, not the catalogue's loader. Table tests compare
 * ids, placeholders, printf verbs and counts across the four languages, and check that the
 * embedded tables render exactly the file texts. Fixture tests switch the process-wide language
 * and compare rendered texts, fallbacks, log output and tag matching. The language is global
 * state, so every test that changes it sets it back to "zh".
 */
#include "codes/codes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "codes/table.h"
#include "pkg/base/log.h"

namespace codes {
namespace {

using json = nlohmann::json;

const std::vector<std::string> kLangs = {"zh", "en", "ja", "ko"};

// The language tables as stored in the repository, read independently of
// the catalogue's own loader.
const std::map<std::string, json>& Files() {
  // Parsed once for the whole test binary. A missing or malformed file makes json::parse throw, so
  // every test that reads the tables fails rather than seeing an empty table.
  static const std::map<std::string, json> files = [] {
    std::map<std::string, json> out;
    const char* root = std::getenv("TL_SOURCE_DIR");
    for (const auto& lang : kLangs) {
      // With TL_SOURCE_DIR unset the path is relative to the working directory, so the tests must
      // then be run from the source root.
      std::ifstream in(std::string(root ? root : ".") + "/resources/i18n/" + lang + ".json");
      out[lang] = json::parse(in);
    }
    return out;
  }();
  return files;
}

// at() throws when the language or id is absent, so a lookup of a missing id fails the test
// instead of yielding a default text.
std::string FileText(const std::string& lang, const std::string& id) {
  return Files().at(lang).at(id).get<std::string>();
}

std::multiset<std::string> Placeholders(const std::string& text) {
  // Allows spaces inside the braces, as FillTemplate trims them. The result is a multiset, so a
  // name used twice must appear twice in every language: "{{.A}} {{ .A }}" gives {A, A}.
  static const std::regex re(R"(\{\{\s*\.(\w+)\s*\}\})");
  std::multiset<std::string> names;
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) {
    names.insert((*it)[1]);
  }
  return names;
}

std::vector<std::string> Verbs(const std::string& text) {
  // Mirrors Sprintf's syntax of flags, width, optional precision and verb letter; "%%" counts as a
  // verb too. A vector keeps the order, because FString fills verbs by position: "%-08.3d" is one
  // verb.
  static const std::regex re(R"(%[-+# 0]*[0-9]*(\.[0-9]*)?[a-zA-Z%])");
  std::vector<std::string> verbs;
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) {
    verbs.push_back(it->str());
  }
  return verbs;
}

std::vector<Code> AllCodes() {
// Expands each TL_CODES entry to its named constant, in list order.
#define TL_CODES_ENTRY_(name, number) name,
  return {TL_CODES(TL_CODES_ENTRY_)};
#undef TL_CODES_ENTRY_
}

class CodesTest : public ::testing::Test {
 protected:
  // SetLanguage is process-wide, so resetting it on both sides keeps one test's language from
  // leaking into the next.
  void SetUp() override { SetLanguage("zh"); }
  void TearDown() override { SetLanguage("zh"); }
};

TEST(TablesTest, SameIdsPlaceholdersAndVerbsInEveryLanguage) {
  const json& zh = Files().at("zh");
  // The id count is fixed: adding or removing a text in the tables means updating this number.
  ASSERT_EQ(zh.size(), 279u);
  for (const auto& lang : kLangs) {
    const json& table = Files().at(lang);
    ASSERT_EQ(table.size(), 279u) << lang;
    for (const auto& [id, text] : table.items()) {
      ASSERT_TRUE(text.is_string()) << lang << " " << id;
      ASSERT_TRUE(zh.contains(id)) << lang << " has extra id " << id;
      const std::string t = text.get<std::string>();
      // Ids made only of digits are code texts; every other id is a message whose id is its
      // Chinese text.
      const bool is_code = std::regex_match(id, std::regex("[0-9]+"));
      if (is_code) {
        EXPECT_TRUE(Placeholders(t).empty()) << lang << " " << id;
        // Verbs must match the Chinese text in kind and order, because one argument list fills
        // every language.
        EXPECT_EQ(Verbs(t), Verbs(FileText("zh", id))) << lang << " " << id << ": " << t;
      } else {
        // A message's id is its Chinese source text; every language keeps
        // its placeholders.
        EXPECT_EQ(Placeholders(t), Placeholders(id)) << lang << " " << id << ": " << t;
        EXPECT_TRUE(Verbs(t).empty()) << lang << " " << id << ": " << t;
      }
      // Only id "0" may be empty, which matches Code 0 rendering as the empty text.
      EXPECT_EQ(t.empty(), id == "0") << lang << " " << id;
      if (lang == "ja" || lang == "ko") {
        // Written in the language, not left in English.
        EXPECT_TRUE(id == "0" || std::any_of(t.begin(), t.end(), [](char c) { return c & 0x80; }))
            << lang << " " << id << ": " << t;
      }
    }
  }
}

TEST(TablesTest, EveryCodeHasItsTextsAndZeroIsEmpty) {
  const std::vector<Code> codes = AllCodes();
  EXPECT_EQ(codes.size(), 153u);
  std::set<int64_t> numbers;
  std::set<int64_t> with_verbs;
  for (Code code : codes) {
    numbers.insert(code.value());
    for (const auto& lang : kLangs) {
      ASSERT_TRUE(Files().at(lang).contains(std::to_string(code.value())))
          << lang << " lacks " << code.value();
    }
    if (!Verbs(FileText("zh", std::to_string(code.value()))).empty()) with_verbs.insert(code.value());
  }
  // Distinct numbers must equal the 153 names; a duplicate number shrinks the set.
  EXPECT_EQ(numbers.size(), 153u) << "a number is named twice";
  // The exact codes whose Chinese text holds verbs; giving another code a verb changes this set.
  EXPECT_EQ(with_verbs, (std::set<int64_t>{1213, 1215, 1229, 1230, 1231, 1233, 1234}));
  for (const auto& lang : kLangs) EXPECT_EQ(FileText(lang, "0"), "") << lang;
}

TEST(TablesTest, EmbeddedTablesAreTheFiles) {
  // Every text of every language renders from the program as stored.
  for (const auto& lang : kLangs) {
    // Renders through the compiled-in tables and compares with the files, so the embedded copies
    // must equal the repository files.
    SetLanguage(lang);
    for (Code code : AllCodes()) {
      EXPECT_EQ(code.String(), FileText(lang, std::to_string(code.value()))) << lang;
    }
  }
  // TablesTest has no fixture, so the language is restored here by hand.
  SetLanguage("zh");
}

TEST(TablesTest, ParseTableRefusesBrokenTables) {
  // An object of string values parses whatever its keys; empty input, unclosed braces, arrays,
  // non-string values and a bare string are refused.
  EXPECT_TRUE(detail::ParseTable(R"({"1":"a","x":"b"})"));
  for (const char* bad : {"", "{", "[]", R"({"1":1})", R"({"1":{"a":"b"}})", "\"text\""}) {
    EXPECT_FALSE(detail::ParseTable(bad)) << bad;
  }
}

TEST_F(CodesTest, RendersInTheCurrentLanguage) {
  struct Case {
    std::string lang;
    std::function<std::string()> render;
    std::string want;
  };
  const std::string browser =
      "请按照以下步骤，在浏览器内安装：\r\n 第一步：右击右上角的按钮。\r\n 第二步：选择在浏览器打开。";
  // GetCertFailed shows a text with two verbs given one value, so the second verb is marked
  // MISSING. Code 9999 has no text and falls back to its decimal form.
  const std::vector<Case> cases = {
      {"en", [] { return PasswordErr.String(); }, "Password error, please enter it again"},
      {"zh", [] { return PasswordErr.String(); }, "密码错误,请再次输入"},
      {"zh", [] { return CallBackErr.FString("timeout"); }, "回调请求发送失败：timeout"},
      {"ja", [] { return ModifySuccess.String(); }, "修正成功"},
      {"ko", [] { return CallBackErr.FString("timeout"); }, "콜백 청구 발송 실패：timeout"},
      {"en", [] { return CsrKeyMiss.String(); }, "Failed to obtain the private key of CSR "},
      {"zh", [] { return GetCertFailed.FString("x"); }, "获取证书失败:x(status)%!v(MISSING)"},
      {"en", [] { return Code{9999}.String(); }, "9999"},
      {"en", [] { return Message("证书({{.CommonName}})移入回收站").TrW({{"CommonName", "abc"}}); },
       "Certificate (abc) moved to the trash"},
      {"zh", [] { return Message("证书({{.CommonName}})移入回收站").TrW({{"CommonName", "abc"}}); },
       "证书(abc)移入回收站"},
      {"zh", [] { return Message("导入私钥已经存在！").Tr(); }, "云平台导入的证书已存在！"},
      {"en", [] { return Message("{{.Msg}} {{.Count}}张证书已存在").TrW({{"Msg", "a.pem"}, {"Count", 2}}); },
       "a.pem 2 certificate already exists"},
      {"zh", [&] { return Message(browser).Tr(); },
       "请按照以下步骤，在浏览器内安装：\r\n 第一步： 点击右上角的按钮。\r\n 第二步：选择在浏览器打开。"},
      {"ja", [] { return Message("成功导入{{.Count}}张证书").TrW({{"Count", 3}}); },
       "3枚の証明書のインポートに成功しました"},
      // A placeholder the data lacks.
      {"en", [] { return Message("成功导入{{.Count}}张证书").Tr(); },
       "Successfully imported <no value> certificates"},
      // Values are never read as templates or formats.
      {"en", [] { return Message("成功导入{{.Count}}张证书").TrW({{"Count", "{{.Count}}%s"}}); },
       "Successfully imported {{.Count}}%s certificates"},
      {"zh", [] { return CallBackErr.FString("%d{{.X}}"); }, "回调请求发送失败：%d{{.X}}"},
      // Ids in no table: the id, or the id filled as a template.
      {"ko", [] { return Message("没有这条").Tr(); }, "没有这条"},
      {"en", [] { return Message("共{{.Count}}个").TrW({{"Count", 3}}); }, "共3个"},
      {"en", [] { return Message("坏{{.Count").TrW({{"Count", 3}}); },
       "template: 坏{{.Count:1: unclosed action"},
      {"ja", [] { return Message("共{{.Count}}个").OriW({{"Count", 3}}); }, "共3个"},
  };
  // The language is set right before each render, because rendering reads the current language at
  // call time.
  for (const auto& c : cases) {
    SetLanguage(c.lang);
    EXPECT_EQ(c.render(), c.want) << c.lang;
  }
}

TEST_F(CodesTest, UnknownIdIsItselfInEveryLanguage) {
  for (const auto& lang : kLangs) {
    SetLanguage(lang);
    EXPECT_EQ(Message("不存在的{{.X}}").Tr(), "不存在的{{.X}}") << lang;
    EXPECT_EQ(Translate("nope"), "nope") << lang;
  }
}

TEST_F(CodesTest, TranslateWarnsOnceForAMissingId) {
  // A per-process directory keeps concurrent runs from sharing one log file.
  const auto dir = std::filesystem::path(::testing::TempDir()) /
                   ("codes_translate_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = (dir / "log.txt").string();
  ASSERT_TRUE(base::log::SetOutputFile(path));
  SetLanguage("en");
  EXPECT_EQ(Translate("平台"), "Platform");
  EXPECT_EQ(Translate("no such label"), "no such label");
  base::log::SetOutputStderr();
  std::ifstream in(path);
  std::stringstream log;
  log << in.rdbuf();
  const std::string text = log.str();
  // Exactly one line is expected: the found label logs nothing and the missing one logs its
  // warning.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find("Lang: localize failed"), std::string::npos) << text;
  EXPECT_NE(text.find("no such label"), std::string::npos) << text;
  std::filesystem::remove_all(dir);
}

TEST_F(CodesTest, LanguageMatching) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"zh", "zh"},        {"en", "en"},       {"ja", "ja"},        {"ko", "ko"},
      {"en-US", "en"},     {"en-GB", "en"},    {"zh-TW", "zh"},     {"zh-Hant-HK", "zh"},
      {"ja-JP", "ja"},     {"ko-KR", "ko"},    {"EN", "en"},        {"en_US", "en"},
      {"fr", "en"},        {"de-CH", "en"},    {"sr-Latn", "en"},   {"ru", "zh"},
      {"ar", "zh"},        {"sr", "zh"},       {"", "zh"},          {"und", "zh"},
      {"!!", "zh"},        {"x-private", "zh"}, {"en-", "zh"},      {"not a tag", "zh"},
  };
  for (const auto& [tag, want] : cases) {
    SetLanguage(tag);
    // The tag comes back verbatim even when it selects another language: "fr" stays "fr" while
    // texts are English.
    EXPECT_EQ(CurrentLanguage(), tag);
    // Compares against the file text under "1102", the id this test expects PasswordErr to carry
    // in the selected language.
    EXPECT_EQ(PasswordErr.String(), FileText(want, "1102")) << "tag " << tag;
  }
}

}  // namespace
}  // namespace codes
