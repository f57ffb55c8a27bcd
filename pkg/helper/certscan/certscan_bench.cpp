// Benchmark of a /24 scan of 127.0.0.0/24 with two live TLS hosts (the
// test peers: 127.0.0.9 with an RSA and an ECDSA certificate, 127.0.0.10
// with an RSA one). Prints the wall time, the certificates found, the most
// threads of this process seen at once and the most probes at once.
//
//   cmake --build build --target certscan_bench && build/bin/certscan_bench
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "pkg/helper/certscan/certscan.h"
#include "pkg/helper/certscan/tls_peer_test.h"
#include "pkg/helper/domain.h"

namespace {

int Threads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return 0;
}

}  // namespace

int main() {
  helper::InitPatterns();
  certscan::testing::TlsPeers peers;
  if (!peers.Start()) return 1;
  const int before = Threads();
  std::atomic<bool> stop{false};
  std::atomic<int> peak{0};
  std::thread sampler([&] {
    while (!stop) {
      peak = std::max(peak.load(), Threads());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  auto job = certscan::NewScanner(2, "", "127.0.0.1", peers.port());
  if (!job) return 1;
  const auto t0 = std::chrono::steady_clock::now();
  (*job)->Start(base::Context());
  while (!(*job)->IsDone()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  stop = true;
  sampler.join();
  std::printf("probes: %lld, certificates found: %zu\n", static_cast<long long>((*job)->totalTaskCount()),
              (*job)->GetResults().size());
  std::printf("wall time: %.3f s\n", wall);
  std::printf("threads: %d before, peak %d (sampler included), peak probes at once %zu\n", before, peak.load(),
              (*job)->PeakProbes());
  peers.Stop();
  return 0;
}
