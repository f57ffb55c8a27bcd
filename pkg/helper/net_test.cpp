#include "pkg/helper/net.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include "pkg/helper/test_util.h"

namespace helper {
namespace {

// The "src" address of `ip route get addr`, or nothing when there is no route.
std::optional<std::string> RouteSource(std::string_view addr) {
  auto r = testing::RunCommand("ip route get " + std::string(addr) + " 2>/dev/null");
  if (r.status != 0) return std::nullopt;
  std::istringstream ss(r.out);
  for (std::string word; ss >> word;) {
    if (word == "src" && ss >> word) return word;
  }
  return std::nullopt;
}

TEST(GetBoundIPTest, AgreesWithIpRouteGet) {
  if (!testing::HaveCommand("ip")) GTEST_SKIP() << "the ip command (iproute2) is not installed";
  std::optional<std::string> want;
  for (std::string_view addr : kBoundIPProbes) {
    if ((want = RouteSource(addr))) break;
  }
  auto got = GetBoundIP();
  if (!want) {
    // No route out of this machine: both must fail.
    EXPECT_FALSE(got.has_value()) << *got;
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, *want);
}

TEST(GetBoundIPTest, ProbesInOrderAndReportsTheLastError) {
  const std::string_view loopback[] = {"127.0.0.1"};
  EXPECT_EQ(GetBoundIP(loopback).value_or("error"), "127.0.0.1");

  const std::string_view first_bad[] = {"not an address", "127.0.0.2"};
  EXPECT_EQ(GetBoundIP(first_bad).value_or("error"), "127.0.0.1");

  const std::string_view all_bad[] = {"127.0.0.1", "no", "still no"};
  // The first one routes, so the rest are never tried.
  EXPECT_TRUE(GetBoundIP(all_bad).has_value());
  const std::string_view none[] = {"no", "still no"};
  auto r = GetBoundIP(none);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "dial udp still no:80: invalid address");
}

}  // namespace
}  // namespace helper
