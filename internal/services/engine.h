// The HTTP engine of the API server, on cpp-httplib.
//
// Routes are kept in our own router: static paths, one ":name" path parameter
// per segment and a trailing "*name" catch-all. A path that no route matches,
// or a known path with another method, is answered 404 "404 page not found".
//
// Every request runs an ordered chain of steps: the engine's steps (Use), the
// steps of the route's group as they stood when the route was registered, then
// the route's handler. A step either passes the request on (returns, or calls
// Next() to run the rest of the chain and then continue) or stops it
// (Abort()).
//
//   services::Engine engine(options);
//   engine.Use(AccessLog(...));
//   auto& api = engine.Group("/api/v1");
//   api.Handle("GET", "/health", "HandleGetHealth", handler);
//   api.Use(Auth);        // only routes registered after this line
//   ...
//   if (auto st = engine.Bind("127.0.0.1", 12200); !st) ...
//   engine.ListenAfterBind();
//
// Request bodies are read by us, not by the library: a URL-encoded form of any
// size up to the body limit is accepted, query and body fields are kept
// apart, and multipart forms keep at most a given number of bytes in memory,
// the rest in temporary files removed when the request ends.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"

namespace services {

class Context;
class Session;
using HandlerFunc = std::function<void(Context&)>;

// Ordered name → values pairs, as in a query string or a URL-encoded form.
using Values = std::multimap<std::string, std::string, std::less<>>;

// Multipart memory limit of the engine: 1 MiB.
inline constexpr std::size_t kMultipartMemory = 1 << 20;
// Largest body held whole in memory (URL-encoded forms, JSON, raw bodies).
inline constexpr std::size_t kMaxBodyBytes = 32u << 20;
// Largest request body of any kind; larger ones are refused with 413.
inline constexpr std::size_t kMaxPayloadBytes = 256u << 20;

// One uploaded file of a multipart form: in memory, or in a temporary file
// that lives as long as the form.
struct FormFile {
  std::string field;
  std::string filename;
  std::string content_type;
  std::uint64_t size = 0;
  std::string data;       // the content when held in memory
  std::string temp_path;  // the content's file when spilled to disk

  // The whole content.
  base::Result<std::string> ReadAll() const;
};

// A parsed multipart form. Removes its temporary files when destroyed.
class MultipartForm {
 public:
  MultipartForm() = default;
  MultipartForm(const MultipartForm&) = delete;
  MultipartForm& operator=(const MultipartForm&) = delete;
  MultipartForm(MultipartForm&&) = default;
  MultipartForm& operator=(MultipartForm&&) = default;
  ~MultipartForm();

  Values values;
  std::vector<FormFile> files;
};

// Splits a query string or URL-encoded form ("a=1&b=x+y") into values:
// "+" is a blank, %XX escapes are decoded. Pairs that do not decode are left
// out and the first such failure is returned together with the rest.
struct ParsedValues {
  Values values;
  std::optional<base::Error> error;
};
ParsedValues ParseURLEncoded(std::string_view text);

// The state of one request while its chain runs.
class Context {
 public:
  Context(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  const httplib::Request& request() const { return req_; }
  httplib::Response& response() { return res_; }
  const std::string& Method() const { return req_.method; }
  const std::string& Path() const { return req_.path; }
  // The route pattern that matched, e.g. "/api/v1/ssh/search/:key_id".
  const std::string& FullPath() const { return full_path_; }

  // A path parameter of the matched route ("" when absent).
  std::string Param(std::string_view name) const;

  // URL query values only.
  const Values& QueryValues() const;
  std::optional<std::string> GetQuery(std::string_view key) const;
  std::string Query(std::string_view key) const { return GetQuery(key).value_or(""); }
  // The raw query text after "?" ("" when none).
  std::string_view RawQuery() const;

  // The body, read whole (at most kMaxBodyBytes).
  base::Result<const std::string*> Body();
  // Fields of the body: a URL-encoded form, or the values of a multipart
  // form (parsed with the engine's memory limit). Never query values. Other
  // content types have no fields.
  base::Result<const Values*> PostFormValues();
  std::optional<std::string> GetPostForm(std::string_view key);
  std::string PostForm(std::string_view key) { return GetPostForm(key).value_or(""); }
  // The multipart form, keeping at most max_memory bytes of files in memory.
  // The first call parses it; later calls return the same form.
  base::Result<MultipartForm*> Multipart(std::size_t max_memory = kMultipartMemory);
  // The files posted under a field, in the order posted (empty when none or
  // when the request is not a multipart form).
  std::vector<const FormFile*> FormFiles(std::string_view field);
  bool IsMultipart() const { return req_.is_multipart_form_data(); }
  std::string ContentType() const;
  // The media type of the body in lower case, without parameters:
  // "application/json; charset=UTF-8" → "application/json".
  std::string MediaType() const;

  // The chain.
  void Next();
  void Abort() { aborted_ = true; }
  bool IsAborted() const { return aborted_; }

  // Answers. Status() sets the HTTP status without a body yet, as a failed
  // strict binding does; Written() tells whether a status was set.
  void Status(int code) { res_.status = code; }
  bool Written() const { return res_.status != -1; }
  void String(int code, std::string_view text);
  void Data(int code, std::string_view content_type, std::string body);
  void AbortWithStatus(int code);

  // The session of the request; null unless the session step ran.
  Session* session() const { return session_.get(); }
  void set_session(std::unique_ptr<Session> s);

  // Reads and drops whatever of the body nobody read, so that the connection
  // can carry the next request.
  void FinishBody();

 private:
  friend class Engine;
  base::Status ReadRaw();

  const httplib::Request& req_;
  httplib::Response& res_;
  const httplib::ContentReader* reader_;
  std::string full_path_;
  std::vector<std::pair<std::string, std::string>> params_;
  const std::vector<HandlerFunc>* chain_ = nullptr;
  std::size_t index_ = 0;
  bool aborted_ = false;

  mutable std::optional<Values> query_;
  bool body_consumed_ = false;
  std::optional<base::Error> body_error_;
  std::optional<std::string> body_;
  std::optional<Values> form_;
  std::optional<MultipartForm> multipart_;
  std::unique_ptr<Session> session_;
};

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

struct EngineOptions {
  std::size_t threads = 64;                   // request tasks that may run at once
  std::chrono::seconds keep_alive{5};         // idle time of a kept-alive connection
  std::size_t keep_alive_max_requests = 100;  // requests per connection
};

class Engine {
 public:
  explicit Engine(EngineOptions options = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Steps run for every request, matched or not, before the route's own.
  // They are added before any route is registered and before Bind().
  Engine& Use(HandlerFunc step);
  // The root group ("") and new groups under it. Groups live as long as the
  // engine.
  RouterGroup& Root() { return *groups_.front(); }
  RouterGroup& Group(std::string_view prefix) { return Root().Group(prefix); }

  std::vector<RouteInfo> Routes() const;

  // Opens the listening socket. Port 0 picks a free port (see port()).
  // Connections made before ListenAfterBind() wait in the socket's queue,
  // which holds the system's largest backlog (SOMAXCONN).
  base::Status Bind(const std::string& host, int port);
  int port() const { return port_; }
  // Serves on the bound socket until Stop(); false when serving failed.
  bool ListenAfterBind();
  void Stop();
  bool IsRunning() const;

 private:
  friend class RouterGroup;
  struct Route;
  struct Pattern;
  void AddRoute(std::string_view method, std::string path, std::string name,
                std::vector<std::pair<std::string, HandlerFunc>> chain);
  const Route* Match(std::string_view method, std::string_view path,
                     std::vector<std::pair<std::string, std::string>>* params) const;
  void Serve(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader);

  EngineOptions options_;
  std::unique_ptr<httplib::Server> server_;
  std::vector<HandlerFunc> steps_;
  std::vector<HandlerFunc> not_found_;  // the engine's steps, then the 404 answer
  std::vector<std::unique_ptr<RouterGroup>> groups_;
  std::vector<std::unique_ptr<Route>> routes_;
  int port_ = 0;
  socket_t listen_fd_ = INVALID_SOCKET;  // the bound socket, once Bind() succeeded
};

// Splits "host:port" (or "[v6]:port") as the listen address is written.
// An empty host means every interface.
base::Result<std::pair<std::string, int>> SplitHostPort(std::string_view addr);

}  // namespace services
