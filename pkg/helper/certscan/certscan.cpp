#include "pkg/helper/certscan/certscan.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fmt/format.h>

#include "pkg/base/log.h"
#include "pkg/base/ossl.h"
#include "pkg/helper/crypto.h"
#include "pkg/helper/domain.h"

namespace certscan {
namespace {

using Clock = std::chrono::steady_clock;

// An open socket, closed on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

using SslPtr = base::OsslPtr<SSL, SSL_free>;

// The client settings of one cipher-suite list: TLS 1.2 and 1.3, the list's
// suites for TLS 1.2, no certificate verification (the chain is only read),
// no session tickets or cache, and security level 0 so that servers with
// old keys and signatures still show their certificates. Built once per list
// and shared by every probe (an SSL_CTX is safe to share once set up).
base::Result<SSL_CTX*> ClientContext(std::span<const uint16_t> suites) {
  // Made once per suite list and kept for the life of the process.
  static std::mutex mu;
  static auto& made = *new std::map<std::vector<uint16_t>, SSL_CTX*>;
  std::vector<uint16_t> key(suites.begin(), suites.end());
  std::lock_guard lock(mu);
  if (auto it = made.find(key); it != made.end()) return it->second;

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return base::Fail("certscan: " + base::OpensslErrorText());
  auto drop = [&](std::string text) {
    SSL_CTX_free(ctx);
    return base::Fail(std::move(text));
  };
  // The suite names, looked up by id; ids this build lacks are skipped.
  std::string names;
  {
    SslPtr probe(SSL_new(ctx));
    if (!probe) return drop("certscan: " + base::OpensslErrorText());
    for (uint16_t id : suites) {
      const unsigned char bytes[2] = {static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id & 0xff)};
      const SSL_CIPHER* c = SSL_CIPHER_find(probe.get(), bytes);
      if (c == nullptr) continue;
      if (!names.empty()) names += ':';
      names += SSL_CIPHER_get_name(c);
    }
  }
  if (names.empty()) return drop("certscan: no cipher suite of the list is available");
  names += ":@SECLEVEL=0";
  if (SSL_CTX_set_cipher_list(ctx, names.c_str()) != 1 ||
      SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return drop("certscan: " + base::OpensslErrorText());
  }
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_LEGACY_SERVER_CONNECT);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  made.emplace(std::move(key), ctx);
  return ctx;
}

bool IsAddress(std::string_view text) {
  std::string s(text);
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Waits until fd is ready for events, the deadline passes or wake_fd (when
// given) becomes readable. The context is looked at between waits of at most
// 100 ms when there is no wake_fd, so a cancel is seen soon either way.
base::Status WaitFd(int fd, short events, const base::Context& ctx, Clock::time_point deadline, int wake_fd) {
  while (true) {
    if (ctx.Done()) return base::Fail(ctx.Cancelled() ? "context canceled" : "i/o timeout");
    const auto now = Clock::now();
    if (now >= deadline) return base::Fail("i/o timeout");
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    if (wake_fd < 0) left = std::min<long long>(left, 100);
    pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    int n = ::poll(fds, wake_fd >= 0 ? 2 : 1, static_cast<int>(left));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(std::string("poll: ") + std::strerror(errno));
    }
    if (wake_fd >= 0 && (fds[1].revents & POLLIN)) return base::Fail("context canceled");
    if (fds[0].revents != 0) return {};
  }
}

// The probe itself; wake_fd, when not -1, ends it as soon as it is readable.
base::Result<std::optional<HashCert>> Handshake(const base::Context& ctx, int wake_fd, std::string_view server_name,
                                                std::string_view addr, int port, std::span<const uint16_t> suites) {
  if (ctx.Done()) return base::Fail(ctx.Cancelled() ? "context canceled" : "i/o timeout");
  const Clock::time_point deadline = ctx.deadline().value_or(Clock::now() + kProbeTimeout);
  auto ssl_ctx = ClientContext(suites);
  if (!ssl_ctx) return base::Fail(ssl_ctx.error());

  // 1. TCP, to a numeric address only: nothing here consults a resolver.
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string host(addr);
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0 || found == nullptr) {
    return base::Fail(fmt::format("dial tcp {}: {}", host, ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> info(found, ::freeaddrinfo);
  Fd sock(::socket(info->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return base::Fail(std::string("socket: ") + std::strerror(errno));
  if (::connect(sock.get(), info->ai_addr, info->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return base::Fail(std::string("dial: ") + std::strerror(errno));
    TL_RETURN_IF_ERROR(WaitFd(sock.get(), POLLOUT, ctx, deadline, wake_fd));
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return base::Fail(std::string("dial: ") + std::strerror(err));
  }

  // 2. TLS over it.
  SslPtr ssl(SSL_new(*ssl_ctx));
  if (!ssl || SSL_set_fd(ssl.get(), sock.get()) != 1) return base::Fail("tls: " + base::OpensslErrorText());
  SSL_set_connect_state(ssl.get());
  if (!server_name.empty() && !IsAddress(server_name)) {
    const std::string name(server_name);
    if (SSL_set_tlsext_host_name(ssl.get(), name.c_str()) != 1) return base::Fail("tls: " + base::OpensslErrorText());
  }
  while (true) {
    ERR_clear_error();
    int rc = SSL_do_handshake(ssl.get());
    if (rc == 1) break;
    int err = SSL_get_error(ssl.get(), rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      TL_RETURN_IF_ERROR(WaitFd(sock.get(), err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, ctx, deadline, wake_fd));
      continue;
    }
    if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return base::Fail("tls: connection closed by peer");
    return base::Fail("tls: " + base::OpensslErrorText());
  }

  // 3. The chain as sent; on the client side it starts with the leaf.
  std::optional<HashCert> out;
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl.get());
  const int n = chain == nullptr ? 0 : sk_X509_num(chain);
  if (n > 0) {
    HashCert hc;
    for (int i = 0; i < n; ++i) {
      unsigned char* der = nullptr;
      int len = i2d_X509(sk_X509_value(chain, i), &der);
      if (len <= 0) return base::Fail("tls: " + base::OpensslErrorText());
      hc.Certs.emplace_back(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
      OPENSSL_free(der);
    }
    hc.LeafCertHash = helper::HashString(hc.Certs.front());
    out = std::move(hc);
  }
  SSL_shutdown(ssl.get());  // one close_notify, not waited for
  return out;
}

// The four parts of a dotted quad that CheckIP accepted.
std::array<int, 4> QuadParts(std::string_view ip) {
  std::array<int, 4> parts{};
  std::size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    int v = 0;
    while (at < ip.size() && ip[at] != '.') v = v * 10 + (ip[at++] - '0');
    ++at;
    parts[i] = v;
  }
  return parts;
}

// The IPv4 address of a text that is one, or of an IPv4-mapped IPv6 text.
std::optional<std::array<int, 4>> IPv4Of(std::string_view ip) {
  if (helper::CheckIP(ip)) return QuadParts(ip);
  std::string s(ip);
  in6_addr a6{};
  if (::inet_pton(AF_INET6, s.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) {
    return std::array<int, 4>{a6.s6_addr[12], a6.s6_addr[13], a6.s6_addr[14], a6.s6_addr[15]};
  }
  return std::nullopt;
}

std::string Quad(const std::array<int, 4>& p) { return fmt::format("{}.{}.{}.{}", p[0], p[1], p[2], p[3]); }

}  // namespace

base::Error ScanError(const base::Error& cause) { return base::Error::Wrap("certscan", cause); }

base::Result<std::optional<HashCert>> ScanCert(const base::Context& ctx, std::string_view server_name,
                                               std::string_view addr, int port,
                                               std::span<const uint16_t> suites) {
  return Handshake(ctx, -1, server_name, addr, port, suites);
}

base::Result<std::vector<std::string>> LookupHost(std::string_view name) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* found = nullptr;
  const std::string host(name);
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
    return base::Fail(fmt::format("lookup {}: {}", host, ::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> info(found, ::freeaddrinfo);
  std::vector<std::string> out;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* src = a->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                      : a->ai_family == AF_INET6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr)
                                                 : nullptr;
    if (src == nullptr || ::inet_ntop(a->ai_family, src, text, sizeof text) == nullptr) continue;
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  if (out.empty()) return base::Fail(fmt::format("lookup {}: no such host", host));
  return out;
}

base::Result<std::shared_ptr<Scanner>> NewScanner(int mode, std::string_view domain, std::string_view ip, int port) {
  std::vector<std::string> ips;
  if (mode == static_cast<int>(ScanMode::kHost)) {
    if (ip.empty() && !domain.empty()) {
      auto found = LookupHost(domain);
      if (!found) return base::Fail(ScanError(found.error()));
      ips = std::move(*found);
    } else if (ip.empty()) {
      return base::Fail(ErrEmptyDomainIP);
    } else if (!helper::CheckIP(ip)) {
      return base::Fail(ErrUnavailableIP);
    } else {
      ips.push_back(Quad(QuadParts(ip)));
    }
  } else if (mode == static_cast<int>(ScanMode::kNetwork)) {
    auto v4 = IPv4Of(ip);
    if (!v4) return base::Fail(ErrUnavailableIP);
    for (int last = 0; last < 256; ++last) ips.push_back(Quad({(*v4)[0], (*v4)[1], (*v4)[2], last}));
  } else {
    return base::Fail(ErrUnsupportScanMode);
  }
  if (port == 0) port = 443;
  if (port < 1 || port > 65535) return base::Fail(ErrUnavailablePort);
  return std::shared_ptr<Scanner>(new Scanner(static_cast<ScanMode>(mode), std::string(domain), std::move(ips), port));
}

Scanner::Scanner(ScanMode mode, std::string domain, std::vector<std::string> ips, int port)
    : mode_(mode),
      domain_(std::move(domain)),
      ips_(std::move(ips)),
      port_(port),
      total_(2 * static_cast<int64_t>(ips_.size())),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      result_queue_(static_cast<std::size_t>(std::max<int64_t>(total_, 1))),
      task_queue_(static_cast<std::size_t>(std::max<int64_t>(total_, 1))) {}

Scanner::~Scanner() {
  Cancel();
  if (dispatcher_.joinable()) dispatcher_.join();
  if (collector_.joinable()) collector_.join();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Scanner::Start(const base::Context& parent) {
  {
    std::lock_guard lock(count_mu_);
    if (finished_ > 0) {
      base::log::Warning("certscan: task already start");
      return;
    }
    finished_ = 1;
    start_time_ = Clock::now();
    if (finished_ == total_ + 1) return;
  }
  {
    std::lock_guard lock(cancel_mu_);
    auto [ctx, cancel] = base::Context::WithCancel(parent);
    ctx_ = ctx;
    cancel_ctx_ = cancel;
    if (canceled_) cancel_ctx_();
  }
  // Every index fits at once; the queue is then closed, so the dispatcher
  // ends once it has handed out the last one.
  for (int64_t i = 0; i < total_; ++i) task_queue_.TryPush(i);
  task_queue_.Close();
  collector_ = std::thread([this] { Collect(); });
  dispatcher_ = std::thread([this] { Dispatch(); });
}

// The probe slots are min(kMaxProbes, probes) workers, each taking the next
// queued index as soon as its previous probe ended; a worker waits for an
// index in the queue without polling.
void Scanner::Dispatch() {
  const std::size_t slots = std::min<std::size_t>(kMaxProbes, static_cast<std::size_t>(total_));
  std::vector<std::thread> workers;
  workers.reserve(slots);
  for (std::size_t s = 0; s < slots; ++s) {
    workers.emplace_back([this] {
      while (auto index = task_queue_.Pop()) Probe(*index);
    });
  }
  for (auto& w : workers) w.join();
  // Every probe has ended: nothing more will be delivered.
  result_queue_.Close();
}

void Scanner::Collect() {
  while (auto r = result_queue_.Pop()) {
    bool stored = false;
    {
      std::lock_guard lock(results_mu_);
      stored = results_.emplace(r->HCert.LeafCertHash, *r).second;
    }
    if (stored) {
      std::lock_guard lock(unread_mu_);
      unread_.push_back(r->HCert.LeafCertHash);
    }
    std::lock_guard lock(count_mu_);
    ++collected_;
  }
}

void Scanner::FinishOne() {
  std::lock_guard lock(count_mu_);
  ++finished_;
}

void Scanner::Probe(int64_t index) {
  struct Finish {
    Scanner* s;
    ~Finish() { s->FinishOne(); }
  } finish{this};
  if (index < 0 || index / 2 >= static_cast<int64_t>(ips_.size())) {
    base::log::Warning("certscan: do task index out of range");
    return;
  }
  {
    std::lock_guard lock(slot_mu_);
    peak_ = std::max(peak_, ++running_);
  }
  struct Slot {
    Scanner* s;
    ~Slot() {
      std::lock_guard lock(s->slot_mu_);
      --s->running_;
    }
  } slot{this};

  const std::string& ip = ips_[static_cast<std::size_t>(index / 2)];
  std::span<const uint16_t> suites = index % 2 == 0 ? std::span<const uint16_t>(DefaultRSACipherSuites)
                                                    : std::span<const uint16_t>(DefaultECDSACipherSuites);
  const base::Context probe_ctx = ctx_.WithTimeout(probe_timeout_);
  auto found = Handshake(probe_ctx, wake_fd_, domain_, ip, port_, suites);
  if (!found || !found->has_value()) return;
  std::lock_guard lock(cancel_mu_);
  if (canceled_) return;
  {
    std::lock_guard count(count_mu_);
    ++handed_;
  }
  result_queue_.TryPush(ScanResult{domain_, port_, ip, std::move(**found)});
}

void Scanner::Cancel() {
  std::lock_guard lock(cancel_mu_);
  if (canceled_) return;
  canceled_ = true;
  if (cancel_ctx_) cancel_ctx_();
  if (wake_fd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
  }
  task_queue_.Close();
}

bool Scanner::IsDone() {
  bool done = false;
  {
    std::lock_guard lock(count_mu_);
    done = finished_ == total_ + 1 && collected_ == handed_;
  }
  if (done) Cancel();
  return done;
}

std::vector<ScanResult> Scanner::GetUnReadResults() {
  std::vector<std::string> hashes;
  {
    std::lock_guard lock(unread_mu_);
    hashes.swap(unread_);
  }
  std::vector<ScanResult> out;
  std::lock_guard lock(results_mu_);
  for (const auto& h : hashes) {
    if (auto it = results_.find(h); it != results_.end()) out.push_back(it->second);
  }
  return out;
}

std::vector<ScanResult> Scanner::GetResults() {
  std::lock_guard lock(results_mu_);
  std::vector<ScanResult> out;
  out.reserve(results_.size());
  for (const auto& [hash, r] : results_) out.push_back(r);
  return out;
}

std::optional<ScanResult> Scanner::GetResult(std::string_view leaf_hash) {
  std::lock_guard lock(results_mu_);
  if (auto it = results_.find(leaf_hash); it != results_.end()) return it->second;
  return std::nullopt;
}

std::pair<int64_t, int64_t> Scanner::GetLastTaskTime() {
  constexpr int64_t per_probe = kProbeTimeout.count();
  std::lock_guard lock(count_mu_);
  if (finished_ == 0) return {0, per_probe * total_};
  const int64_t elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start_time_).count();
  if (finished_ == total_ + 1) return {elapsed, 0};
  return {elapsed, per_probe * (total_ + 1 - finished_)};
}

std::size_t Scanner::PeakProbes() const {
  std::lock_guard lock(slot_mu_);
  return peak_;
}

}  // namespace certscan
