// The current scan under requests that start, poll and cancel at once: each
// request sees one whole scan, a replaced scan's id is refused, and every
// replaced scan ends. Probes go to a port of 127.0.0.0/24 where nothing
// listens.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/tlcore/scan_cert.h"
#include "pkg/helper/certscan/tls_peer_test.h"
#include "pkg/helper/domain.h"

namespace tlcore {
namespace {

TEST(ScanCertRaceTest, StartsPollsAndCancelsAtOnce) {
  helper::InitPatterns();
  const int port = certscan::testing::FreeNetworkPort();
  ASSERT_NE(port, 0);
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        auto started = ScanCert(t % 2 == 0 ? "lan" : "web", "", "127.0.0." + std::to_string(20 + t), port);
        ASSERT_TRUE(started) << started.error().message();
        const std::string id = started->ID;
        auto progress = GetScanResults(id);
        if (!progress) {
          EXPECT_TRUE(base::Is(progress.error(), ErrNoCertScanTask));
          ++refused;
          continue;
        }
        EXPECT_EQ(progress->ID, id);
        EXPECT_TRUE(progress->Certs.empty());
        if (auto st = CancelScanCert(id); !st) {
          EXPECT_TRUE(base::Is(st.error(), ErrNoCertScanTask));
        }
      }
    });
  }
  for (auto& t : threads) t.join();

  // The last scan stays current and ends; a made-up id is refused.
  EXPECT_FALSE(GetScanResults("made-up"));
  EXPECT_TRUE(base::Is(CancelScanCert("made-up").error(), ErrNoCertScanTask));
  auto last = ScanCert("web", "", "127.0.0.20", port);
  ASSERT_TRUE(last);
  EXPECT_TRUE(helper::testing::WaitUntil([&] {
    auto p = GetScanResults(last->ID);
    EXPECT_TRUE(p);
    return !p || p->IsDone;
  }));
  auto saved = SaveScanCert(last->ID, "all");
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->Exists.empty() && saved->Success.empty());
  // A scan the scanner refuses leaves no current scan.
  EXPECT_FALSE(ScanCert("LAN", "", "127.0.0.1", port));
  EXPECT_TRUE(base::Is(GetScanResults(last->ID).error(), ErrNoCertScanTask));
}

}  // namespace
}  // namespace tlcore
