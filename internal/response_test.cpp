/*
 * Renders ServiceResponse values under a chosen language and compares the exact bytes. The cases
 * cover how each code range fills data and error, key order, formatted arguments and replacement
 * of invalid UTF-8.
 */
#include "internal/response.h"

#include <gtest/gtest.h>

namespace internal {
namespace {

using ojson = nlohmann::ordered_json;

class ResponseTest : public ::testing::Test {
 protected:
  // Render reads the current language, which SetLanguage changes for everything after it.
  // Restoring "zh" keeps an English case from leaking into later tests.
  void TearDown() override { codes::SetLanguage("zh"); }
};

TEST_F(ResponseTest, RendersExactBytes) {
  struct Case {
    std::string lang;
    ServiceResponse resp;
    std::string want;
  };
  // Code 201 discards the given data for its own text. A handler's error survives a failing code,
  // and its args go unused. ordered_json keeps "z" before "a". Byte 0xff becomes the three UTF-8
  // bytes of U+FFFD.
  const std::vector<Case> cases = {
      {"zh", {}, R"({"code":0,"data":null,"error":""})"},
      {"zh", {codes::ModifySuccess, ojson{{"id", 1}}, "", {}},
       R"({"code":201,"data":"修改成功","error":""})"},
      {"en", {codes::PasswordErr, nullptr, "", {}},
       R"({"code":1102,"data":null,"error":"Password error, please enter it again"})"},
      {"en", {codes::PasswordErr, ojson{{"keep", true}}, "", {}},
       R"({"code":1102,"data":{"keep":true},"error":"Password error, please enter it again"})"},
      {"en", {codes::PasswordErr, nullptr, "set by handler", {"unused"}},
       R"({"code":1102,"data":null,"error":"set by handler"})"},
      {"zh", {codes::OK, ojson::array({1, "二"}), "", {}}, R"({"code":0,"data":[1,"二"],"error":""})"},
      {"zh", {codes::OK, ojson{{"z", 1}, {"a", 2}}, "", {}},
       R"({"code":0,"data":{"z":1,"a":2},"error":""})"},
      {"zh", {codes::CallBackErr, nullptr, "", {"timeout"}},
       R"({"code":1213,"data":null,"error":"回调请求发送失败：timeout"})"},
      {"zh", {codes::CallBackContentErr, nullptr, "", {502}},
       R"j({"code":1215,"data":null,"error":"回调返回内容读取错误(status:502)"})j"},
      // Text that is not UTF-8 does not break the answer.
      {"zh", {codes::ParamErr, nullptr, "bad \xff byte", {}},
       "{\"code\":1000,\"data\":null,\"error\":\"bad \xEF\xBF\xBD byte\"}"},
      {"zh", {codes::OK, nullptr, "<a>&\"\n", {}},
       R"({"code":0,"data":null,"error":"<a>&\"\n"})"},
  };
  // Each case is taken by value because Render is non-const and writes data or error, while cases
  // is const.
  for (auto c : cases) {
    codes::SetLanguage(c.lang);
    EXPECT_EQ(c.resp.Render(), c.want);
  }
}

TEST(Utf8BomTest, Bytes) { EXPECT_EQ(UTF8_BOM, std::string("\xEF\xBB\xBF")); }

}  // namespace
}  // namespace internal
