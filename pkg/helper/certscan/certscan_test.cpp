// The scanner against openssl s_server peers and silent listeners on
// 127.0.0.0/24; no other address is ever probed.
#include "pkg/helper/certscan/certscan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "pkg/helper/certscan/tls_peer_test.h"
#include "pkg/helper/domain.h"

namespace certscan {
namespace {

using namespace std::chrono_literals;
using testing::SilentListener;
using testing::TlsPeers;

// Waits for the job's end and returns the unread results met on the way.
std::vector<ScanResult> WaitDone(Scanner& s) {
  std::vector<ScanResult> out;
  EXPECT_TRUE(helper::testing::WaitUntil([&] {
    for (auto& r : s.GetUnReadResults()) out.push_back(std::move(r));
    return s.IsDone();
  }));
  for (auto& r : s.GetUnReadResults()) out.push_back(std::move(r));
  return out;
}

class ScannerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    helper::InitPatterns();
    peers_ = new TlsPeers();
    ASSERT_TRUE(peers_->Start());
  }
  static void TearDownTestSuite() {
    delete peers_;
    peers_ = nullptr;
  }
  static TlsPeers* peers_;
};
TlsPeers* ScannerTest::peers_ = nullptr;

TEST(NewScannerTest, ParametersAndAddresses) {
  helper::InitPatterns();
  struct Case {
    int mode;
    std::string domain, ip;
    int port;
    const base::Error* err;  // null: accepted
    std::vector<std::string> first;  // first addresses when accepted
    std::size_t count;
    int want_port;
  };
  const std::vector<Case> cases = {
      {1, "", "127.0.0.9", 8443, nullptr, {"127.0.0.9"}, 1, 8443},
      {1, "name.example", "127.0.0.9", 0, nullptr, {"127.0.0.9"}, 1, 443},
      {1, "", "127.00.0.09", 65535, nullptr, {"127.0.0.9"}, 1, 65535},
      {1, "", "", 443, &ErrEmptyDomainIP, {}, 0, 0},
      {1, "", "::1", 443, &ErrUnavailableIP, {}, 0, 0},
      {1, "", "127.0.0.256", 443, &ErrUnavailableIP, {}, 0, 0},
      {2, "", "127.0.0.77", 443, nullptr, {"127.0.0.0", "127.0.0.1", "127.0.0.2"}, 256, 443},
      {2, "x.example", "::ffff:127.0.0.5", 1, nullptr, {"127.0.0.0"}, 256, 1},
      {2, "", "::1", 443, &ErrUnavailableIP, {}, 0, 0},
      {2, "", "", 443, &ErrUnavailableIP, {}, 0, 0},
      {3, "", "127.0.0.1", 443, &ErrUnsupportScanMode, {}, 0, 0},
      {0, "", "127.0.0.1", 443, &ErrUnsupportScanMode, {}, 0, 0},
      // The port is checked after the address.
      {1, "", "127.0.0.1", 65536, &ErrUnavailablePort, {}, 0, 0},
      {2, "", "127.0.0.1", -1, &ErrUnavailablePort, {}, 0, 0},
      {1, "", "bad", 65536, &ErrUnavailableIP, {}, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip + " mode " + std::to_string(c.mode) + " port " + std::to_string(c.port));
    auto s = NewScanner(c.mode, c.domain, c.ip, c.port);
    if (c.err != nullptr) {
      ASSERT_FALSE(s);
      EXPECT_TRUE(base::Is(s.error(), *c.err)) << s.error().message();
      continue;
    }
    ASSERT_TRUE(s) << s.error().message();
    const auto& ips = (*s)->ips();
    ASSERT_EQ(ips.size(), c.count);
    for (std::size_t i = 0; i < c.first.size(); ++i) EXPECT_EQ(ips[i], c.first[i]);
    if (c.count == 256) {
      EXPECT_EQ(ips.back(), "127.0.0.255");
    }
    EXPECT_EQ((*s)->port(), c.want_port);
    EXPECT_EQ((*s)->domain(), c.domain);
    EXPECT_EQ((*s)->totalTaskCount(), 2 * static_cast<int64_t>(c.count));
    // Before the start: nothing elapsed, 6 s per probe left.
    EXPECT_EQ((*s)->GetLastTaskTime(), (std::pair<int64_t, int64_t>{0, 12 * static_cast<int64_t>(c.count)}));
    EXPECT_FALSE((*s)->IsDone());
  }
  // A name is resolved: every address of it is probed (a numeric name needs
  // no resolver traffic).
  auto named = NewScanner(1, "127.0.0.10", "", 443);
  ASSERT_TRUE(named);
  EXPECT_EQ((*named)->ips(), std::vector<std::string>{"127.0.0.10"});
  EXPECT_EQ(NewScanner(1, "", "bad", 443).error().message(), "Unavailable ip address");
}

TEST_F(ScannerTest, HostScanShowsBothCertificatesOfADualServer) {
  auto s = NewScanner(1, "", "127.0.0.9", peers_->port());
  ASSERT_TRUE(s) << s.error().message();
  (*s)->Start(base::Context());
  auto found = WaitDone(**s);
  std::map<std::string, ScanResult> by_hash;
  for (auto& r : found) by_hash[r.HCert.LeafCertHash] = r;
  ASSERT_EQ(found.size(), 2u);
  ASSERT_EQ(by_hash.count(peers_->rsa9().sha1), 1u);
  ASSERT_EQ(by_hash.count(peers_->ec9().sha1), 1u);
  const ScanResult& r = by_hash[peers_->rsa9().sha1];
  EXPECT_EQ(r.IP, "127.0.0.9");
  EXPECT_EQ(r.Port, peers_->port());
  EXPECT_EQ(r.HCert.Certs.size(), 1u);
  EXPECT_EQ((*s)->GetResults().size(), 2u);
  EXPECT_TRUE((*s)->GetResult(peers_->ec9().sha1));
  EXPECT_FALSE((*s)->GetResult("00"));
  EXPECT_TRUE((*s)->GetUnReadResults().empty());
  EXPECT_EQ((*s)->GetLastTaskTime().second, 0);
  // A second start does nothing more.
  (*s)->Start(base::Context());
  EXPECT_TRUE((*s)->IsDone());
}

TEST_F(ScannerTest, HandshakeSendsTheChainAsSent) {
  auto chain = ScanCert(base::Context(), "scan-leaf.example", "127.0.0.10", peers_->port(), DefaultRSACipherSuites);
  ASSERT_TRUE(chain) << chain.error().message();
  ASSERT_TRUE(chain->has_value());
  EXPECT_EQ((*chain)->LeafCertHash, peers_->leaf10().sha1);
  EXPECT_EQ((*chain)->Certs.size(), 2u);
  // The RSA-only server speaks TLS 1.3, whose suites are always offered:
  // the ECDSA probe gets the same RSA leaf.
  auto tls13 = ScanCert(base::Context(), "", "127.0.0.10", peers_->port(), DefaultECDSACipherSuites);
  ASSERT_TRUE(tls13) << tls13.error().message();
  ASSERT_TRUE(tls13->has_value());
  EXPECT_EQ((*tls13)->LeafCertHash, peers_->leaf10().sha1);
  // The TLS 1.2-only dual server answers each suite family with its own
  // certificate.
  auto ec = ScanCert(base::Context(), "", "127.0.0.9", peers_->port(), DefaultECDSACipherSuites);
  ASSERT_TRUE(ec && ec->has_value());
  EXPECT_EQ((*ec)->LeafCertHash, peers_->ec9().sha1);
  // Nobody listens on .11.
  EXPECT_FALSE(ScanCert(base::Context(), "", "127.0.0.11", peers_->port(), DefaultRSACipherSuites));
}

TEST_F(ScannerTest, NetworkScanFindsEachCertificateOnce) {
  auto s = NewScanner(2, "", "127.0.0.200", peers_->port());
  ASSERT_TRUE(s);
  (*s)->Start(base::Context());
  auto found = WaitDone(**s);
  std::multiset<std::string> hashes;
  for (const auto& r : found) hashes.insert(r.HCert.LeafCertHash);
  EXPECT_EQ(hashes, (std::multiset<std::string>{peers_->rsa9().sha1, peers_->ec9().sha1, peers_->leaf10().sha1}));
  EXPECT_LE((*s)->PeakProbes(), kMaxProbes);
}

// 512 probes that all hang until their time-out never run more than 128 at
// once; a short probe time-out keeps the test quick.
TEST(ScannerBoundsTest, AtMost128ProbesAtOnce) {
  helper::InitPatterns();
  const int port = testing::FreeNetworkPort();
  ASSERT_NE(port, 0);
  std::vector<std::unique_ptr<SilentListener>> silent;
  for (int last = 0; last < 256; ++last) {
    silent.push_back(std::make_unique<SilentListener>(last, port));
    ASSERT_TRUE(silent.back()->ok()) << last;
  }
  auto s = NewScanner(2, "", "127.0.0.1", port);
  ASSERT_TRUE(s);
  // Probes that would outlast the test: none ends while the bound is looked
  // at, so 128 must be running at once and the rest waiting for a place.
  // (That all 512 probes end in turn is shown by the network scan tests.)
  (*s)->SetProbeTimeout(std::chrono::hours(1));
  (*s)->Start(base::Context());
  const int64_t none_ended = 6 * 512;
  EXPECT_TRUE(helper::testing::WaitUntil([&] { return (*s)->PeakProbes() == kMaxProbes; }))
      << (*s)->PeakProbes();
  // The waiting probes get no place while the running ones hang.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ((*s)->PeakProbes(), kMaxProbes);
  EXPECT_EQ((*s)->GetLastTaskTime().second, none_ended);
  EXPECT_FALSE((*s)->IsDone());
  (*s)->Cancel();
  EXPECT_TRUE(helper::testing::WaitUntil([&] { return (*s)->IsDone(); }));
  EXPECT_TRUE((*s)->GetResults().empty());
  EXPECT_EQ((*s)->PeakProbes(), kMaxProbes);
}

TEST(ScannerBoundsTest, CancelEndsHangingHandshakesAtOnce) {
  helper::InitPatterns();
  const int port = testing::FreeNetworkPort();
  ASSERT_NE(port, 0);
  SilentListener a(5, port), b(6, port);
  ASSERT_TRUE(a.ok() && b.ok());
  auto s = NewScanner(2, "", "127.0.0.1", port);
  ASSERT_TRUE(s);
  // Probes that would outlast the test: only the cancellation ends them.
  (*s)->SetProbeTimeout(std::chrono::hours(1));
  (*s)->Start(base::Context());
  // The refused addresses end at once; the four probes of the silent ones
  // stay in their handshakes.
  const int64_t four_left = 4 * kProbeTimeout.count();
  ASSERT_TRUE(helper::testing::WaitUntil([&] { return (*s)->GetLastTaskTime().second == four_left; }))
      << (*s)->GetLastTaskTime().second;
  EXPECT_FALSE((*s)->IsDone());
  std::thread other([&] { (*s)->Cancel(); });
  (*s)->Cancel();
  other.join();
  EXPECT_TRUE(helper::testing::WaitUntil([&] { return (*s)->IsDone(); }));
  (*s)->Cancel();
  EXPECT_TRUE((*s)->GetResults().empty());
}

// Dropping a running job cancels it and waits for its threads.
TEST(ScannerBoundsTest, DroppingARunningJobEndsIt) {
  helper::InitPatterns();
  const int port = testing::FreeNetworkPort();
  ASSERT_NE(port, 0);
  SilentListener a(7, port);
  ASSERT_TRUE(a.ok());
  auto s = NewScanner(1, "", "127.0.0.7", port);
  ASSERT_TRUE(s);
  // Probes that would outlast the test: only the cancellation ends them.
  (*s)->SetProbeTimeout(std::chrono::hours(1));
  (*s)->Start(base::Context());
  const auto t0 = std::chrono::steady_clock::now();
  s->reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, helper::testing::kWaitCeiling);
}

}  // namespace
}  // namespace certscan
