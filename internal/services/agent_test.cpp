/*
 * Checks the process-wide agent server. StartAgentServer binds the test LAN address on 55321 once
 * and hands the same address back, and the health route answers. Form errors of the install route
 * come back as envelope codes with HTTP 200. A separate test checks the install script text byte
 * for byte.
 */
#include "internal/services/agent.h"

#include <gtest/gtest.h>

#include <string>

#include "codes/codes.h"
#include "internal/services/cert_install.h"
#include "pkg/helper/netns_test_util.h"

namespace services {
namespace {

using helper::testing::Curl;
using helper::testing::kTestLanIP;

class AgentServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Entered once per process; codes::Init runs before any envelope code is checked.
    static const std::string error = helper::testing::EnterTestNetwork();
    ASSERT_EQ(error, "");
    codes::Init();
  }
  static void TearDownTestSuite() {
    // Shuts the shared server down after the suite so no request task outlives the tests; its
    // state must then show it stopped.
    ShutdownAgentServer();
    EXPECT_FALSE(AgentServerState().running);
  }
};

TEST_F(AgentServerTest, StartsOnceOnTheLanAddressAndAnswersItsRoutes) {
  auto addr = StartAgentServer();
  ASSERT_TRUE(addr) << addr.error().message();
  EXPECT_EQ(*addr, std::string(kTestLanIP) + ":55321");
  auto again = StartAgentServer();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *addr);
  EXPECT_TRUE(AgentServerState().running);

  const std::string url = "http://" + *addr;
  EXPECT_EQ(Curl(url + kAgentHealthPath), "\"ok\" 200");
  // Form checks come before any keystore use; no keystore is open here, so
  // a well-formed request finds no token.
  struct Case {
    // Curl arguments placed before the URL: -d sends a urlencoded body, -F a multipart one, and
    // both reach the same checks.
    std::string form;
    int code;
  } cases[] = {
      {"-d token=t", 1111},
      {"-d token=t -d id=x", 1111},
      {"-d token=t -d id=1.5", 1111},
      {"-d token=t -d id=0", 1000},
      {"-d token= -d id=3", 1000},
      {"-F token=t -F id=0", 1000},
      {"-d token=00000000-0000-4000-8000-000000000000 -d id=3", 1154},
  };
  // Each answer must contain the expected code as an object's first field and end in status 200,
  // so parameter errors never change the HTTP status.
  for (const auto& c : cases) {
    std::string out = Curl(c.form + " " + url + kAgentInstallPath);
    EXPECT_NE(out.find("{\"code\":" + std::to_string(c.code) + ","), std::string::npos) << c.form << ": " << out;
    EXPECT_TRUE(out.ends_with(" 200")) << out;
  }
  // Without data arguments curl sends a GET, and only POST has a route.
  EXPECT_EQ(Curl(url + kAgentInstallPath), "404 page not found 404") << "GET is not a route";
}

TEST(InstallScriptTest, LinesJoinedByCRLFWithoutFinalBreak) {
  const std::string want =
      "@echo off\r\nchcp 65001\r\n\r\n"
      "ostrilan.exe -server=10.0.0.2:55321 -token=0a1b2c3d-0000-4000-8000-000000000000 -id=42\r\n\r\n"
      "if \"%errorlevel%\" == \"1\" (\r\n\techo \xE8\xAF\x81\xE4\xB9\xA6\xE5\xAE\x89\xE8\xA3\x85\xE5\xA4\xB1\xE8\xB4\xA5\r\n)\r\n"
      "if \"%errorlevel%\" == \"0\" (\r\n\techo \xE8\xAF\x81\xE4\xB9\xA6\xE5\xAE\x89\xE8\xA3\x85\xE6\x88\x90\xE5\x8A\x9F\r\n)\r\n"
      "pause\r\nexit";
  // Lines are joined by CRLF, and the text ends in "exit" with no final break; the echo lines hold
  // fixed UTF-8 bytes.
  EXPECT_EQ(InstallScript("10.0.0.2:55321", "0a1b2c3d-0000-4000-8000-000000000000", 42), want);
}

}  // namespace
}  // namespace services
