/*
 * Tests MobileTokens alone with an explicit clock: token length and uniqueness, validity before
 * and at the ten-minute limit, refusal for any other binding or altered token, removal of an
 * expired entry, and that form encoding keeps bindings of different values apart.
 */
#include "internal/services/mobile.h"

#include <gtest/gtest.h>

namespace services {
namespace {

TEST(MobileTokensTest, BoundToItsValuesAndValidForTenMinutes) {
  MobileTokens tokens;
  const auto t0 = MobileTokens::Clock::now();
  const std::string binding = IOSTokenBinding("1", "false", "2", "false");
  const std::string a = tokens.Issue(binding, t0);
  const std::string b = tokens.Issue(binding, t0);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_TRUE(tokens.Check(a, binding, t0 + std::chrono::minutes(9)));
  EXPECT_FALSE(tokens.Check(a, IOSTokenBinding("1", "true", "2", "false"), t0));
  EXPECT_FALSE(tokens.Check(a, AndroidTokenBinding("1", "false", "2"), t0));
  EXPECT_FALSE(tokens.Check("", binding, t0));
  EXPECT_FALSE(tokens.Check(a.substr(0, 31) + "x", binding, t0));
  // Exactly t0 plus the TTL already fails, since expiry is inclusive; this check also erases the
  // entry, so the next check fails even at t0.
  EXPECT_FALSE(tokens.Check(a, binding, t0 + kMobileTokenTTL)) << "expired";
  EXPECT_FALSE(tokens.Check(a, binding, t0)) << "an expired token is gone";
  // Values that would join to the same text stay apart.
  EXPECT_NE(IOSTokenBinding("1&IsCA=x", "", "2", "false"), IOSTokenBinding("1", "x", "2", "false"));
}

}  // namespace
}  // namespace services
