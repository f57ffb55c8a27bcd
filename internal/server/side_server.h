// The base of the LAN side servers (the install agent server and the phone
// install server): small plain-HTTP servers of this process that devices of
// the local network reach on the machine's LAN address.
//
// A SideServer runs at most one instance at a time, started on demand:
//
//   server::SideServer agent({
//       .health_path = "/api/v1/agent/health",
//       .routes = [](server::Engine& e) {
//         e.Root().Handle("GET", "/api/v1/agent/health", "health", server::HandleSideHealth);
//         e.Root().Handle("POST", "/api/v1/agent/cert/install", "HandleGetTokenCert",
//                         server::WithEnvelope(HandleGetTokenCert));
//       },
//   });
//   auto started = agent.Ensure([] { return helper::GetBoundIP(); }, /*follow_lan_ip=*/false);
//
// Each instance is a fresh Engine with SideServerOptions() (small bodies,
// long request lines, fewer connections and few per client address, a
// bounded time for each request to arrive: strangers on the local network
// reach these servers too), the access log and the panic recovery of
// SetSideServerLogs, then the routes; handlers are written as on the main
// server (Context, WithEnvelope). There is no session and no login check.
//
// Starting binds the LAN address on the first free port from first_port up
// to last_port (a busy port moves on to the next; any other bind failure
// ends the scan), and only then records the state as running, so that a
// reader of the state never finds an unbound server. The instance serves on
// a task of its own; its health route is then probed over HTTP before the
// address is handed out.
//
// The state record (running flag, LAN address, listen address, time of the
// last change) is kept under the server's own mutex; State() hands out a
// copy. Starts are serialised, so two callers never start two instances.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/server/engine.h"
#include "internal/server/middleware.h"
#include "pkg/base/result.h"
#include "pkg/base/times.h"

namespace server {

// The ports a side server may take: the first free one from 55321 up.
inline constexpr int kSideFirstPort = 55321;
inline constexpr int kSideLastPort = 65534;
// Health probes after a start, and the time-out of each.
inline constexpr int kSideProbeAttempts = 10;
inline constexpr std::chrono::microseconds kSideProbePause{10};
inline constexpr std::chrono::seconds kSideProbeTimeout{40};

// Where every side server writes its access log and the traces of caught
// handler faults; standard output and standard error until set. Set once at
// start, before a side server starts.
void SetSideServerLogs(std::shared_ptr<LogSink> access, std::shared_ptr<LogSink> errors);

// The health answer of a side server: HTTP 200 with the JSON string "ok".
void HandleSideHealth(Context& c);

struct SideServerState {
  bool running = false;
  std::string lan_ip;   // the address the instance listens on
  std::string address;  // lan_ip ":" port
  base::Time changed_at;
};

struct SideServerConfig {
  // Path of the health route, probed after each start (GET, answers 200).
  std::string health_path;
  // Registers the routes on a fresh engine; called once per instance.
  std::function<void(Engine&)> routes;
  int first_port = kSideFirstPort;
  int last_port = kSideLastPort;
};

// What Ensure did.
struct SideServerStart {
  std::string address;  // lan_ip ":" port
  bool reused = false;  // an instance already running was kept
  base::Time since;     // the state's time of the last change
};

class SideServer {
 public:
  explicit SideServer(SideServerConfig config);
  // Stops the running instance and waits until its requests have finished.
  ~SideServer();
  SideServer(const SideServer&) = delete;
  SideServer& operator=(const SideServer&) = delete;

  // A copy of the state record, taken under its lock.
  SideServerState State() const;

  // Hands out a running instance's address or starts one, under the start
  // lock:
  //   follow_lan_ip false: a running instance is kept whatever the LAN
  //     address is now (lan_ip is not even asked); otherwise lan_ip() is
  //     asked (its error returned) and a new instance started there.
  //   follow_lan_ip true: lan_ip() is asked first (its error returned); an
  //     instance running on that address is kept; one running on another
  //     address is shut down on a task of its own (its open requests
  //     finish) and a new one started.
  // A start that does not come up fails with tlcore::ErrCreateAgentSever.
  base::Result<SideServerStart> Ensure(const std::function<base::Result<std::string>()>& lan_ip,
                                       bool follow_lan_ip);

  // Starts a new instance on lan_ip (see above) and returns its address;
  // a running instance is shut down first on a task of its own.
  base::Result<std::string> Start(const std::string& lan_ip);

  // Shuts the running instance down: the state turns to not running at
  // once; with wait the call returns when its open requests have finished,
  // else that happens on a task of its own. Never call it with wait from a
  // handler of the same server.
  void Shutdown(bool wait);

 private:
  struct Instance;
  base::Result<std::string> StartLocked(const std::string& lan_ip);
  void Retire(std::shared_ptr<Instance> inst, bool wait);

  SideServerConfig config_;
  std::mutex start_mu_;  // serialises Ensure, Start and Shutdown
  mutable std::mutex mu_;  // guards state_ and current_
  SideServerState state_;
  std::shared_ptr<Instance> current_;
};

// Sends GET path to the plain-HTTP server at address ("ip:port") and returns
// the status of its answer, or the transport error. For probing our own side
// servers: no proxy, no redirects, nothing but the status line is read.
base::Result<int> ProbeHTTPStatus(const std::string& address, const std::string& path,
                                  std::chrono::milliseconds timeout);

}  // namespace server
