/*
 * A small HTTP framework on top of httplib. The Engine installs a catch-all handler for each
 * method and does its own routing. Each request gets a Context, runs the matched chain of steps
 * (global steps, group steps, then the handler), and finally any unread body is drained. Context
 * reads the query, raw body, url-encoded form and multipart form lazily and caches each of them,
 * so the body is taken from the wire at most once and a read error repeats on every later call.
 * Global steps are copied when a route is added and when the 404 chain is built at Bind, so
 * Engine::Use must come first.
 */
#include "internal/services/engine.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/services/session.h"

namespace services {

namespace {

// Returns -1 for any character that is not a hex digit, which makes Unescape reject the escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one component of a query: "+" is a blank, %XX a byte.
std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // A "%" needs two more characters: "%2" is rejected, and "%2B" decodes to 2*16+11 = 43, a
      // "+".
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A leading slash gives an empty first part: "/a/b" splits into "", "a", "b". "/a/" ends with an
// empty part, and "" gives one empty part.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    parts.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// Names a failure of the socket layer the way the listener reports it.
std::string ListenError(const std::string& host, int port, int err) {
  // errno 0 means the library failed without setting it, so a generic text replaces strerror's
  // "Success".
  return "listen tcp " + host + ":" + std::to_string(port) + ": " +
         (err != 0 ? std::string(std::strerror(err)) : std::string("cannot bind"));
}

}  // namespace

// Splits on "&" and skips empty pairs such as those in "a=1&&b=2". Only the first error is kept,
// and parsing goes on, so values still holds every good pair.
ParsedValues ParseURLEncoded(std::string_view text) {
  ParsedValues out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t amp = text.find('&', start);
    if (amp == std::string_view::npos) amp = text.size();
    std::string_view pair = text.substr(start, amp - start);
    start = amp + 1;
    if (pair.empty()) continue;
    // A pair containing ";" is dropped whole, not split on it.
    if (pair.find(';') != std::string_view::npos) {
      if (!out.error) out.error = base::Error("invalid semicolon separator in query");
      continue;
    }
    std::size_t eq = pair.find('=');
    std::string_view raw_key = pair.substr(0, eq);
    // A pair with no "=" such as "flag" gives key "flag" with an empty value.
    std::string_view raw_value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto key = Unescape(raw_key);
    auto value = Unescape(raw_value);
    if (!key || !value) {
      if (!out.error) out.error = base::Error("invalid URL escape in \"" + std::string(pair) + "\"");
      continue;
    }
    out.values.emplace(std::move(*key), std::move(*value));
  }
  return out;
}

base::Result<std::string> FormFile::ReadAll() const {
  // An empty temp_path means the upload stayed in memory.
  if (temp_path.empty()) return data;
  std::ifstream in(temp_path, std::ios::binary);
  if (!in) return base::Fail("open " + filename + ": cannot read the uploaded file");
  std::ostringstream buf;
  buf << in.rdbuf();
  // bad() catches a read error in the middle of the copy that the open check above cannot see.
  if (in.bad()) return base::Fail("read " + filename + ": cannot read the uploaded file");
  return std::move(buf).str();
}

// Removes every upload that was spilled to disk; unlink failures are ignored.
MultipartForm::~MultipartForm() {
  for (const auto& f : files) {
    if (!f.temp_path.empty()) ::unlink(f.temp_path.c_str());
  }
}

// ---------------------------------------------------------------------------
// Context

Context::Context(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader)
    : req_(req), res_(res), reader_(reader) {}

Context::~Context() = default;

void Context::set_session(std::unique_ptr<Session> s) { session_ = std::move(s); }

// Linear scan returning the first match; a missing name and an empty value both give "".
std::string Context::Param(std::string_view name) const {
  for (const auto& [k, v] : params_) {
    if (k == name) return v;
  }
  return "";
}

std::string_view Context::RawQuery() const {
  std::string_view target = req_.target;
  std::size_t q = target.find('?');
  return q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
}

const Values& Context::QueryValues() const {
  // Parsed once and cached; a parse error is dropped here, so malformed pairs just do not appear.
  if (!query_) query_ = ParseURLEncoded(RawQuery()).values;
  return *query_;
}

// Unlike a plain lookup that gives "", nullopt lets the caller tell an absent key from an empty
// one.
std::optional<std::string> Context::GetQuery(std::string_view key) const {
  const auto& q = QueryValues();
  auto it = q.find(key);
  if (it == q.end()) return std::nullopt;
  return it->second;
}

std::string Context::ContentType() const { return req_.get_header_value("Content-Type"); }

// "Multipart/Form-Data; boundary=x" becomes "multipart/form-data". Trailing blanks and tabs are
// trimmed, leading ones are not.
std::string Context::MediaType() const {
  std::string type = ContentType();
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.pop_back();
  for (auto& ch : type) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return type;
}

// Without a content reader (GET, OPTIONS) the library has already read the body into req.body.
// Otherwise the reader can run only once, which body_consumed_ guards.
base::Status Context::ReadRaw() {
  if (body_) return {};
  if (body_error_) return base::Fail(*body_error_);
  if (reader_ == nullptr) {
    body_ = req_.body;
    return {};
  }
  // The reader was already used by Multipart or FinishBody, so the raw body is no longer
  // available.
  if (body_consumed_) return base::Fail("http: request body already read");
  body_consumed_ = true;
  std::string data;
  bool too_large = false;
  bool ok = (*reader_)([&](const char* p, std::size_t n) {
    // Returning false stops the reader. The partly read data is dropped and the error is stored so
    // that later calls repeat it.
    if (data.size() + n > kMaxBodyBytes) {
      too_large = true;
      return false;
    }
    data.append(p, n);
    return true;
  });
  if (!ok || too_large) {
    body_error_ = base::Error(too_large ? "http: request body too large" : "http: cannot read the request body");
    // The rest of the body is still on the wire: close after answering.
    res_.set_header("Connection", "close");
    return base::Fail(*body_error_);
  }
  body_ = std::move(data);
  return {};
}

// Once the body has been parsed as multipart, its raw bytes were never kept.
base::Result<const std::string*> Context::Body() {
  if (multipart_) return base::Fail("http: request body already read");
  TL_RETURN_IF_ERROR(ReadRaw());
  return &*body_;
}

// Needs the content reader and an untouched body. A second call returns the cached form, and a
// failed one stores its error for later Body calls.
base::Result<MultipartForm*> Context::Multipart(std::size_t max_memory) {
  if (multipart_) return &*multipart_;
  if (!IsMultipart()) return base::Fail("request Content-Type isn't multipart/form-data");
  if (reader_ == nullptr || body_consumed_ || body_) return base::Fail("http: multipart handled by MultipartReader");
  body_consumed_ = true;

  MultipartForm form;
  std::size_t memory_left = max_memory;
  // Form values (parts without a file name) may use the memory limit plus
  // 10 MiB, as the standard form reader allows.
  std::size_t value_bytes_left = max_memory + (10u << 20);
  std::optional<base::Error> failure;

  // Per-part state shared by the header and data callbacks. finish_part closes it when the next
  // header arrives and at the end.
  std::string part_name;
  bool part_is_file = false;
  std::string value;
  int temp_fd = -1;

  auto close_temp = [&] {
    if (temp_fd >= 0) {
      ::close(temp_fd);
      temp_fd = -1;
    }
  };
  // A file kept in memory uses up the memory budget, so later files spill sooner. With 32 MiB and
  // a 20 MiB first file, 12 MiB is left; std::min keeps the count from wrapping below zero.
  auto finish_part = [&] {
    // Nothing is open yet at the first header; a value part with an empty name is dropped.
    if (part_name.empty() && !part_is_file) return;
    if (part_is_file) {
      FormFile& f = form.files.back();
      if (f.temp_path.empty()) memory_left -= std::min(memory_left, static_cast<std::size_t>(f.size));
      close_temp();
    } else {
      form.values.emplace(part_name, std::move(value));
    }
    part_name.clear();
    part_is_file = false;
    value.clear();
  };

  bool ok = (*reader_)(
      [&](const httplib::MultipartFormData& header) {
        finish_part();
        part_name = header.name;
        part_is_file = !header.filename.empty();
        if (part_is_file) {
          FormFile f;
          f.field = header.name;
          f.filename = header.filename;
          f.content_type = header.content_type;
          form.files.push_back(std::move(f));
        }
        return true;
      },
      [&](const char* p, std::size_t n) {
        if (!part_is_file) {
          // All value parts share this one budget, so many small fields count against it together.
          if (n > value_bytes_left) {
            failure = base::Error("multipart: message too large");
            return false;
          }
          value_bytes_left -= n;
          value.append(p, n);
          return true;
        }
        FormFile& f = form.files.back();
        f.size += n;
        // Spills when the file's buffered bytes plus this chunk would exceed what is left. The
        // buffer is written to the temporary file first, freed, and later chunks go straight to
        // disk.
        if (f.temp_path.empty() && f.data.size() + n > memory_left) {
          std::string tmpl = (std::filesystem::temp_directory_path() / "tessellock-upload-XXXXXX").string();
          // mkstemp replaces the XXXXXX in the buffer in place, which is why it gets tmpl.data().
          temp_fd = ::mkstemp(tmpl.data());
          if (temp_fd < 0) {
            failure = base::Error(std::string("multipart: cannot create a temporary file: ") + std::strerror(errno));
            return false;
          }
          // temp_path is set before the first write, so the form's destructor removes the file
          // even when that write fails.
          f.temp_path = tmpl;
          if (::write(temp_fd, f.data.data(), f.data.size()) != static_cast<ssize_t>(f.data.size())) {
            failure = base::Error("multipart: cannot write a temporary file");
            return false;
          }
          f.data.clear();
          f.data.shrink_to_fit();
        }
        if (!f.temp_path.empty()) {
          if (::write(temp_fd, p, n) != static_cast<ssize_t>(n)) {
            failure = base::Error("multipart: cannot write a temporary file");
            return false;
          }
        } else {
          f.data.append(p, n);
        }
        return true;
      });
  // The last part is closed, and its descriptor released, whether or not the reader succeeded.
  finish_part();
  close_temp();
  // A failure of our own names the cause; otherwise the reader stopped on a malformed body. The
  // connection closes because the rest of the body is still unread.
  if (!ok || failure) {
    res_.set_header("Connection", "close");
    body_error_ = failure.value_or(base::Error("multipart: NextPart: malformed multipart body"));
    multipart_.reset();
    return base::Fail(*body_error_);
  }
  multipart_ = std::move(form);
  return &*multipart_;
}

// Order of precedence: the cached form, the multipart values, an empty set for other media types,
// and the url-encoded body.
base::Result<const Values*> Context::PostFormValues() {
  if (form_) return &*form_;
  if (IsMultipart()) {
    TL_ASSIGN_OR_RETURN(MultipartForm * mf, Multipart());
    return &mf->values;
  }
  // A JSON or other body gets an empty, cached form and is not read, so Body() can still return
  // it.
  if (MediaType() != "application/x-www-form-urlencoded") {
    form_.emplace();
    return &*form_;
  }
  TL_ASSIGN_OR_RETURN(const std::string* body, Body());
  ParsedValues parsed = ParseURLEncoded(*body);
  // Stored before the error check, so GetPostForm can still use the good pairs of a partly
  // malformed body.
  form_ = std::move(parsed.values);
  if (parsed.error) return base::Fail(*parsed.error);
  return &*form_;
}

std::optional<std::string> Context::GetPostForm(std::string_view key) {
  auto values = PostFormValues();
  // For url-encoded bodies, the pairs parsed before the error are still looked up. A failed
  // multipart read leaves form_ unset and gives nullopt.
  if (!values) {
    if (!form_) return std::nullopt;
    values = &*form_;
  }
  auto it = (*values)->find(key);
  if (it == (*values)->end()) return std::nullopt;
  return it->second;
}

// The pointers refer to the cached form and stay valid while the Context lives. A multipart error
// gives an empty list.
std::vector<const FormFile*> Context::FormFiles(std::string_view field) {
  std::vector<const FormFile*> out;
  if (!IsMultipart()) return out;
  auto form = Multipart();
  if (!form) return out;
  for (const auto& f : (*form)->files) {
    if (f.field == field) out.push_back(&f);
  }
  return out;
}

// Reads and discards any body no step read, so the connection can be reused. Past kMaxPayloadBytes
// it stops and asks to close instead.
void Context::FinishBody() {
  if (reader_ == nullptr || body_consumed_) return;
  body_consumed_ = true;
  std::size_t seen = 0;
  bool ok = (*reader_)([&](const char*, std::size_t n) {
    seen += n;
    return seen <= kMaxPayloadBytes;
  });
  if (!ok) res_.set_header("Connection", "close");
}

// index_ is shared, so a step that calls Next runs the rest of the chain itself, and this loop
// then finds nothing left. Abort stops the steps that come after.
void Context::Next() {
  while (chain_ != nullptr && index_ < chain_->size() && !aborted_) {
    const HandlerFunc& step = (*chain_)[index_++];
    step(*this);
  }
}

void Context::String(int code, std::string_view text) {
  res_.status = code;
  res_.set_content(std::string(text), "text/plain; charset=utf-8");
}

void Context::Data(int code, std::string_view content_type, std::string body) {
  res_.status = code;
  res_.set_content(std::move(body), std::string(content_type));
}

// Sets no body. The current step keeps running; only the steps after it are skipped.
void Context::AbortWithStatus(int code) {
  res_.status = code;
  aborted_ = true;
}

// ---------------------------------------------------------------------------
// Router

struct Engine::Pattern {
  // One entry per path segment: a literal, ":name" or "*name" (last only).
  std::vector<std::string> segments;
  // True when no segment starts with ":" or "*", so the path can be compared as one string.
  bool is_static = true;
};

struct Engine::Route {
  std::string method;
  std::string path;
  std::string name;
  Pattern pattern;
  // Names of the steps only; the last entry of the chain, the handler, is left out.
  std::vector<std::string> step_names;
  std::vector<HandlerFunc> chain;
};

// Applies only to routes and subgroups added after this call, since both copy the steps.
RouterGroup& RouterGroup::Use(std::string name, HandlerFunc step) {
  steps_.emplace_back(std::move(name), std::move(step));
  return *this;
}

RouterGroup& RouterGroup::Handle(std::string_view method, std::string_view path, std::string name,
                                 HandlerFunc handler) {
  auto chain = steps_;
  chain.emplace_back(name, std::move(handler));
  engine_->AddRoute(method, prefix_ + std::string(path), std::move(name), std::move(chain));
  return *this;
}

RouterGroup& RouterGroup::Group(std::string_view prefix) {
  // The subgroup copies the current prefix and steps. The engine owns it through a unique_ptr, so
  // the returned reference stays valid as more groups are added.
  engine_->groups_.push_back(std::unique_ptr<RouterGroup>(new RouterGroup(engine_, prefix_ + std::string(prefix), steps_)));
  return *engine_->groups_.back();
}

Engine::Engine(EngineOptions options) : options_(options), server_(std::make_unique<httplib::Server>()) {
  // The root group, with an empty prefix and no steps of its own.
  groups_.push_back(std::unique_ptr<RouterGroup>(new RouterGroup(this, "", {})));

  const std::size_t threads = options_.threads;
  server_->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  server_->set_keep_alive_timeout(options_.keep_alive.count());
  server_->set_keep_alive_max_count(options_.keep_alive_max_requests);
  server_->set_payload_max_length(kMaxPayloadBytes);
  // Answers are small: send them at once instead of waiting for the peer's
  // acknowledgement.
  server_->set_tcp_nodelay(true);
  // SO_REUSEADDR only: a second server on the same address must fail to bind.
  // The library calls this for the socket it is about to bind; the last one
  // is the listening socket.
  server_->set_socket_options([this](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    // Remembered so Bind can raise the backlog of the listening socket.
    listen_fd_ = sock;
  });
  // Faults escaping our own recovery step are answered 500 without details.
  server_->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.body.clear();
  });

  // A pattern matching any path sends every request of these methods to Serve, where the Engine's
  // table does the routing.
  static const std::string kAny = "[\\s\\S]*";
  server_->Get(kAny, [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res, nullptr); });
  server_->Options(kAny, [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res, nullptr); });
  // Methods that may carry a body pass the content reader, so steps read the body on demand.
  auto with_body = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    Serve(req, res, &reader);
  };
  server_->Post(kAny, with_body);
  server_->Put(kAny, with_body);
  server_->Patch(kAny, with_body);
  server_->Delete(kAny, with_body);
}

Engine::~Engine() = default;

Engine& Engine::Use(HandlerFunc step) {
  steps_.push_back(std::move(step));
  return *this;
}

void Engine::AddRoute(std::string_view method, std::string path, std::string name,
                      std::vector<std::pair<std::string, HandlerFunc>> chain) {
  auto route = std::make_unique<Route>();
  route->method = std::string(method);
  route->path = path;
  route->name = std::move(name);
  for (auto part : SplitPath(path)) {
    if (!part.empty() && (part.front() == ':' || part.front() == '*')) route->pattern.is_static = false;
    route->pattern.segments.emplace_back(part);
  }
  // Copies the global steps as they stand now; a later Engine::Use does not reach this route.
  route->chain = steps_;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    if (i + 1 < chain.size()) route->step_names.push_back(chain[i].first);
    route->chain.push_back(std::move(chain[i].second));
  }
  routes_.push_back(std::move(route));
}

// A static route with an exact match wins at once, even over a dynamic route registered earlier.
// Among dynamic routes the first match wins. With GET /csr/:id before GET /csr/list, "/csr/list"
// still goes to the list route.
const Engine::Route* Engine::Match(std::string_view method, std::string_view path,
                                   std::vector<std::pair<std::string, std::string>>* params) const {
  const auto parts = SplitPath(path);
  const Route* best = nullptr;
  for (const auto& r : routes_) {
    if (r->method != method) continue;
    if (r->pattern.is_static) {
      if (r->path == path) {
        // Clears any parameters a dynamic route matched before this static one.
        params->clear();
        return r.get();
      }
      continue;
    }
    if (best != nullptr) continue;
    std::vector<std::pair<std::string, std::string>> found;
    const auto& segs = r->pattern.segments;
    bool ok = true;
    std::size_t i = 0;
    for (; i < segs.size(); ++i) {
      const std::string& seg = segs[i];
      if (!seg.empty() && seg.front() == '*') {
        // The catch-all takes the rest of the path, its leading "/" included.
        std::string rest;
        for (std::size_t j = i; j < parts.size(); ++j) rest += "/" + std::string(parts[j]);
        if (i >= parts.size()) ok = false;
        found.emplace_back(seg.substr(1), rest);
        i = parts.size();
        break;
      }
      if (i >= parts.size()) {
        ok = false;
        break;
      }
      if (!seg.empty() && seg.front() == ':') {
        // A named segment must not be empty, so "/csr/" does not match "/csr/:id".
        if (parts[i].empty()) {
          ok = false;
          break;
        }
        found.emplace_back(seg.substr(1), std::string(parts[i]));
      } else if (seg != parts[i]) {
        ok = false;
        break;
      }
    }
    // Extra trailing parts make the match fail: "/csr/:id" does not match "/csr/7/x".
    if (ok && i == parts.size()) {
      best = r.get();
      *params = std::move(found);
    }
  }
  return best;
}

std::vector<RouteInfo> Engine::Routes() const {
  std::vector<RouteInfo> out;
  for (const auto& r : routes_) out.push_back({r->method, r->path, r->name, r->step_names});
  return out;
}

// A Context is made for each request on the stack. Unmatched paths run the 404 chain, which still
// passes through the global steps.
void Engine::Serve(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
  Context c(req, res, reader);
  std::vector<std::pair<std::string, std::string>> params;
  const Route* route = Match(req.method, req.path, &params);
  if (route != nullptr) {
    // full_path_ is the route's pattern, such as "/csr/:id", not the path that was requested.
    c.full_path_ = route->path;
    c.params_ = std::move(params);
    c.chain_ = &route->chain;
  } else {
    c.chain_ = &not_found_;
  }
  c.Next();
  // Runs after the chain even when a step aborted, so the unread body is drained either way.
  c.FinishBody();
}

base::Status Engine::Bind(const std::string& host, int port) {
  // The 404 chain is built from the global steps as they stand at Bind.
  not_found_ = steps_;
  not_found_.push_back([](Context& ctx) { ctx.String(404, "404 page not found"); });
  const std::string bind_host = host.empty() ? "0.0.0.0" : host;
  // errno is cleared so that a failure the library did not report through errno is named "cannot
  // bind".
  errno = 0;
  if (port == 0) {
    // Port 0 lets the system pick a free port, which is kept in port_.
    int got = server_->bind_to_any_port(bind_host);
    if (got <= 0) return base::Fail(ListenError(host, port, errno));
    port_ = got;
  } else {
    if (!server_->bind_to_port(bind_host, port)) return base::Fail(ListenError(host, port, errno));
    port_ = port;
  }
  // The library listens with a backlog of 5. Clients connect as soon as the
  // ready line is out, before the accept loop runs: a burst overflows so
  // short a queue, and the kernel then drops or resets connections (SYN
  // cookies). Calling listen again on a listening socket only sets its
  // backlog.
  if (::listen(listen_fd_, SOMAXCONN) != 0) return base::Fail(ListenError(host, port, errno));
  return {};
}

// Runs the accept loop on the socket prepared by Bind and returns only after Stop or a failure.
bool Engine::ListenAfterBind() { return server_->listen_after_bind(); }

void Engine::Stop() { server_->stop(); }

bool Engine::IsRunning() const { return server_->is_running(); }

// "[::1]:8080" gives ("::1", 8080) and ":8080" gives ("", 8080). "::1:80" is rejected for its
// colons and "host" for its missing port.
base::Result<std::pair<std::string, int>> SplitHostPort(std::string_view addr) {
  std::string_view host;
  std::string_view port;
  if (!addr.empty() && addr.front() == '[') {
    std::size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return base::Fail("address " + std::string(addr) + ": missing port in address");
    }
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    std::size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return base::Fail("address " + std::string(addr) + ": missing port in address");
    host = addr.substr(0, colon);
    // Outside brackets the host may not contain a colon, so a bare IPv6 address is rejected.
    if (host.find(':') != std::string_view::npos) {
      return base::Fail("address " + std::string(addr) + ": too many colons in address");
    }
    port = addr.substr(colon + 1);
  }
  int value = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The whole port text must be digits within 0 to 65535. from_chars rejects "+80" and "8x"; port
  // 0 passes.
  if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || value < 0 || value > 65535) {
    return base::Fail("address " + std::string(addr) + ": invalid port");
  }
  return std::pair<std::string, int>(std::string(host), value);
}

}  // namespace services
