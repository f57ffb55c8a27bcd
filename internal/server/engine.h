// The HTTP engine of the API server and of the LAN side servers, on
// libmicrohttpd: one engine, configured per server (EngineOptions). Route
// handlers see only the request (context.h); this header is for the code that
// builds and runs a server.
//
// Routes are kept in our own router: static paths, one ":name" path parameter
// per segment and a trailing "*name" catch-all. A path that no route matches,
// or a known path with another method, is answered 404 "404 page not found".
// HEAD is served by the GET route of the path, without the body.
//
// Every request runs an ordered chain of steps: the engine's steps (Use), the
// steps of the route's group as they stood when the route was registered, then
// the route's handler. A step either passes the request on (returns, or calls
// Next() to run the rest of the chain and then continue) or stops it
// (Abort()).
//
//   server::Engine engine(options);
//   engine.Use(AccessLog(...));
//   auto& api = engine.Group("/api/v1");
//   api.Handle("GET", "/health", "HandleGetHealth", handler);
//   api.Use(Auth);        // only routes registered after this line
//   ...
//   if (auto st = engine.Bind("127.0.0.1", 12200); !st) ...
//   engine.ListenAfterBind();
//
// Each connection has a thread of its own (up to a connection limit, and
// optionally a smaller one per client address), so a handler that blocks
// holds up only its own client. A server may also bound the time a request
// takes to arrive, so that clients trickling bytes do not hold their places
// for long. The body is received before the chain runs, counted on the bytes
// actually received (chunked included): a URL-encoded form or other body
// keeps a little in memory and the rest in a private temporary file; a
// multipart form is parsed as it arrives, its files kept in memory up to the
// multipart memory limit and streamed to private temporary files beyond it.
// Every temporary file is removed when the request ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/server/context.h"
#include "pkg/base/result.h"

namespace server {

// Limits of the engine, besides those of one request (context.h). Each server
// picks its own through EngineOptions.
//
// Largest request body of any kind, counted on the bytes received; larger
// ones are answered 413.
inline constexpr std::uint64_t kMaxPayloadBytes = 256u << 20;
// After a 413 for a body that went over the cap while it was received, this
// much more is read (so that the client can read the answer) before the
// connection is closed.
inline constexpr std::uint64_t kDrainAfterRefusal = 1u << 20;
// Largest request body on a LAN side server, whose routes take an install
// token with a certificate id, or a phone's device reply (a signed property
// list of a few KiB).
inline constexpr std::uint64_t kSideMaxBodyBytes = 16u << 10;
// Request line plus headers, in total, on the API server: longer request
// lines are answered 414, more header bytes 431.
inline constexpr std::size_t kMainHeaderBytes = 32u << 10;
// The same on a LAN side server, whose phone install route carries a whole
// device reply (up to kSideMaxBodyBytes, up to three times that once
// percent-encoded) in its request line. The answer's headers share this
// memory: the redirect that carries a device reply fits in it as well.
inline constexpr std::size_t kSideHeaderBytes = 128u << 10;
// Connections served at once; further ones are closed until one ends.
inline constexpr unsigned kMainMaxConnections = 128;
inline constexpr unsigned kSideMaxConnections = 32;
// Connections one client address may hold at once on a LAN side server, so
// that one stranger cannot take every place (a phone's browser opens a few).
inline constexpr unsigned kSidePeerConnections = 8;
// A connection that sends or takes nothing for this long is closed (slow or
// idle clients). A handler that works longer is not cut off.
inline constexpr std::chrono::seconds kReadTimeout{30};
// On a LAN side server a request must arrive whole (request line, headers
// and body) within this time of the connection being ready for it, however
// steadily it trickles in; a device on the local network needs a fraction of
// a second.
inline constexpr std::chrono::seconds kSideRequestTime{10};

// A registered route, as the API document sees it.
struct RouteInfo {
  std::string method;
  std::string path;                // full path, group prefix included
  std::string handler;             // the handler's name
  std::vector<std::string> steps;  // names of the group steps before it
};

class Engine;

// Routes under a common prefix sharing the group's steps.
class RouterGroup {
 public:
  // Adds a step for the routes registered after this call.
  RouterGroup& Use(std::string name, HandlerFunc step);
  RouterGroup& Handle(std::string_view method, std::string_view path, std::string name,
                      HandlerFunc handler);
  RouterGroup& Group(std::string_view prefix);

 private:
  friend class Engine;
  RouterGroup(Engine* engine, std::string prefix, std::vector<std::pair<std::string, HandlerFunc>> steps)
      : engine_(engine), prefix_(std::move(prefix)), steps_(std::move(steps)) {}
  Engine* engine_;
  std::string prefix_;
  std::vector<std::pair<std::string, HandlerFunc>> steps_;
};

// The limits of one server; see the constants above.
struct EngineOptions {
  std::size_t header_bytes = kMainHeaderBytes;       // request line plus headers
  std::uint64_t max_body_bytes = kMaxPayloadBytes;   // received body bytes, else 413
  std::size_t multipart_memory = kMultipartMemory;   // multipart file bytes in memory
  unsigned max_connections = kMainMaxConnections;    // connections served at once
  unsigned max_peer_connections = 0;                 // per client address; 0: no limit
  std::chrono::seconds read_timeout = kReadTimeout;  // silence before a connection closes
  // Time for a request to arrive whole, counted from when its connection
  // was opened or had its previous answer; a connection over it is closed
  // unanswered. 0: no limit but the read time-out.
  std::chrono::milliseconds request_time{0};
};

// The options of a LAN side server: small bodies, long request lines for the
// phone's device reply, fewer connections and few of them per peer, and a
// bounded time for each request to arrive.
inline EngineOptions SideServerOptions() {
  return EngineOptions{.header_bytes = kSideHeaderBytes,
                       .max_body_bytes = kSideMaxBodyBytes,
                       .max_connections = kSideMaxConnections,
                       .max_peer_connections = kSidePeerConnections,
                       .request_time = kSideRequestTime};
}

class Engine {
 public:
  explicit Engine(EngineOptions options = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Steps run for every request, matched or not, before the route's own.
  // They are added before any route is registered and before Bind().
  Engine& Use(HandlerFunc step);
  // A check on the request line and headers alone, made before any body is
  // received: a request that fails it is not received further; its chain
  // runs at once (the step that refuses it answers) and the connection
  // closes after the answer. For refusals that must not cost an upload,
  // such as requests from other web sites.
  Engine& UseBodyGate(std::function<bool(const Context&)> admit);
  // The root group ("") and new groups under it. Groups live as long as the
  // engine.
  RouterGroup& Root() { return *groups_.front(); }
  RouterGroup& Group(std::string_view prefix) { return Root().Group(prefix); }

  std::vector<RouteInfo> Routes() const;
  const EngineOptions& options() const { return options_; }

  // Opens the listening socket (SO_REUSEADDR only, so that a second server
  // on the same address fails here). Port 0 picks a free port (see port()).
  // Connections made before ListenAfterBind() wait in the socket's queue,
  // which holds the system's largest backlog (SOMAXCONN).
  base::Status Bind(const std::string& host, int port);
  int port() const { return port_; }
  // Serves on the bound socket until Stop(); false when serving failed.
  bool ListenAfterBind();
  // Ends serving: waits for the connections' handlers to return.
  void Stop();
  bool IsRunning() const;

 private:
  friend class RouterGroup;
  friend struct EngineCallbacks;
  struct Route;
  struct Pattern;
  struct Daemon;
  void AddRoute(std::string_view method, std::string path, std::string name,
                std::vector<std::pair<std::string, HandlerFunc>> chain);
  const Route* Match(std::string_view method, std::string_view path,
                     std::vector<std::pair<std::string, std::string>>* params) const;

  EngineOptions options_;
  std::vector<HandlerFunc> steps_;
  std::vector<std::function<bool(const Context&)>> gates_;
  std::vector<HandlerFunc> not_found_;  // the engine's steps, then the 404 answer
  std::vector<std::unique_ptr<RouterGroup>> groups_;
  std::vector<std::unique_ptr<Route>> routes_;
  int port_ = 0;
  int listen_fd_ = -1;  // the bound socket, once Bind() succeeded
  std::unique_ptr<Daemon> daemon_;
};

// Splits "host:port" (or "[v6]:port") as the listen address is written.
// An empty host means every interface.
base::Result<std::pair<std::string, int>> SplitHostPort(std::string_view addr);

}  // namespace server
