/*
 * Checks PickRecordSet against hand-built listings and the two error-body readers against small
 * JSON bodies; no request is sent.
 */
#include "pkg/helper/sdk/hweiyun/hweiyun.h"

#include <gtest/gtest.h>

namespace hweiyun {
namespace {

// Builds a listed set holding one quoted value; only id, name and type vary between cases.
RecordInfo Set(std::string id, std::string name, std::string type = "TXT") {
  return RecordInfo{std::move(id), std::move(name), std::move(type), {"\"v\""}};
}

TEST(PickRecordSetTest, MatchesExactNameWithTrailingDotAndType) {
  const std::string name = "_acme-challenge.example.com";
  struct Case {
    int64_t total;
    std::vector<RecordInfo> sets;
    std::string id;  // empty: none picked
  };
  // Each case pairs a reported total and listing with the id expected; a match needs the trailing
  // dot and the type, so a same-named CNAME or a dotless name is skipped.
  const std::vector<Case> cases = {
      {0, {}, ""},
      // A single listed set with another name is not ours.
      {1, {Set("1", "x._acme-challenge.example.com.")}, ""},
      {1, {Set("1", "_acme-challenge.example.com.")}, "1"},
      {2, {Set("1", "a._acme-challenge.example.com."), Set("2", "_acme-challenge.example.com.")}, "2"},
      {2, {Set("1", "_acme-challenge.example.com.", "CNAME"), Set("2", "_acme-challenge.example.com.")}, "2"},
      {1, {Set("1", "_acme-challenge.example.com")}, ""},
  };
  for (const Case& c : cases) {
    auto picked = PickRecordSet(c.total, c.sets, name, "TXT");
    // Every case above must succeed, even when nothing is picked.
    ASSERT_TRUE(picked);
    EXPECT_EQ(*picked ? (*picked)->id : "", c.id);
  }
  // A count with an empty list is an error, not a crash.
  auto bad = PickRecordSet(1, {}, name, "TXT");
  // A total of 1 with no sets listed must fail.
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("为空"), std::string::npos);
}

TEST(ErrorBodyTest, FillsTheFormat) {
  EXPECT_EQ(Get404ErrResp(R"({"error_code":"APIGW.0301","error_msg":"bad"})", "x（%s）: message: %s").message(),
            "x（APIGW.0301）: message: bad");
  EXPECT_EQ(Get01ErrResp(R"({"code":"DNS.0312","message":"dup"})", "y(%v)：message:%v").message(), "y(DNS.0312)：message:dup");
  // A body that is not JSON still yields a non-empty error text.
  EXPECT_FALSE(Get01ErrResp("not json", "%s%s").message().empty());
}

}  // namespace
}  // namespace hweiyun
