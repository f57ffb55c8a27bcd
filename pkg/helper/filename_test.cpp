/*
 * Fixes the local zone at UTC+8 and checks GenFileName's slugs, extensions and local-time stamps
 * at fixed instants, plus the shape of the name at the current time.
 */
#include "pkg/helper/filename.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <regex>

namespace helper {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

class GenFileNameTest : public ::testing::Test {
 protected:
  // Local time is UTC+8 (a zone rule that needs no time-zone data).
  void SetUp() override {
    // POSIX TZ offsets count hours west of UTC, so "-8" is eight hours ahead. tzset makes
    // localtime_r pick up the new value.
    setenv("TZ", "XYZ-8", 1);
    tzset();
  }
};

TEST_F(GenFileNameTest, FixedClock) {
  // 2024-03-05 01:02:03 UTC, 09:02:03 local.
  const auto t = sys_days{std::chrono::year{2024} / 3 / 5} + 1h + 2min + 3s;
  struct Case {
    const char* name;
    const char* ext;
    const char* want;
  };
  const Case cases[] = {
      {"My Cert", "zip", "my-cert-0305090203.zip"},
      {"My Cert", ".zip", "my-cert-0305090203.zip"},
      {"My Cert", "", "my-cert-0305090203"},
      {"*", "zip", "0305090203.zip"},
      {"", "zip", "0305090203.zip"},
      {"_.example.com", "zip", "example-com-0305090203.zip"},
      {"--A__b  C--", "pem", "a-b-c-0305090203.pem"},
      {"Café Über", "zip", "cafe-uber-0305090203.zip"},
      {"中文证书", "zip", "zhong-wen-zheng-shu-0305090203.zip"},
      {"www.example.com-all", ".zip", "www-example-com-all-0305090203.zip"},
  };
  // Each case reads the same clock, so only the slug and the extension differ.
  for (const Case& c : cases) EXPECT_EQ(GenFileName(c.name, c.ext, t), c.want) << c.name << " / " << c.ext;
}

TEST_F(GenFileNameTest, StampIsLocalTime) {
  // 2024-12-31 20:00:00 UTC is already 1 January, 04:00:00, local time.
  const auto t = sys_days{std::chrono::year{2024} / 12 / 31} + 20h;
  EXPECT_EQ(GenFileName("a", "zip", t), "a-0101040000.zip");
  // At the real clock only the ten-digit form can be checked.
  EXPECT_TRUE(std::regex_match(GenFileName("a", "zip"), std::regex("a-[0-9]{10}\\.zip")));
}

}  // namespace
}  // namespace helper
