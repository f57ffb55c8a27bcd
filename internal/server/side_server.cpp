/*
 * Runs at most one plain-HTTP engine instance per SideServer, bound to the first free port of a
 * range on a LAN address. Ensure, Start and Shutdown take start_mu_, so starts and shutdowns never
 * overlap. state_ and current_ are changed only under mu_. Each Instance is shared between the
 * SideServer and its detached serving task, and its done promise and finished future let a
 * shutdown or a start wait for serving to end. ProbeHTTPStatus is a minimal HTTP client that a
 * start uses to confirm the health route answers 200 before the address is returned.
 */
#include "internal/server/side_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <future>
#include <thread>
#include <utility>

#include "internal/tlcore/model.h"
#include "pkg/base/log.h"

namespace server {
namespace {

// The sinks every new instance's access log and recovery step are built from, swapped under mu.
struct Logs {
  std::mutex mu;
  std::shared_ptr<LogSink> access = std::make_shared<LogSink>(stdout);
  std::shared_ptr<LogSink> errors = std::make_shared<LogSink>(stderr);
};

Logs& SideLogs() {
  static Logs* logs = new Logs;  // used by serving tasks until the process ends
  return *logs;
}

// How long a start waits for its instance to begin serving.
constexpr std::chrono::seconds kServeStartLimit{10};

// The bind error is available only as text, so it is matched case-insensitively. Only this error
// moves the port scan on to the next port.
bool AddressInUse(const base::Error& err) {
  std::string text = err.message();
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return text.find("address already in use") != std::string::npos;
}

// Closes the socket on every return path of ProbeHTTPStatus; a negative fd means there is nothing
// to close.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// A null argument leaves that sink unchanged.
void SetSideServerLogs(std::shared_ptr<LogSink> access, std::shared_ptr<LogSink> errors) {
  Logs& logs = SideLogs();
  std::lock_guard lock(logs.mu);
  if (access) logs.access = std::move(access);
  if (errors) logs.errors = std::move(errors);
}

void HandleSideHealth(Context& c) { c.Data(200, "application/json; charset=utf-8", "\"ok\""); }

// One started engine. The serving task holds it until serving ends.
struct SideServer::Instance {
  // finished is shared from done, so several waiters can observe the end of serving: Retire with
  // wait and the start loop of StartLocked.
  Instance() : engine(SideServerOptions()), finished(done.get_future().share()) {}
  Engine engine;
  std::atomic<bool> closed{false};  // shut down on purpose
  std::promise<void> done;          // set when serving has ended
  std::shared_future<void> finished;
};

SideServer::SideServer(SideServerConfig config) : config_(std::move(config)) {}

SideServer::~SideServer() { Shutdown(true); }

SideServerState SideServer::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

base::Result<SideServerStart> SideServer::Ensure(const std::function<base::Result<std::string>()>& lan_ip,
                                                 bool follow_lan_ip) {
  std::lock_guard start(start_mu_);
  std::string ip;
  if (follow_lan_ip) {
    TL_ASSIGN_OR_RETURN(ip, lan_ip());
    SideServerState st = State();
    if (st.running && !st.address.empty() && st.lan_ip == ip) return SideServerStart{st.address, true, st.changed_at};
  } else {
    SideServerState st = State();
    if (st.running && !st.address.empty()) return SideServerStart{st.address, true, st.changed_at};
    TL_ASSIGN_OR_RETURN(ip, lan_ip());
  }
  TL_ASSIGN_OR_RETURN(std::string address, StartLocked(ip));
  return SideServerStart{address, false, State().changed_at};
}

base::Result<std::string> SideServer::Start(const std::string& lan_ip) {
  std::lock_guard start(start_mu_);
  return StartLocked(lan_ip);
}

// current_ is taken and the state marked not running under mu_. The engine is stopped outside mu_,
// so State() callers are not blocked while its requests finish.
void SideServer::Shutdown(bool wait) {
  std::lock_guard start(start_mu_);
  std::shared_ptr<Instance> inst;
  {
    std::lock_guard lock(mu_);
    inst = std::move(current_);
    current_.reset();
    if (inst) {
      state_.running = false;
      state_.changed_at = base::Time::Now();
    }
  }
  if (inst) Retire(std::move(inst), wait);
}

void SideServer::Retire(std::shared_ptr<Instance> inst, bool wait) {
  // closed is set before Stop so the serving task treats the end as intended and does not log a
  // failure or touch the state.
  inst->closed = true;
  if (wait) {
    inst->engine.Stop();
    inst->finished.wait();
    return;
  }
  // The detached thread holds the shared Instance, so the engine outlives the SideServer's
  // reference until Stop returns.
  std::thread([inst = std::move(inst)] { inst->engine.Stop(); }).detach();
}

base::Result<std::string> SideServer::StartLocked(const std::string& lan_ip) {
  // A running instance (on an address no longer wanted) ends on its own task.
  std::shared_ptr<Instance> old;
  {
    std::lock_guard lock(mu_);
    old = std::move(current_);
    current_.reset();
    state_.running = false;
  }
  if (old) Retire(std::move(old), false);

  auto inst = std::make_shared<Instance>();
  {
    Logs& logs = SideLogs();
    std::lock_guard lock(logs.mu);
    inst->engine.Use(AccessLog(logs.access));
    inst->engine.Use(Recovery(logs.errors));
  }
  if (config_.routes) config_.routes(inst->engine);

  // The first free port; the state says "running" only once one is bound.
  std::string address;
  // This failure stays if the range is empty (first_port above last_port), with address empty. If
  // every port is busy, bound holds the last port's error.
  base::Status bound = base::Fail("no port to listen on");
  for (int port = config_.first_port; port <= config_.last_port; ++port) {
    address = lan_ip + ":" + std::to_string(port);
    bound = inst->engine.Bind(lan_ip, port);
    // The scan stops on success or on any error other than a busy port. For example, with 55321
    // busy and 55322 free, the address is lan_ip:55322.
    if (bound || !AddressInUse(bound.error())) break;
  }
  if (!bound) {
    base::log::Warning("StartAgentServer.Run {}", bound.error().message());
    {
      std::lock_guard lock(mu_);
      state_ = SideServerState{false, lan_ip, address, base::Time::Now()};
    }
    base::log::Warning("Start Cert Install Agent Server Failed ({})", address);
    return base::Fail(tlcore::ErrCreateAgentSever);
  }
  {
    std::lock_guard lock(mu_);
    state_ = SideServerState{true, lan_ip, address, base::Time::Now()};
    current_ = inst;
  }

  // The task clears the state only while inst is still current, so the task of a retired instance
  // never clears a newer one. done is set last, after any state change.
  std::thread([this, inst, address] {
    inst->engine.ListenAfterBind();
    if (!inst->closed) {
      // Serving ended without a shutdown: the next start begins afresh.
      base::log::Warning("StartAgentServer.Run listen tcp {}: serving stopped", address);
      {
        std::lock_guard lock(mu_);
        if (current_ == inst) {
          current_.reset();
          state_.running = false;
          state_.changed_at = base::Time::Now();
        }
      }
      base::log::Warning("Start Cert Install Agent Server Failed ({})", address);
    }
    inst->done.set_value();
  }).detach();

  // Wait until the engine serves (or gave up), so that a shutdown never
  // comes before the engine has started.
  const auto limit = std::chrono::steady_clock::now() + kServeStartLimit;
  // Polls in 1 ms steps until the engine runs, the serving task ends (listening failed), or 10
  // seconds pass.
  while (!inst->engine.IsRunning() &&
         inst->finished.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < limit) {
  }

  for (int attempt = 0; attempt < kSideProbeAttempts; ++attempt) {
    std::this_thread::sleep_for(kSideProbePause);
    SideServerState st = State();
    // A probe is skipped when the state no longer shows this instance running on lan_ip, for
    // example after the serving task ended on its own.
    if (!st.running || st.address.empty() || st.lan_ip != lan_ip) continue;
    auto status = ProbeHTTPStatus(st.address, config_.health_path,
                                  std::chrono::duration_cast<std::chrono::milliseconds>(kSideProbeTimeout));
    if (status && *status == 200) return st.address;
  }
  return base::Fail(tlcore::ErrCreateAgentSever);
}

base::Result<int> ProbeHTTPStatus(const std::string& address, const std::string& path,
                                  std::chrono::milliseconds timeout) {
  TL_ASSIGN_OR_RETURN(auto host_port, SplitHostPort(address));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Numeric flags keep getaddrinfo from doing any DNS or service lookup, and only the first result
  // is tried.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host_port.first.c_str(), std::to_string(host_port.second).c_str(), &hints, &found);
      rc != 0) {
    return base::Fail(std::string("probe ") + address + ": " + ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, ::freeaddrinfo);
  Fd s{::socket(found->ai_family, found->ai_socktype | SOCK_CLOEXEC, found->ai_protocol)};
  if (s.fd < 0) return base::Fail(std::string("probe socket: ") + std::strerror(errno));
  timeval tv{};
  // For example, 40000 ms gives 40 s and 0 µs, and 1500 ms gives 1 s and 500000 µs.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(s.fd, found->ai_addr, found->ai_addrlen) != 0) {
    return base::Fail(std::string("probe ") + address + ": " + std::strerror(errno));
  }
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + address + "\r\nConnection: close\r\n\r\n";
  for (std::size_t off = 0; off < request.size();) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. The loop resends after a
    // partial send or EINTR.
    ssize_t n = ::send(s.fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Fail(std::string("probe ") + address + ": " + std::strerror(errno));
    off += static_cast<std::size_t>(n);
  }
  // "HTTP/1.1 200 OK": the status is all that is read.
  std::string head;
  char buf[256];
  // Reads until the first CRLF or at least 1024 bytes, so the head may end up to 255 bytes past
  // that bound.
  while (head.find("\r\n") == std::string::npos && head.size() < 1024) {
    ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Fail("probe " + address + ": no answer");
    head.append(buf, static_cast<std::size_t>(n));
  }
  // The line must have the shape "HTTP/1.x NNN". For "HTTP/1.1 200 OK", index 8 is a space and
  // indexes 9 to 11 give 2*100 + 0*10 + 0 = 200.
  if (head.size() < 12 || !head.starts_with("HTTP/1.") || head[8] != ' ' || !std::isdigit((unsigned char)head[9]) ||
      !std::isdigit((unsigned char)head[10]) || !std::isdigit((unsigned char)head[11])) {
    return base::Fail("probe " + address + ": malformed answer");
  }
  return (head[9] - '0') * 100 + (head[10] - '0') * 10 + (head[11] - '0');
}

}  // namespace server
