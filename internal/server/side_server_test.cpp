/*
 * Tests the LAN side server end to end inside the private test network. The cases cover: starting
 * on the first free port from 55321 and stepping past busy ones; listening only on the given
 * address; turning a throwing handler into a 500; keeping or replacing a running server through
 * Ensure; freeing the port on Shutdown; and reading a status with ProbeHTTPStatus. Each test
 * builds its own SideServer from Config(). As the expectations show, Curl answers the body, a
 * space and the HTTP status, with 000 when no connection is made.
 */
#include "internal/server/side_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "internal/tlcore/model.h"
#include "pkg/helper/net.h"
#include "pkg/helper/netns_test_util.h"

namespace server {
namespace {

using helper::testing::Curl;
using helper::testing::kTestLanIP;
using helper::testing::PortHolder;

// Every test of this binary runs in the private test network: the LAN
// address is kTestLanIP and every port is free.
class SideServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The function-local static makes the network entry happen only once, even if this set-up runs
    // again; an empty text means it succeeded.
    static const std::string error = helper::testing::EnterTestNetwork();
    ASSERT_EQ(error, "");
    // GetBoundIP must already report the test LAN address, since every expected address below is
    // built from kTestLanIP.
    auto ip = helper::GetBoundIP();
    ASSERT_TRUE(ip);
    ASSERT_EQ(*ip, kTestLanIP);
  }

  // Two routes: the health route and a handler that always throws, which the server must still
  // answer with an HTTP status.
  static SideServerConfig Config() {
    return SideServerConfig{
        .health_path = "/api/v1/x/health",
        .routes =
            [](Engine& e) {
              e.Root().Handle("GET", "/api/v1/x/health", "health", HandleSideHealth);
              e.Root().Handle("GET", "/api/v1/x/fault", "fault",
                              [](Context&) { throw std::runtime_error("handler fault"); });
            },
    };
  }
};

TEST_F(SideServerTest, StartsOnTheFirstPortAndServesHealthAndRecovery) {
  SideServer server(Config());
  EXPECT_FALSE(server.State().running);
  // With every port free, the first Start takes 55321 on the given address.
  auto addr = server.Start(kTestLanIP);
  ASSERT_TRUE(addr) << addr.error().message();
  EXPECT_EQ(*addr, std::string(kTestLanIP) + ":55321");
  SideServerState st = server.State();
  EXPECT_TRUE(st.running);
  EXPECT_EQ(st.lan_ip, kTestLanIP);
  EXPECT_EQ(st.address, *addr);
  // Start sets changed_at, so it is no longer the zero time.
  EXPECT_FALSE(st.changed_at.IsZero());
  EXPECT_EQ(Curl("http://" + *addr + "/api/v1/x/health"), "\"ok\" 200");
  // The throwing handler yields status 500 with an empty body; a path with no route yields the
  // router's plain 404 text.
  EXPECT_EQ(Curl("http://" + *addr + "/api/v1/x/fault"), " 500");
  EXPECT_EQ(Curl("http://" + *addr + "/api/v1/x/none"), "404 page not found 404");
  // Only the LAN address listens.
  EXPECT_EQ(Curl("http://127.0.0.1:55321/api/v1/x/health"), " 000");
}

TEST_F(SideServerTest, ABusyPortMovesToTheNext) {
  // PortHolder keeps kSideFirstPort bound on the LAN address for the whole test, so the scan must
  // step on to 55322.
  PortHolder busy(kTestLanIP, kSideFirstPort);
  SideServer server(Config());
  auto addr = server.Start(kTestLanIP);
  ASSERT_TRUE(addr) << addr.error().message();
  EXPECT_EQ(*addr, std::string(kTestLanIP) + ":55322");
  EXPECT_EQ(Curl("http://" + *addr + "/api/v1/x/health"), "\"ok\" 200");
  // A second server beside it takes the port after.
  SideServer second(Config());
  auto next = second.Start(kTestLanIP);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, std::string(kTestLanIP) + ":55323");
}

TEST_F(SideServerTest, EnsureKeepsARunningServer) {
  SideServer server(Config());
  // Counts address lookups, so the test can prove that the second Ensure skipped the lookup.
  std::atomic<int> asked = 0;
  auto lan = [&]() -> base::Result<std::string> {
    ++asked;
    return std::string(kTestLanIP);
  };
  // With follow_lan_ip false, a running server is reported as reused and keeps its first address.
  auto first = server.Ensure(lan, false);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(first->reused);
  auto second = server.Ensure(lan, false);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->reused);
  EXPECT_EQ(second->address, first->address);
  EXPECT_EQ(asked, 1) << "a running server is kept without asking for the address";
}

TEST_F(SideServerTest, FollowingTheLanAddressReplacesTheServer) {
  SideServer server(Config());
  // Starting on the loopback address lets the test change the looked-up address afterwards and
  // watch Ensure react.
  std::string ip = "127.0.0.1";
  auto lan = [&]() -> base::Result<std::string> { return ip; };
  auto first = server.Ensure(lan, true);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->address, "127.0.0.1:55321");
  // The same address while following: the running server is reused.
  auto same = server.Ensure(lan, true);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->reused);
  // A new LAN address with follow true replaces the server; the replacement starts its scan at
  // 55321 again and binds the new address.
  ip = kTestLanIP;
  auto moved = server.Ensure(lan, true);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_FALSE(moved->reused);
  EXPECT_EQ(moved->address, std::string(kTestLanIP) + ":55321");
  EXPECT_EQ(server.State().lan_ip, kTestLanIP);
  // A failing address lookup is returned.
  auto failing = server.Ensure([]() -> base::Result<std::string> { return base::Fail("no route"); }, true);
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message(), "no route");
}

TEST_F(SideServerTest, ShutdownFreesThePortAndAFailedBindIsReported) {
  SideServer server(Config());
  ASSERT_TRUE(server.Start(kTestLanIP));
  // Shutdown(true) waits for open requests; afterwards nothing answers on the port (000), and a
  // new Start takes 55321 again.
  server.Shutdown(true);
  EXPECT_FALSE(server.State().running);
  EXPECT_EQ(Curl("http://" + std::string(kTestLanIP) + ":55321/api/v1/x/health"), " 000");
  ASSERT_TRUE(server.Start(kTestLanIP));
  EXPECT_EQ(server.State().address, std::string(kTestLanIP) + ":55321");

  // An address this machine does not have: no port scan, not running.
  SideServer other(Config());
  auto bad = other.Start("10.200.9.9");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), tlcore::ErrCreateAgentSever));
  EXPECT_FALSE(other.State().running);
}

TEST_F(SideServerTest, ProbeReadsTheStatus) {
  SideServer server(Config());
  auto addr = server.Start(kTestLanIP);
  ASSERT_TRUE(addr);
  // ProbeHTTPStatus returns the status of any completed request as a value, 404 included;
  // kWaitCeiling bounds the wait.
  auto ok = ProbeHTTPStatus(*addr, "/api/v1/x/health", helper::testing::kWaitCeiling);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 200);
  auto missing = ProbeHTTPStatus(*addr, "/nothing", helper::testing::kWaitCeiling);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, 404);
  // Port 1 has no listener, so the probe fails instead of answering a status.
  EXPECT_FALSE(ProbeHTTPStatus(std::string(kTestLanIP) + ":1", "/", helper::testing::kWaitCeiling));
}

}  // namespace
}  // namespace server
