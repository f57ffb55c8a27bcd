// The engine, its steps and the session, served on a free loopback port and
// driven by a real HTTP client.
#include "internal/services/engine.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "codes/codes.h"
#include "internal/services/binding.h"
#include "internal/services/handler.h"
#include "internal/services/middleware.h"
#include "internal/services/session.h"
#include "pkg/base/log.h"

namespace services {
namespace {

using json = nlohmann::ordered_json;

// An engine listening on 127.0.0.1 at a free port for one test.
class TestServer {
 public:
  // Runs setup before Bind(), so every step and route is in place before the socket opens. Port 0
  // lets Bind() choose a free port, which Client() later reads back through port().
  // ListenAfterBind() blocks until Stop(), so it runs on its own thread, and the loop waits for
  // IsRunning() so that the test's requests and the destructor's Stop() meet a server that is
  // already serving.
  explicit TestServer(const std::function<void(Engine&)>& setup, EngineOptions options = {}) : engine_(options) {
    setup(engine_);
    auto st = engine_.Bind("127.0.0.1", 0);
    // A failed Bind() is reported here, but construction goes on, so the test then fails on its
    // requests.
    EXPECT_TRUE(st) << st.error().message();
    thread_ = std::thread([this] { engine_.ListenAfterBind(); });
    while (!engine_.IsRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Stop() comes first because ListenAfterBind() returns only after it; joining first would wait
  // forever, and destroying a thread that is still joinable ends the program.
  ~TestServer() {
    engine_.Stop();
    thread_.join();
  }
  // Each call makes a new client. The 30-second read timeout is longer than the 20-second wait of
  // the blocked-handler test, so a handler that waits out its full time still gets its answer
  // read.
  httplib::Client Client() const {
    httplib::Client cli("127.0.0.1", engine_.port());
    cli.set_read_timeout(30);
    return cli;
  }
  int port() const { return engine_.port(); }

 private:
  Engine engine_;
  std::thread thread_;
};

// Turns values into a flat JSON object of strings. Equal keys sit next to each other in the
// multimap, and each assignment overwrites the one before, so for "a=1&a=2" the result is
// {"a":"2"}.
std::string Echo(const Values& values) {
  json out = json::object();
  for (const auto& [k, v] : values) out[k] = v;
  return out.dump();
}

// The static segment "fixed" is matched ahead of ":key_id" even though it is registered after it.
// A parameter takes exactly one non-empty segment, so "/search/" and "/search/1/2" give 404. The
// catch-all value keeps its leading slash ("/swagger/" gives "/"), and the bare "/swagger" does
// not match. A known path with another method also gives 404.
TEST(EngineTest, RoutesByMethodAndPath) {
  TestServer server([](Engine& e) {
    auto& g = e.Group("/api/v1");
    g.Handle("GET", "/a", "a", [](Context& c) { c.String(200, "get a"); });
    g.Handle("POST", "/a", "a2", [](Context& c) { c.String(200, "post a"); });
    g.Handle("GET", "/ssh/search/:key_id", "p", [](Context& c) { c.String(200, "key " + c.Param("key_id")); });
    g.Handle("GET", "/ssh/search/fixed", "s", [](Context& c) { c.String(200, "static"); });
    e.Root().Handle("GET", "/swagger/*any", "sw", [](Context& c) { c.String(200, "any " + c.Param("any")); });
  });
  auto cli = server.Client();
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/api/v1/a", 200, "get a"},
      {"POST", "/api/v1/a", 200, "post a"},
      {"PUT", "/api/v1/a", 404, "404 page not found"},
      {"DELETE", "/api/v1/a", 404, "404 page not found"},
      {"GET", "/api/v1/a/", 404, "404 page not found"},
      {"GET", "/api/v1/b", 404, "404 page not found"},
      {"GET", "/a", 404, "404 page not found"},
      {"GET", "/api/v1/ssh/search/42", 200, "key 42"},
      {"GET", "/api/v1/ssh/search/fixed", 200, "static"},
      {"GET", "/api/v1/ssh/search/", 404, "404 page not found"},
      {"GET", "/api/v1/ssh/search/1/2", 404, "404 page not found"},
      {"GET", "/swagger/", 200, "any /"},
      {"GET", "/swagger/index.html", 200, "any /index.html"},
      {"GET", "/swagger", 404, "404 page not found"},
  };
  for (const auto& c : cases) {
    // POST and PUT send an empty text body, so only the method and path decide the route.
    httplib::Result res = c.method == "GET"      ? cli.Get(c.path)
                          : c.method == "POST"   ? cli.Post(c.path, "", "text/plain")
                          : c.method == "PUT"    ? cli.Put(c.path, "", "text/plain")
                                                 : cli.Delete(c.path);
    ASSERT_TRUE(res) << c.method << " " << c.path;
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res->body, c.body) << c.method << " " << c.path;
  }
  // HEAD is served by the GET route: its headers, no body.
  auto head = cli.Head("/api/v1/a");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("Content-Length"), "5");
  EXPECT_EQ(head->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(head->body, "");
  head = cli.Head("/api/v1/b");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 404);
}

// The trace and its lock are held in shared pointers captured by value, because the steps run on
// server threads. Each write and each check of the trace takes the lock.
TEST(EngineTest, StepsRunInOrderAndAStepCanStopTheChain) {
  auto trace = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  auto note = [trace, mu](std::string s) {
    std::lock_guard lock(*mu);
    trace->push_back(std::move(s));
  };
  // "first" is added before /open and "gate" after it, so /open never runs the gate and /closed
  // runs both steps in the order they were added.
  TestServer server([&](Engine& e) {
    e.Use([note](Context& c) {
      note("outer-before");
      c.Next();
      note("outer-after");
    });
    auto& g = e.Group("/api/v1");
    g.Use("first", [note](Context&) { note("first"); });
    g.Handle("GET", "/open", "open", [note](Context& c) {
      note("open");
      c.String(200, "open");
    });
    g.Use("gate", [note](Context& c) {
      note("gate");
      if (c.Query("pass") != "1") {
        c.String(200, "stopped");
        c.Abort();
      }
    });
    g.Handle("GET", "/closed", "closed", [note](Context& c) {
      note("closed");
      c.String(200, "closed");
    });
  });
  auto cli = server.Client();
  struct Case {
    std::string path, body;
    std::vector<std::string> trace;
  };
  // The engine step calls Next(), so "outer-after" is noted after the rest of the chain, even when
  // the gate aborts. A gate that does not abort simply returns and the chain moves on. An unknown
  // path runs only the engine's steps before the 404 answer.
  const Case cases[] = {
      {"/api/v1/open", "open", {"outer-before", "first", "open", "outer-after"}},
      {"/api/v1/closed", "stopped", {"outer-before", "first", "gate", "outer-after"}},
      {"/api/v1/closed?pass=1", "closed", {"outer-before", "first", "gate", "closed", "outer-after"}},
      {"/api/v1/none", "404 page not found", {"outer-before", "outer-after"}},
  };
  for (const auto& c : cases) {
    trace->clear();
    auto res = cli.Get(c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, c.body) << c.path;
    // Taken before reading because the handler thread wrote the trace.
    std::lock_guard lock(*mu);
    EXPECT_EQ(*trace, c.trace) << c.path;
  }
}

// The field shared is sent in both the query and the body, and each side must keep its own value.
// The body field "sp" checks that "+" becomes a blank and that a %XX escape is decoded.
TEST(EngineTest, FormsAndQueryAreKeptApartAndLargeFormsAreRead) {
  TestServer server([](Engine& e) {
    e.Root().Handle("POST", "/form", "form", [](Context& c) {
      auto form = c.PostFormValues();
      // String() returns void, so returning its call both answers and leaves the handler.
      if (!form) return c.String(400, form.error().message());
      c.Data(200, "application/json", json{{"query", json::parse(Echo(c.QueryValues()))},
                                          {"form", json::parse(Echo(**form))}}.dump());
    });
    // The test expects the DELETE binding to take name from the query only. A body field alone
    // leaves the required field empty and gives 400.
    e.Root().Handle("DELETE", "/bind", "bind", [](Context& c) {
      std::string name;
      auto st = ShouldBind(c, {Field("name", &name).Required()});
      c.String(st ? 200 : 400, st ? name : st.error().message());
    });
  });
  auto cli = server.Client();
  // 20000 bytes in one field, well below kMaxBodyBytes, shows that a long URL-encoded form is read
  // whole.
  const std::string big(20000, 'x');
  auto res = cli.Post("/form?q=1&shared=query", "a=1&shared=body&big=" + big + "&sp=a+b%21",
                      "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto got = json::parse(res->body);
  EXPECT_EQ(got["query"], json({{"q", "1"}, {"shared", "query"}}));
  EXPECT_EQ(got["form"]["shared"], "body");
  EXPECT_EQ(got["form"]["big"], big);
  EXPECT_EQ(got["form"]["sp"], "a b!");
  EXPECT_FALSE(got["form"].contains("q"));

  // DELETE binds from the query, never from the body.
  res = cli.Delete("/bind?name=fromquery", "name=frombody", "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "fromquery");
  res = cli.Delete("/bind", "name=frombody", "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
}

TEST(EngineTest, MultipartKeepsOneMebibyteInMemoryAndSpillsTheRest) {
  // Written by the handler's thread, read here: the answer on the socket
  // orders the two, but the race checker cannot see that, so a lock does.
  auto mu = std::make_shared<std::mutex>();
  // Collects the temporary paths so that, after the answer, the test can check they were removed.
  auto spilled = std::make_shared<std::vector<std::string>>();
  TestServer server([mu, spilled](Engine& e) {
    e.Root().Handle("POST", "/upload", "upload", [mu, spilled](Context& c) {
      auto form = c.Multipart();
      if (!form) return c.String(400, form.error().message());
      json out = {{"values", json::parse(Echo((*form)->values))}, {"files", json::array()}};
      for (const FormFile* f : c.FormFiles("file")) {
        // A file counts as intact when its size matches the reported size and every byte equals
        // the first letter of its filename, as the items below are filled.
        auto data = f->ReadAll();
        if (!f->temp_path.empty()) {
          std::lock_guard lock(*mu);
          spilled->push_back(f->temp_path);
        }
        out["files"].push_back({{"name", f->filename},
                                {"size", f->size},
                                {"on_disk", !f->temp_path.empty()},
                                {"intact", data && data->size() == f->size && data->find_first_not_of(
                                               f->filename.substr(0, 1)) == std::string::npos}});
      }
      c.Data(200, "application/json", out.dump());
    });
  });
  auto cli = server.Client();
  // Each item gives the name, content, filename and content type. The item with an empty filename
  // is a plain value and must not appear among the files.
  httplib::MultipartFormDataItems items = {
      {"tags", "t1", "", ""},
      {"file", std::string(1000, 'a'), "a.pem", "application/octet-stream"},
      {"file", std::string(2 << 20, 'b'), "b.p12", "application/octet-stream"},
      {"file", std::string(600000, 'c'), "c.pem", "application/octet-stream"},
  };
  auto res = cli.Post("/upload", items);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto got = json::parse(res->body);
  EXPECT_EQ(got["values"], json({{"tags", "t1"}}));
  ASSERT_EQ(got["files"].size(), 3u);
  EXPECT_EQ(got["files"][0], json({{"name", "a.pem"}, {"size", 1000}, {"on_disk", false}, {"intact", true}}));
  EXPECT_EQ(got["files"][1], json({{"name", "b.p12"}, {"size", 2 << 20}, {"on_disk", true}, {"intact", true}}));
  EXPECT_EQ(got["files"][2], json({{"name", "c.pem"}, {"size", 600000}, {"on_disk", false}, {"intact", true}}));
  {
    std::lock_guard lock(*mu);
    ASSERT_EQ(spilled->size(), 1u);
    // The form, and with it the temporary file, ends with the request, so the test expects the
    // path to be gone by the time the answer arrives.
    EXPECT_FALSE(std::filesystem::exists(spilled->front())) << "temporary file left behind";
  }

  // A URL-encoded body is not a multipart form, so Multipart() fails and the handler answers 400.
  res = cli.Post("/upload", "a=1", "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
}

// The test expects the key "Language" to bind like "language". An empty body, cut-off JSON, an
// array and a number in place of a string each give HTTP 400 with envelope code 1000, and the
// error text is the ParamErr message.
TEST(EngineTest, StrictJSONBindingAnswers400WithTheEnvelope) {
  TestServer server([](Engine& e) {
    e.Root().Handle("POST", "/language", "HandleUpdateLanguage",
                    WithEnvelope([](Context& c, internal::ServiceResponse& resp) {
                      std::string language;
                      if (!BindJSON(c, {Field("language", &language)})) {
                        resp.code = codes::ParamErr;
                        return;
                      }
                      resp.data = language;
                    }));
  });
  auto cli = server.Client();
  const std::pair<std::string, std::string> ok[] = {{R"({"Language":"en"})", "en"}, {R"({"language":"ja"})", "ja"}};
  for (const auto& [body, lang] : ok) {
    auto res = cli.Post("/language", body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, json({{"code", 0}, {"data", lang}, {"error", ""}}).dump());
  }
  for (std::string bad : {"", "{", "[1]", R"({"language":5})"}) {
    auto res = cli.Post("/language", bad, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << bad;
    auto env = json::parse(res->body);
    EXPECT_EQ(env["code"], 1000) << bad;
    EXPECT_EQ(env["error"], codes::ParamErr.String()) << bad;
  }
}

// The Recovery step writes to a temporary file. The test expects a throwing handler to get an
// empty 500 answer, the next request to be served normally, and the log to hold the exception text
// but not the password from the query.
TEST(EngineTest, AnExceptionIsAnswered500AndTheServerGoesOn) {
  std::FILE* errors = std::tmpfile();
  TestServer server([errors](Engine& e) {
    e.Use(Recovery(std::make_shared<LogSink>(errors)));
    e.Root().Handle("GET", "/boom", "boom", WithEnvelope([](Context&, internal::ServiceResponse&) {
                      throw std::runtime_error("handler fault");
                    }));
    e.Root().Handle("GET", "/fine", "fine", [](Context& c) { c.String(200, "fine"); });
  });
  auto cli = server.Client();
  auto res = cli.Get("/boom?password=hunter2");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "");
  res = cli.Get("/fine");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "fine");
  std::rewind(errors);
  char buf[4096] = {};
  // Reads one byte less than the buffer, so the zeroed last byte ends the string.
  std::fread(buf, 1, sizeof buf - 1, errors);
  EXPECT_NE(std::string(buf).find("handler fault"), std::string::npos) << buf;
  EXPECT_EQ(std::string(buf).find("hunter2"), std::string::npos) << buf;
}

// Accepted hosts: no Host at all, localhost in any case, any 127.x.x.x address and [::1], with or
// without a port. Names that only start with a loopback name, and other addresses, get 403.
// Origins are checked as well: the listed local origins and "null" pass, while foreign hosts are
// refused whatever the case of the scheme.
TEST(EngineTest, ForeignHostsAndOriginsAreRefused) {
  TestServer server([](Engine& e) {
    e.Use(HostGuard("127.0.0.1"));
    e.Root().Handle("GET", "/x", "x", [](Context& c) { c.String(200, "ok"); });
  });
  struct Case {
    std::string host, origin;
    int status;
  };
  const Case cases[] = {
      {"", "", 200},
      {"localhost", "", 200},
      {"LOCALHOST:12200", "", 200},
      {"127.0.0.1:12200", "", 200},
      {"127.8.9.10", "", 200},
      {"[::1]:12200", "", 200},
      {"evil.example", "", 403},
      {"evil.example:12200", "", 403},
      {"127.0.0.1.evil.example", "", 403},
      {"localhost.evil.example", "", 403},
      {"192.168.1.20:12200", "", 403},
      {"127.0.0.1", "http://127.0.0.1:12200", 200},
      {"127.0.0.1", "http://localhost:3000", 200},
      {"127.0.0.1", "null", 200},
      {"127.0.0.1", "wails://wails", 200},
      {"127.0.0.1", "https://evil.example", 403},
      {"127.0.0.1", "HTTP://evil.example:80", 403},
      {"127.0.0.1", "http://127.0.0.1.evil.example", 403},
  };
  for (const auto& c : cases) {
    // A raw request, so that Host is exactly what the case says.
    httplib::Request req;
    req.method = "GET";
    req.path = "/x";
    if (!c.host.empty()) req.headers.emplace("Host", c.host);
    if (!c.origin.empty()) req.headers.emplace("Origin", c.origin);
    auto cli = server.Client();
    auto res = cli.send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << "Host " << c.host << " Origin " << c.origin;
  }
}

// The log file name includes the process id, so test runs at the same time do not share a file.
// The debug level is needed for RequestLogger's output to be written. The server lives in its own
// block, so it is stopped before both logs are read, and the log settings are restored after it.
TEST(EngineTest, AccessAndRequestLogsMaskSecrets) {
  std::FILE* access = std::tmpfile();
  const std::string program_log = (std::filesystem::temp_directory_path() /
                                   ("services_test_log_" + std::to_string(::getpid()) + ".log"))
                                      .string();
  ASSERT_TRUE(base::log::SetOutputFile(program_log));
  base::log::SetLevel(base::log::Level::kDebug);
  {
    TestServer server([access](Engine& e) {
      e.Use(AccessLog(std::make_shared<LogSink>(access)));
      auto& g = e.Group("/api/v1");
      g.Use("debugMiddleware", RequestLogger(true));
      g.Handle("POST", "/login", "login", [](Context& c) { c.String(200, "ok"); });
      g.Handle("POST", "/reset_password", "reset", [](Context& c) { c.String(200, "ok"); });
    });
    auto cli = server.Client();
    // The query keys differ in case from plain names, and one is percent-encoded. The test expects
    // each key to be logged as sent, with only its value replaced by "***".
    auto res = cli.Post("/api/v1/login?api_KEY=K3Y&page=2&Recover%5FToken=T0K", "password=s3cret&tags=web&key_pem=PEM",
                        "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    // The reset id unlocks the recovery window: it is masked like a password.
    res = cli.Post("/api/v1/reset_password", "id=R3SET-ID&tips=T1P", "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
  }
  base::log::SetOutputStderr();
  base::log::SetLevel(base::log::Level::kInfo);
  std::ifstream in(program_log);
  std::string logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(program_log);
  std::rewind(access);
  char buf[4096] = {};
  std::fread(buf, 1, sizeof buf - 1, access);
  const std::string accessed = buf;
  for (std::string_view secret : {"K3Y", "T0K", "s3cret", "PEM", "R3SET-ID"}) {
    EXPECT_EQ(accessed.find(secret), std::string::npos) << accessed;
    EXPECT_EQ(logged.find(secret), std::string::npos) << logged;
  }
  EXPECT_NE(accessed.find("\"/api/v1/login?api_KEY=***&page=2&Recover%5FToken=***\""), std::string::npos) << accessed;
  EXPECT_NE(logged.find("request: /api/v1/login?api_KEY=***&page=2&Recover%5FToken=***, "
                        "post: map[key_pem:[***] password:[***] tags:[web]]"),
            std::string::npos)
      << logged;
  // On the reset route the test expects "tips" to be masked too, while on the login route "tags"
  // stays visible.
  EXPECT_NE(logged.find("post: map[id:[***] tips:[***]]"), std::string::npos) << logged;
}

// Twenty handlers that each wait for all twenty to have started: they finish
// only if they run at the same time.
TEST(EngineTest, BlockedHandlersDoNotHoldUpOthers) {
  // Twenty handlers fit within the default 64 threads. If they ran one at a time, the first would
  // wait the full 20 seconds and answer "alone".
  constexpr int kSlow = 20;
  auto mu = std::make_shared<std::mutex>();
  auto cv = std::make_shared<std::condition_variable>();
  auto started = std::make_shared<int>(0);
  // Copies the shared pointers into the handler, so the counter, lock and condition stay alive on
  // the server's threads.
  TestServer server([=](Engine& e) {
    e.Root().Handle("GET", "/slow", "slow", [=](Context& c) {
      std::unique_lock lock(*mu);
      ++*started;
      cv->notify_all();
      bool all = cv->wait_for(lock, std::chrono::seconds(20), [&] { return *started >= kSlow; });
      c.String(200, all ? "together" : "alone");
    });
  });
  std::vector<std::thread> clients;
  std::vector<std::string> bodies(kSlow);
  for (int i = 0; i < kSlow; ++i) {
    // Each client thread writes only its own element of bodies, so no lock is needed; join()
    // orders those writes before the checks.
    clients.emplace_back([&, i] {
      auto cli = server.Client();
      auto res = cli.Get("/slow");
      bodies[i] = res ? res->body : "no answer";
    });
  }
  for (auto& t : clients) t.join();
  for (const auto& b : bodies) EXPECT_EQ(b, "together");
}

// ---------------------------------------------------------------------------
// Session and login check

struct Answer {
  // Stays 0 when the request got no answer, as Send() returns a default Answer.
  int status = 0;
  std::string body;
  std::string set_cookie;
};

class SessionTest : public ::testing::Test {
 protected:
  // English is chosen so that the login check answers "Not login"; TearDown switches to "zh". The
  // store gets a 32-byte key and is made before the server, whose setup reads store_. login and
  // open are added before Auth, and logout and private after it, so only the last two need a
  // logged-in session.
  void SetUp() override {
    codes::SetLanguage("en");
    store_ = std::make_shared<SessionStore>(std::string(32, '\x01') + "");
    server_ = std::make_unique<TestServer>([this](Engine& e) {
      e.Use(SessionStep(store_));
      auto& g = e.Group("/api/v1");
      g.Handle("GET", "/login", "login", [](Context& c) {
        SetLogin(c, kLoggedIn);
        c.String(200, "in");
      });
      g.Handle("GET", "/open", "open", [](Context& c) { c.String(200, IsLogin(c) ? "yes" : "no"); });
      g.Use("Auth", Auth);
      g.Handle("GET", "/logout", "logout", [](Context& c) {
        SetLogin(c, kLoggedOut);
        c.String(200, "out");
      });
      g.Handle("POST", "/private", "private", [](Context& c) { c.String(200, "secret area"); });
    });
  }
  void TearDown() override { codes::SetLanguage("zh"); }

  // Any method other than GET is sent as a POST with an empty text body. An empty cookie string
  // sends no Cookie header.
  Answer Send(const std::string& method, const std::string& path, const std::string& cookie) {
    auto cli = server_->Client();
    httplib::Headers headers;
    if (!cookie.empty()) headers.emplace("Cookie", cookie);
    auto res = method == "GET" ? cli.Get(path, headers) : cli.Post(path, headers, "", "text/plain");
    if (!res) return {};
    return {res->status, res->body, res->get_header_value("Set-Cookie")};
  }
  // Keeps only "name=value" before the first ";" and drops the attributes, which is the form a
  // client sends back.
  static std::string CookiePair(const std::string& set_cookie) { return set_cookie.substr(0, set_cookie.find(';')); }

  std::shared_ptr<SessionStore> store_;
  std::unique_ptr<TestServer> server_;
};

// The test expects the login check to answer with HTTP status 200 and to carry the failure in the
// envelope code.
const std::string kNotLogin = R"({"code":1101,"data":null,"error":"Not login"})";

// Max-Age 604800 is seven days (7 × 24 × 3600). The test also expects no Secure, SameSite or
// Domain attribute.
TEST_F(SessionTest, LoginSetsTheCookieWithItsAttributes) {
  Answer a = Send("GET", "/api/v1/login", "");
  EXPECT_EQ(a.body, "in");
  EXPECT_TRUE(a.set_cookie.starts_with("Tessellock=")) << a.set_cookie;
  EXPECT_TRUE(a.set_cookie.ends_with("; Path=/; Max-Age=604800; HttpOnly")) << a.set_cookie;
  for (std::string_view absent : {"Secure", "SameSite", "Domain"}) {
    EXPECT_EQ(a.set_cookie.find(absent), std::string::npos) << a.set_cookie;
  }
}

// A logged-in request to a checked route must send the cookie again with the full Max-Age. An open
// route without a session sets no cookie. The cookie that logout returns must count as logged out.
TEST_F(SessionTest, LoginRoutesNeedALoggedInSessionAndRenewIt) {
  const std::string cookie = CookiePair(Send("GET", "/api/v1/login", "").set_cookie);
  Answer a = Send("POST", "/api/v1/private", cookie);
  EXPECT_EQ(a.body, "secret area");
  EXPECT_TRUE(a.set_cookie.ends_with("Max-Age=604800; HttpOnly")) << "not renewed: " << a.set_cookie;
  // Open routes answer without a session and do not touch the cookie.
  a = Send("GET", "/api/v1/open", "");
  EXPECT_EQ(a.body, "no");
  EXPECT_EQ(a.set_cookie, "");
  EXPECT_EQ(Send("GET", "/api/v1/open", cookie).body, "yes");

  // After logout the same client is turned away, open routes still answer.
  const std::string out = CookiePair(Send("GET", "/api/v1/logout", cookie).set_cookie);
  a = Send("POST", "/api/v1/private", out);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, kNotLogin);
  EXPECT_EQ(Send("GET", "/api/v1/open", out).body, "no");
}

// As the test builds them, a cookie value is a time, a dot, the hex of the JSON values, a dot and
// a MAC. Each case below breaks one rule: a different key, a changed values digit, a changed time,
// an empty MAC, an age past kSessionMaxAge, status 2, status as text, an unreadable value, or
// another cookie name.
TEST_F(SessionTest, CookiesThatDoNotVerifyCountAsLoggedOut) {
  const std::string good = CookiePair(Send("GET", "/api/v1/login", "").set_cookie);
  const std::string value = good.substr(good.find('=') + 1);
  // Taken once, so every case below is built from the same time.
  const auto now = std::time(nullptr);
  SessionStore earlier_run(std::string(32, '\x02'));
  const std::string logged_in = json({{"login_status", 1}}).dump();
  // Writes each byte as two lower-case hex digits, e.g. '{' (0x7b) becomes "7b".
  auto hex = [](std::string_view s) {
    std::string out;
    for (unsigned char ch : s) out += fmt::format("{:02x}", ch);
    return out;
  };
  std::string altered = value;
  // Flipping the lowest bit of that character changes it, so the MAC no longer matches the values.
  altered[value.find('.') + 2] ^= 1;  // one digit of the encoded values
  // Keeps the last dot together with the MAC after it, so it can be joined to a changed time.
  const std::string parts_mac = value.substr(value.rfind('.'));
  struct Case {
    std::string what, cookie;
  };
  const Case cases[] = {
      {"no cookie", ""},
      {"earlier run", "Tessellock=" + earlier_run.Encode(json({{"login_status", 1}}), now)},
      {"altered values", "Tessellock=" + altered},
      {"time moved on", "Tessellock=" + std::to_string(now + 1000) + "." + hex(logged_in) + parts_mac},
      {"mac left out", "Tessellock=" + std::to_string(now) + "." + hex(logged_in) + "."},
      {"expired", "Tessellock=" + store_->Encode(json({{"login_status", 1}}), now - kSessionMaxAge - 10)},
      {"logged out", "Tessellock=" + store_->Encode(json({{"login_status", 2}}), now)},
      {"status as text", "Tessellock=" + store_->Encode(json({{"login_status", "1"}}), now)},
      {"malformed", "Tessellock=..."},
      {"garbage", "Tessellock=%%%%"},
      {"other name", "Other=" + value},
  };
  for (const auto& c : cases) {
    Answer a = Send("POST", "/api/v1/private", c.cookie);
    EXPECT_EQ(a.status, 200) << c.what;
    EXPECT_EQ(a.body, kNotLogin) << c.what;
  }
  // The good cookie still works, also among other cookies.
  EXPECT_EQ(Send("POST", "/api/v1/private", "a=b; " + good + "; c=d").body, "secret area");
}

}  // namespace
}  // namespace services
