// Clients that connect all at once as soon as the ready line is out, before
// the server's accept loop runs, as the desktop interface does when it opens
// several views at start-up.
#include <gtest/gtest.h>
#include <httplib.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/helper/test_util.h"
#include "tests/server_harness.h"

namespace {

using namespace tltest;
using helper::testing::HaveCommand;
using helper::testing::RunCommand;

constexpr int kRounds = 8;
constexpr int kClients = 32;

// Lines of text that contain needle.
int CountLines(const std::string& text, const std::string& needle) {
  int n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(BurstTest, EveryPostOfABurstRightAfterTheReadyLineIsAnswered) {
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir dir;
    const int port = FreePort();
    Server s({}, Env(dir, port, "production"), dir.path() / "err");
    auto lines = s.ReadUntilReady();
    ASSERT_FALSE(lines.empty());
    ASSERT_EQ(lines.back(), "backendready!!!");

    std::vector<std::string> failures(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        auto cli = ServerClient(port);
        auto res = cli.Post("/api/v1/language", R"({"language":"en"})", "application/json");
        if (!res) {
          failures[i] = "no answer: " + httplib::to_string(res.error());
        } else if (res->status != 200) {
          failures[i] = "status " + std::to_string(res->status);
        }
      });
    }
    for (auto& t : clients) t.join();
    for (int i = 0; i < kClients; ++i) EXPECT_EQ(failures[i], "") << "client " << i;

    // Each request went through the engine: one access log line apiece,
    // written once the answer is on its way.
    int logged = 0;
    helper::testing::WaitUntil([&] {
      logged = CountLines(ReadFile(dir.path() / "data" / "tessellock.server.log"), "\"/api/v1/language\"");
      return logged >= kClients;
    });
    EXPECT_EQ(logged, kClients);
  }
}

// The listening socket queues at least a burst's worth of connections, as
// the kernel reports it (Send-Q of a listening socket is its backlog).
TEST(BurstTest, ListeningSocketQueuesABurst) {
  if (!HaveCommand("ss")) GTEST_SKIP() << "the ss command (iproute2) is not installed";
  TempDir dir;
  const int port = FreePort();
  Server s({}, Env(dir, port, "production"), dir.path() / "err");
  ASSERT_EQ(s.ReadUntilReady().back(), "backendready!!!");
  auto r = RunCommand("ss -Hltn 'sport = :" + std::to_string(port) + "' 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(LISTEN\s+\d+\s+(\d+)\s)"))) << r.out;
  EXPECT_GE(std::stoi(m[1]), kClients) << r.out;
}

}  // namespace
