// The TLS certificate scanner: the certificates that TLS servers present on
// one port, either on one host (every address of a domain name, or one IPv4
// address) or on the 256 addresses of the /24 network around an IPv4
// address.
//
// Every address gets two probes: a TLS handshake offering only RSA-signed
// cipher suites and one offering only ECDSA-signed suites, so that a server
// holding both kinds of certificate shows both. A probe ends at its own
// time-out (connection and handshake together), and at most kMaxProbes run
// at once, so a /24 scan ends in bounded time. Found chains are kept by the
// SHA-1 of their leaf; the first probe that finds a leaf decides its address.
//
//   auto job = certscan::NewScanner(certscan::ScanMode::kNetwork, "", "127.0.0.9", 8443);
//   if (!job) ...;                       // a ScanError value
//   (*job)->Start(base::Context());
//   while (!(*job)->IsDone()) for (auto& r : (*job)->GetUnReadResults()) ...;
//
// A Scanner is used through a shared pointer from any thread. Cancel() ends
// running handshakes at once; destroying the last pointer cancels the job
// and waits for its threads.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/queue.h"
#include "pkg/base/result.h"

namespace certscan {

enum class ScanMode : int { kHost = 1, kNetwork = 2 };

// Parameter failures of NewScanner. The text is "certscan: " + the wrapped
// error's text for a wrapped error, else the fixed text.
inline const base::Error ErrEmptyDomainIP = base::Error::Sentinel("Domain and ip empty");
inline const base::Error ErrUnavailableIP = base::Error::Sentinel("Unavailable ip address");
inline const base::Error ErrUnavailablePort = base::Error::Sentinel("Unavailable port");
inline const base::Error ErrUnsupportScanMode = base::Error::Sentinel("Unsupport scan mode");
// A wrapped failure (the resolver's) as a scan error.
base::Error ScanError(const base::Error& cause);

// Cipher suites offered for TLS 1.2, in this order (TLS 1.3 keeps its
// standard suites). The RC4 and 3DES suites that belong to these families
// (0x0005, 0x000a, 0xc011, 0xc012; 0xc007) are left out: this OpenSSL build
// no longer has them.
inline constexpr std::array<uint16_t, 11> DefaultRSACipherSuites = {
    0x002f, 0x0035, 0x003c, 0x009c, 0x009d, 0xc013, 0xc014, 0xc027, 0xc02f, 0xc030, 0xcca8};
inline constexpr std::array<uint16_t, 6> DefaultECDSACipherSuites = {0xc009, 0xc00a, 0xc023, 0xc02b, 0xc02c, 0xcca9};

// At most this many probes run at once.
inline constexpr std::size_t kMaxProbes = 128;
// Time-out of one probe: connection and handshake together.
inline constexpr std::chrono::seconds kProbeTimeout{6};

// A certificate chain as the server sent it, leaf first, with the leaf's
// SHA-1 (40 upper-case hexadecimal characters).
struct HashCert {
  std::string LeafCertHash;
  std::vector<std::string> Certs;  // DER
};

struct ScanResult {
  std::string Domain;
  int Port = 0;
  std::string IP;  // the probed address
  HashCert HCert;
};

// One handshake with addr:port (an IPv6 address is fine) offering the given
// TLS 1.2 suites. server_name is sent as SNI unless it is empty or an
// address. The peer's certificates are read, not verified. Ends at the
// context's deadline (kProbeTimeout from now when it has none) or as soon as
// it is cancelled. No result (and no error) when the server sent no
// certificate.
base::Result<std::optional<HashCert>> ScanCert(const base::Context& ctx, std::string_view server_name,
                                               std::string_view addr, int port,
                                               std::span<const uint16_t> suites);

// The addresses the system resolver gives for a name, in its order, without
// repeats (IPv4 and IPv6 as text).
base::Result<std::vector<std::string>> LookupHost(std::string_view name);

class Scanner;

// Builds a job. kHost: an empty address with a domain probes every resolved
// address of the domain; otherwise the one dotted-quad address. kNetwork:
// a.b.c.0 to a.b.c.255 of an IPv4 address (an IPv4-mapped IPv6 form counts).
// The domain is the server name of every probe. Port 0 means 443; a port
// outside 1-65535 is refused.
base::Result<std::shared_ptr<Scanner>> NewScanner(int mode, std::string_view domain, std::string_view ip, int port);

class Scanner {
 public:
  ~Scanner();
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // Starts the probes under a child of parent. A second call only logs a
  // warning.
  void Start(const base::Context& parent);
  // Cancels the job: running handshakes fail at once, queued probes fail as
  // they are dispatched and no result is delivered afterwards. Only the
  // first call acts.
  void Cancel();
  // All probes have ended and every delivered result is stored or dropped.
  // A true answer also cancels the job, releasing its threads.
  bool IsDone();

  // The results stored since the previous call, in the order stored.
  std::vector<ScanResult> GetUnReadResults();
  // Every stored result, in no fixed order.
  std::vector<ScanResult> GetResults();
  std::optional<ScanResult> GetResult(std::string_view leaf_hash);

  // Whole seconds since the start, and the estimate of seconds left: 6 for
  // every probe not yet ended (before the start: 6 per probe; 0 when done).
  std::pair<int64_t, int64_t> GetLastTaskTime();

  const std::vector<std::string>& ips() const { return ips_; }
  const std::string& domain() const { return domain_; }
  int port() const { return port_; }
  ScanMode mode() const { return mode_; }
  int64_t totalTaskCount() const { return total_; }

  // Test seams: the time-out of each probe (kProbeTimeout by default), set
  // before Start, and the most probes that ran at once so far.
  void SetProbeTimeout(std::chrono::milliseconds timeout) { probe_timeout_ = timeout; }
  std::size_t PeakProbes() const;

 private:
  friend base::Result<std::shared_ptr<Scanner>> NewScanner(int, std::string_view, std::string_view, int);
  Scanner(ScanMode mode, std::string domain, std::vector<std::string> ips, int port);

  void Dispatch();
  void Collect();
  void Probe(int64_t index);
  void FinishOne();

  const ScanMode mode_;
  const std::string domain_;
  const std::vector<std::string> ips_;
  const int port_;
  const int64_t total_;
  std::chrono::milliseconds probe_timeout_ = kProbeTimeout;

  base::Context ctx_;
  std::function<void()> cancel_ctx_;
  int wake_fd_ = -1;  // readable once cancelled: wakes handshakes in progress

  std::mutex results_mu_;
  std::map<std::string, ScanResult, std::less<>> results_;
  std::mutex unread_mu_;
  std::vector<std::string> unread_;

  mutable std::mutex count_mu_;
  int64_t finished_ = 0;  // the start marker plus one per ended probe
  std::chrono::steady_clock::time_point start_time_;
  int64_t handed_ = 0;     // results delivered to the collector
  int64_t collected_ = 0;  // of those, stored or dropped

  std::mutex cancel_mu_;  // orders deliveries against the cancel
  bool canceled_ = false;

  base::Queue<ScanResult> result_queue_;
  base::Queue<int64_t> task_queue_;

  // Probes running now, and the most seen at once.
  mutable std::mutex slot_mu_;
  std::size_t running_ = 0;
  std::size_t peak_ = 0;

  std::thread dispatcher_;
  std::thread collector_;
};

}  // namespace certscan
