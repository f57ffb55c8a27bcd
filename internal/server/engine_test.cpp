// The engine, its steps and the session, served on a free loopback port and
// driven by a real HTTP client.
#include "internal/server/engine.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <fcntl.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "codes/codes.h"
#include "internal/server/binding.h"
#include "internal/server/handler.h"
#include "internal/server/middleware.h"
#include "internal/server/session.h"
#include "pkg/base/log.h"
#include "pkg/helper/test_util.h"

namespace server {
namespace {

using json = nlohmann::ordered_json;
using helper::testing::Chunk;
using helper::testing::RawClient;

// An engine listening on 127.0.0.1 at a free port for one test.
class TestServer {
 public:
  // Routes and steps are registered by setup before Bind, so they are in place before the first
  // connection is accepted. Port 0 lets the system pick a free port, and engine_.port() reports
  // the one chosen. ListenAfterBind runs on its own thread, and the constructor spins until
  // IsRunning, so a client made right after construction finds a listening socket. A failed Bind
  // is recorded with EXPECT rather than ASSERT, so the constructor still goes on.
  explicit TestServer(const std::function<void(Engine&)>& setup, EngineOptions options = {}) : engine_(options) {
    setup(engine_);
    auto st = engine_.Bind("127.0.0.1", 0);
    EXPECT_TRUE(st) << st.error().message();
    thread_ = std::thread([this] { engine_.ListenAfterBind(); });
    while (!engine_.IsRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Stop must come before join: ListenAfterBind does not return until the engine is stopped, so
  // joining first would wait forever.
  ~TestServer() {
    engine_.Stop();
    thread_.join();
  }
  // Each call builds a fresh client aimed at the bound port. Tests that need their own connection,
  // or their own time-out, call it again rather than sharing one.
  httplib::Client Client() const {
    httplib::Client cli("127.0.0.1", engine_.port());
    // Longer than any handler of these tests waits.
    cli.set_read_timeout(2 * helper::testing::kWaitCeiling);
    return cli;
  }
  int port() const { return engine_.port(); }

 private:
  // Declared before thread_, so the engine is fully constructed before the listening thread that
  // uses it is started.
  Engine engine_;
  std::thread thread_;
};

// Copies each key and value into an ordered JSON object and returns its text, so handlers can
// report what they parsed. Keys keep the order in which they are iterated. A key seen twice keeps
// the last value assigned to it.
std::string Echo(const Values& values) {
  json out = json::object();
  for (const auto& [k, v] : values) out[k] = v;
  return out.dump();
}

// Each case pins one routing rule. The method must match. A trailing slash is not stripped
// ("/api/v1/a/" is 404). A ":key_id" segment matches exactly one non-empty segment. The static
// "fixed" route is preferred over the parameter beside it. "*any" captures the rest including its
// leading slash, so "/swagger/" gives "any /", while "/swagger" alone is 404.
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
  // Picks the client call for the case's method. Anything that is not GET, POST or PUT falls
  // through to DELETE.
  for (const auto& c : cases) {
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
  // The Content-Length of 5 is the length of "get a", the body the GET route would send, so HEAD
  // is expected to report the GET answer's size.
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("Content-Length"), "5");
  EXPECT_EQ(head->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(head->body, "");
  // A HEAD to an unknown path still gets the 404 status, even though no body can show it.
  head = cli.Head("/api/v1/b");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 404);
}

// Steps added with Use wrap every request, unmatched ones included: the 404 case traces only the
// outer step. A group step applies only to routes registered after it, so "/open" runs "first" but
// never "gate". A step that neither calls Next nor aborts, like "first", still lets the chain go
// on. Abort stops the steps after it, but the outer step still resumes after its Next.
TEST(EngineTest, StepsRunInOrderAndAStepCanStopTheChain) {
  // Trace and lock live in shared_ptrs because the lambdas are copied into the engine and run on
  // server threads. The lock orders those writes with the reads done here.
  auto trace = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  auto note = [trace, mu](std::string s) {
    std::lock_guard lock(*mu);
    trace->push_back(std::move(s));
  };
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
  const Case cases[] = {
      {"/api/v1/open", "open", {"outer-before", "first", "open", "outer-after"}},
      {"/api/v1/closed", "stopped", {"outer-before", "first", "gate", "outer-after"}},
      {"/api/v1/closed?pass=1", "closed", {"outer-before", "first", "gate", "closed", "outer-after"}},
      {"/api/v1/none", "404 page not found", {"outer-before", "outer-after"}},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(*mu);
      // Cleared before each request, so each expectation holds only that request's steps.
      trace->clear();
    }
    auto res = cli.Get(c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, c.body) << c.path;
    // The trace is read after the answer has arrived, and each expectation ends with
    // "outer-after". Each case therefore expects the outermost step to have returned before the
    // client sees its answer.
    std::lock_guard lock(*mu);
    EXPECT_EQ(*trace, c.trace) << c.path;
  }
}

// The query and the urlencoded body are parsed into separate sets. "shared" appears in both and
// each set keeps its own value. "q" from the query never leaks into the form. A 20000-byte value
// is read whole. In "sp", "+" decodes to a space and "%21" to "!", giving "a b!".
TEST(EngineTest, FormsAndQueryAreKeptApartAndLargeFormsAreRead) {
  TestServer server([](Engine& e) {
    e.Root().Handle("POST", "/form", "form", [](Context& c) {
      auto form = c.PostFormValues();
      // Returning the void result of String ends the handler early with the parse error as a 400.
      if (!form) return c.String(400, form.error().message());
      c.Data(200, "application/json", json{{"query", json::parse(Echo(c.QueryValues()))},
                                          {"form", json::parse(Echo(**form))}}.dump());
    });
    // Required makes binding fail when "name" is missing. The handler answers 200 with the bound
    // name, or 400 with the binding error.
    e.Root().Handle("DELETE", "/bind", "bind", [](Context& c) {
      std::string name;
      auto st = ShouldBind(c, {Field("name", &name).Required()});
      c.String(st ? 200 : 400, st ? name : st.error().message());
    });
  });
  auto cli = server.Client();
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
  // With the name only in the body, binding finds nothing and Required turns that into a 400.
  res = cli.Delete("/bind", "name=frombody", "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
}

// Three files of 1000 bytes, 2 MiB (2 << 20 = 2097152) and 600000 bytes. Only the 2 MiB file is
// expected on disk. The 600000-byte file after it stays in memory, because the two kept in memory
// total 601000 bytes, under the 1 MiB (1048576) budget. A spilled file therefore does not use up
// that budget.
TEST(EngineTest, MultipartKeepsOneMebibyteInMemoryAndSpillsTheRest) {
  // Written by the handler's thread, read here: the answer on the socket
  // orders the two, but the race checker cannot see that, so a lock does.
  auto mu = std::make_shared<std::mutex>();
  // Collects the temporary paths the handler saw, so that once the answer is read the test can
  // check that each was removed.
  auto spilled = std::make_shared<std::vector<std::string>>();
  TestServer server([mu, spilled](Engine& e) {
    e.Root().Handle("POST", "/upload", "upload", [mu, spilled](Context& c) {
      auto form = c.Multipart();
      if (!form) return c.String(400, form.error().message());
      json out = {{"values", json::parse(Echo((*form)->values))}, {"files", json::array()}};
      // Every part sent under the name "file", in the order sent. Each part's content is a run of
      // its filename's first letter, so "intact" checks both the size and that every byte is that
      // letter.
      for (const FormFile* f : c.FormFiles("file")) {
        auto data = f->ReadAll();
        // An empty temp_path marks a file held in memory. A set one names its spill file.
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
  httplib::MultipartFormDataItems items = {
      {"tags", "t1", "", ""},
      {"file", std::string(1000, 'a'), "a.pem", "application/octet-stream"},
      {"file", std::string(2 << 20, 'b'), "b.p12", "application/octet-stream"},
      {"file", std::string(600000, 'c'), "c.pem", "application/octet-stream"},
  };
  // Sending MultipartFormDataItems makes the client encode the body as multipart/form-data.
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
    EXPECT_FALSE(std::filesystem::exists(spilled->front())) << "temporary file left behind";
  }

  // A urlencoded body is not multipart, so Multipart() fails and the handler answers 400.
  res = cli.Post("/upload", "a=1", "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
}

// Bad input makes BindJSON return false. The handler then sets ParamErr, and WithEnvelope is
// expected to send status 400 with that code and its text.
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
  // "Language" with a capital letter also binds, so field names are matched without regard to
  // case. The envelope is compared as exact text, so its key order (code, data, error) matters.
  const std::pair<std::string, std::string> ok[] = {{R"({"Language":"en"})", "en"}, {R"({"language":"ja"})", "ja"}};
  for (const auto& [body, lang] : ok) {
    auto res = cli.Post("/language", body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, json({{"code", 0}, {"data", lang}, {"error", ""}}).dump());
  }
  // An empty body, an unfinished object, an array and a number where a string is wanted each must
  // fail the strict binding.
  for (std::string bad : {"", "{", "[1]", R"({"language":5})"}) {
    auto res = cli.Post("/language", bad, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << bad;
    auto env = json::parse(res->body);
    EXPECT_EQ(env["code"], 1000) << bad;
    EXPECT_EQ(env["error"], codes::ParamErr.String()) << bad;
  }
}

// Recovery catches the handler's exception and answers 500 with an empty body. The following
// request to "/fine" shows the server still serves. Its sink is a temporary file, so the test can
// then check that the message is logged and the query's password value is not.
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
  // The password in the query lets the test check that the logged fault masks query secrets.
  auto res = cli.Get("/boom?password=hunter2");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "");
  res = cli.Get("/fine");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "fine");
  // Rewinds the sink's file to read back what Recovery wrote. buf starts zeroed and at most sizeof
  // buf - 1 bytes are read, so it stays NUL-terminated for the string searches.
  std::rewind(errors);
  char buf[4096] = {};
  std::fread(buf, 1, sizeof buf - 1, errors);
  EXPECT_NE(std::string(buf).find("handler fault"), std::string::npos) << buf;
  EXPECT_EQ(std::string(buf).find("hunter2"), std::string::npos) << buf;
}

// Allowed hosts: none at all, "localhost" in any case, with or without a port, any 127.x.y.z, and
// "[::1]". Names that merely begin with a loopback name, and LAN addresses, are refused. Origins
// on a loopback host pass whatever their port. "null" in any case, foreign sites, a scheme written
// in capitals and suffix tricks are refused. The custom-scheme origin in the table passes.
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
      {"127.0.0.1", "null", 403},  // a sandboxed frame, a data: or file: page
      {"127.0.0.1", "NULL", 403},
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
    // A header is added only when the case gives one, so the empty-host and empty-origin cases
    // send requests without it.
    if (!c.host.empty()) req.headers.emplace("Host", c.host);
    if (!c.origin.empty()) req.headers.emplace("Origin", c.origin);
    // A fresh client per case, so that no kept-alive connection carries over from the case before.
    auto cli = server.Client();
    auto res = cli.send(req);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << "Host " << c.host << " Origin " << c.origin;
  }
}

// With the opaque origin allowed (a desktop interface loaded from local
// files), "null" passes and every other check stays.
TEST(EngineTest, TheOpaqueOriginPassesOnlyWhenAllowed) {
  TestServer server([](Engine& e) {
    e.Use(HostGuard("127.0.0.1", /*allow_null_origin=*/true));
    e.Root().Handle("GET", "/x", "x", [](Context& c) { c.String(200, "ok"); });
  });
  const std::pair<std::string, int> cases[] = {
      {"null", 200}, {"http://localhost:3000", 200}, {"https://evil.example", 403}, {"http://null", 403}};
  for (const auto& [origin, status] : cases) {
    auto res = server.Client().Get("/x", {{"Origin", origin}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, status) << origin;
  }
  // The free function OriginAllowed refuses "null" unless its second argument asks for it.
  EXPECT_FALSE(OriginAllowed("null"));
  EXPECT_TRUE(OriginAllowed("null", true));
}

// The access log goes to a temporary file, and the program log to a per-process file named with
// the pid, so that parallel runs do not share it. Debug level makes RequestLogger write its lines.
// Query keys are masked whatever their case ("api_KEY") or escaping ("Recover%5FToken"), and
// "page" is kept. In the login form, key_pem and password are masked and "tags" stays. On
// reset_password, "id" and "tips" are both masked.
TEST(EngineTest, AccessAndRequestLogsMaskSecrets) {
  std::FILE* access = std::tmpfile();
  const std::string program_log = (std::filesystem::temp_directory_path() /
                                   ("services_test_log_" + std::to_string(::getpid()) + ".log"))
                                      .string();
  // ASSERT here stops the test before the server is built if the program log cannot be redirected.
  ASSERT_TRUE(base::log::SetOutputFile(program_log));
  base::log::SetLevel(base::log::Level::kDebug);
  {
    // The server lives in this block, so it is stopped and its threads joined before either log is
    // read back.
    TestServer server([access](Engine& e) {
      e.Use(AccessLog(std::make_shared<LogSink>(access)));
      auto& g = e.Group("/api/v1");
      g.Use("debugMiddleware", RequestLogger(true));
      g.Handle("POST", "/login", "login", [](Context& c) { c.String(200, "ok"); });
      g.Handle("POST", "/reset_password", "reset", [](Context& c) { c.String(200, "ok"); });
    });
    auto cli = server.Client();
    auto res = cli.Post("/api/v1/login?api_KEY=K3Y&page=2&Recover%5FToken=T0K", "password=s3cret&tags=web&key_pem=PEM",
                        "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
    // The reset id unlocks the recovery window: it is masked like a password.
    res = cli.Post("/api/v1/reset_password", "id=R3SET-ID&tips=T1P", "application/x-www-form-urlencoded");
    ASSERT_TRUE(res);
  }
  // Puts logging back to stderr at info level, so tests after this one do not write into the
  // removed file.
  base::log::SetOutputStderr();
  base::log::SetLevel(base::log::Level::kInfo);
  std::ifstream in(program_log);
  std::string logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(program_log);
  std::rewind(access);
  char buf[4096] = {};
  std::fread(buf, 1, sizeof buf - 1, access);
  const std::string accessed = buf;
  // No secret may appear in either log, whether raw or as part of a longer line.
  for (std::string_view secret : {"K3Y", "T0K", "s3cret", "PEM", "R3SET-ID"}) {
    EXPECT_EQ(accessed.find(secret), std::string::npos) << accessed;
    EXPECT_EQ(logged.find(secret), std::string::npos) << logged;
  }
  // The access log is expected to keep the target with masked values and its escapes as sent,
  // between quotes.
  EXPECT_NE(accessed.find("\"/api/v1/login?api_KEY=***&page=2&Recover%5FToken=***\""), std::string::npos) << accessed;
  // The post map lists keys in sorted order, each value in brackets, so this exact text pins both
  // the masking and the format.
  EXPECT_NE(logged.find("request: /api/v1/login?api_KEY=***&page=2&Recover%5FToken=***, "
                        "post: map[key_pem:[***] password:[***] tags:[web]]"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("post: map[id:[***] tips:[***]]"), std::string::npos) << logged;
}

// Twenty handlers that each wait for all twenty to have started: they finish
// only if they run at the same time.
TEST(EngineTest, BlockedHandlersDoNotHoldUpOthers) {
  // Twenty matches the number of clients started below. Each handler must see all twenty arrivals
  // to answer "together".
  constexpr int kSlow = 20;
  auto mu = std::make_shared<std::mutex>();
  auto cv = std::make_shared<std::condition_variable>();
  auto started = std::make_shared<int>(0);
  // Captured by value: each handler copy holds the same shared_ptrs, so all twenty count into one
  // started and wait on one condition variable.
  TestServer server([=](Engine& e) {
    e.Root().Handle("GET", "/slow", "slow", [=](Context& c) {
      std::unique_lock lock(*mu);
      ++*started;
      cv->notify_all();
      // Waits until every handler has started, up to the ceiling. If the engine ran fewer than
      // twenty at once, the waiting ones time out and answer "alone".
      bool all = cv->wait_for(lock, helper::testing::kWaitCeiling, [&] { return *started >= kSlow; });
      c.String(200, all ? "together" : "alone");
    });
  });
  std::vector<std::thread> clients;
  // Sized up front so each client thread writes only its own slot. No lock is needed, and join
  // happens before the reads.
  std::vector<std::string> bodies(kSlow);
  for (int i = 0; i < kSlow; ++i) {
    clients.emplace_back([&, i] {
      auto cli = server.Client();
      auto res = cli.Get("/slow");
      bodies[i] = res ? res->body : "no answer";
    });
  }
  for (auto& t : clients) t.join();
  for (const auto& b : bodies) EXPECT_EQ(b, "together");
}

// Twenty handlers blocked at once (as RSA-8192 key generation blocks for a
// minute) leave the heartbeat answering. They stay blocked until the
// heartbeat has answered, or longer than the heartbeat is waited for.
TEST(EngineTest, TwentyBlockedHandlersDoNotDelayTheHeartbeat) {
  // The blocked handlers wait on released for up to twice the ceiling. The heartbeat client gives
  // up after one ceiling, so a heartbeat stuck behind them would fail rather than pass late.
  constexpr int kBlocked = 20;
  auto mu = std::make_shared<std::mutex>();
  auto cv = std::make_shared<std::condition_variable>();
  auto started = std::make_shared<int>(0);
  auto released = std::make_shared<bool>(false);
  TestServer server([=](Engine& e) {
    e.Root().Handle("GET", "/api/v1/key/slow", "slow", [=](Context& c) {
      std::unique_lock lock(*mu);
      ++*started;
      cv->notify_all();
      // Waits for the release, or at most twice the ceiling, and then answers "done" either way.
      cv->wait_for(lock, 2 * helper::testing::kWaitCeiling, [&] { return *released; });
      c.String(200, "done");
    });
    e.Root().Handle("GET", "/api/v1/heartbeat", "heartbeat", [](Context& c) { c.String(200, "alive"); });
  });
  std::vector<std::thread> clients;
  std::vector<std::string> bodies(kBlocked);
  for (int i = 0; i < kBlocked; ++i) {
    clients.emplace_back([&, i] {
      auto cli = server.Client();
      auto res = cli.Get("/api/v1/key/slow");
      bodies[i] = res ? res->body : "no answer";
    });
  }
  {
    std::unique_lock lock(*mu);
    // The heartbeat is sent only once all twenty are inside their handlers, so it cannot slip
    // through before the pool is busy.
    EXPECT_TRUE(cv->wait_for(lock, helper::testing::kWaitCeiling, [&] { return *started == kBlocked; }));
  }
  auto cli = server.Client();
  // Shorter than the blocked handlers' wait: a heartbeat queued behind them gets no answer within
  // this time.
  cli.set_read_timeout(helper::testing::kWaitCeiling);
  auto res = cli.Get("/api/v1/heartbeat");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "alive");
  {
    // released is set under the lock, so each handler's wait predicate sees it.
    std::lock_guard lock(*mu);
    EXPECT_EQ(*started, kBlocked) << "the heartbeat waited for a blocked handler";
    *released = true;
  }
  // Wakes the handlers after the lock is released; they then answer "done" and their client
  // threads finish.
  cv->notify_all();
  for (auto& t : clients) t.join();
  for (const auto& b : bodies) EXPECT_EQ(b, "done");
}

// ---------------------------------------------------------------------------
// Limits and protocol cases, driven over raw sockets

int CountOf(const std::string& text, std::string_view needle) {
  // Counts overlapping matches as well, because each search resumes one past the last match: "aaa"
  // holds "aa" twice.
  int n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Resident memory of this process in KiB, read without allocating: under
// AddressSanitizer freed blocks stay resident for a while, so a reader that
// allocated would raise the figure with every sample it took, and the more
// so the longer a busy machine made the test run.
long ResidentKiB() {
  // The second number in /proc/self/statm is resident pages, scaled by the page size in KiB. With
  // 4096-byte pages, 1000 pages give 4000 KiB. Any failure to open, read or parse gives 0. The
  // buffer is on the stack and read with one byte spare for the NUL.
  char text[128];
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  text[n] = '\0';
  long size = 0;
  long resident = 0;
  if (std::sscanf(text, "%ld %ld", &size, &resident) != 2) return 0;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// The largest resident memory seen while it runs.
class ResidentPeak {
 public:
  // peak_ is declared before thread_, so it is initialized before the sampling thread starts. The
  // thread samples every 2 ms. The compare-exchange raises peak_ only when the new sample is
  // higher; on failure it reloads seen and tries again while now is still larger.
  ResidentPeak() : thread_([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        long now = ResidentKiB();
        long seen = peak_.load();
        while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }) {}
  // Asks the sampler to stop, waits for it to finish, and returns the highest figure it recorded.
  long Stop() {
    thread_.request_stop();
    thread_.join();
    return peak_.load();
  }

 private:
  std::atomic<long> peak_{0};
  std::jthread thread_;
};

// "/echo" answers the method, the target's length and the "n" query value. "/echo?n=1" is 9
// characters, so it answers "GET 9 1". "/size" answers the body's byte count, or 400 with the read
// error.
void EchoRoutes(Engine& e) {
  e.Root().Handle("GET", "/echo", "echo", [](Context& c) {
    c.String(200, c.Method() + " " + std::to_string(c.Target().size()) + " " + c.Query("n"));
  });
  e.Root().Handle("POST", "/size", "size", [](Context& c) {
    auto body = c.Body();
    c.String(body ? 200 : 400, body ? std::to_string((*body)->size()) : body.error().message());
  });
}

// Three requests written in one send must be answered in order on one connection. Only the last
// asks for close, so ReadToEnd ends after the third answer. "\r\n\r\n3" finds the second answer's
// body, "3", right after its headers.
TEST(EngineTest, PipelinedRequestsAreAllAnswered) {
  TestServer server(EchoRoutes);
  RawClient raw(server.port());
  ASSERT_TRUE(raw.Send("GET /echo?n=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                       "POST /size HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nabc"
                       "GET /echo?n=3 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  const std::string& got = raw.ReadToEnd();
  EXPECT_EQ(CountOf(got, "HTTP/1.1 200 OK"), 3) << got;
  const std::size_t first = got.find("GET 9 1");
  const std::size_t second = got.find("\r\n\r\n3");
  const std::size_t third = got.find("GET 9 3");
  EXPECT_NE(first, std::string::npos) << got;
  EXPECT_NE(second, std::string::npos) << got;
  EXPECT_NE(third, std::string::npos) << got;
  EXPECT_TRUE(first < second && second < third) << got;
}

// The request line and headers share one budget per server: the API server's
// is small, a side server's holds a phone's 64 KiB request line.
TEST(EngineTest, RequestLineAndHeaderBudgets) {
  // main_server uses the default options and side_server the side-server ones. The 60 KiB line is
  // refused with 414 by the first and served by the second. The flood is 20000 copies of "X-A:
  // b\r\n", 8 bytes each (160000 bytes), and is refused with 431 by both. A line of half the API
  // budget still fits.
  TestServer main_server(EchoRoutes);
  TestServer side_server(EchoRoutes, SideServerOptions());
  const std::string long_query(60 << 10, 'q');
  const std::string long_line = "GET /echo?n=" + long_query + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::string flood = "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (int i = 0; i < 20000; ++i) flood += "X-A: b\r\n";
  flood += "Connection: close\r\n\r\n";
  // A request line of exactly 64 KiB (without its line break).
  const std::string line_64k = "GET /echo?n=" + std::string((64 << 10) - 21, 'q') + " HTTP/1.1";
  const std::string full_line = line_64k + "\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  const std::string just_fits = "GET /echo?n=" + std::string(kMainHeaderBytes / 2, 'q') +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string what;
    const TestServer* server;
    const std::string* request;
    std::string status_line;
  };
  const Case cases[] = {
      {"60 KiB line, API server", &main_server, &long_line, "HTTP/1.1 414 "},
      {"60 KiB line, side server", &side_server, &long_line, "HTTP/1.1 200 OK"},
      {"64 KiB line, side server", &side_server, &full_line, "HTTP/1.1 200 OK"},
      {"half the API budget", &main_server, &just_fits, "HTTP/1.1 200 OK"},
      {"header flood, API server", &main_server, &flood, "HTTP/1.1 431 "},
      {"header flood, side server", &side_server, &flood, "HTTP/1.1 431 "},
  };
  ASSERT_EQ(line_64k.size(), 64u << 10);
  for (const auto& c : cases) {
    // A new raw connection per case, since each request asks for close and the answer is read to
    // the end.
    RawClient raw(c.server->port());
    raw.Send(*c.request);
    const std::string& got = raw.ReadToEnd();
    EXPECT_TRUE(got.starts_with(c.status_line)) << c.what << ": " << got.substr(0, 80);
  }
  // The echoed length is the query plus the 8 bytes of "/echo?n=", and the whole query comes back,
  // so the long line reached the handler uncut.
  RawClient raw(side_server.port());
  raw.Send(long_line);
  EXPECT_NE(raw.ReadToEnd().find("GET " + std::to_string(long_query.size() + 8) + " " + long_query), std::string::npos);
}

// The body cap counts the bytes received, chunked ones included; past it
// the answer is 413 and nothing more is kept.
TEST(EngineTest, BodiesOverTheCapAreAnswered413) {
  // The cap is lowered to 1 MiB here. Under it, eight 64 KiB chunks (524288 bytes) are read whole
  // and echoed as "524288".
  EngineOptions options;
  options.max_body_bytes = 1 << 20;
  TestServer server(EchoRoutes, options);
  const std::string piece(64 << 10, 'z');

  // Chunked, under the cap: read whole.
  {
    RawClient raw(server.port());
    std::string req = "POST /size HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    // Chunk wraps a piece in chunked framing.
    for (int i = 0; i < 8; ++i) req += Chunk(piece);
    ASSERT_TRUE(raw.Send(req + "0\r\n\r\n"));
    EXPECT_NE(raw.ReadToEnd().find("\r\n\r\n" + std::to_string(8 * piece.size())), std::string::npos)
        << raw.Received().substr(0, 200);
  }
  // Chunked, over the cap: refused while it arrives, long before its end.
  {
    RawClient raw(server.port());
    ASSERT_TRUE(raw.Send("POST /size HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"));
    std::size_t sent = 0;
    // Keeps sending 64 KiB chunks until any answer arrives or 64 MiB has gone. Poll with zero wait
    // collects what has arrived without blocking the sender.
    while (sent < (64u << 20) && raw.Received().empty()) {
      if (!raw.Send(Chunk(piece))) break;
      sent += piece.size();
      raw.Poll(std::chrono::milliseconds(0));
    }
    raw.ReadToEnd();
    EXPECT_TRUE(raw.Received().starts_with("HTTP/1.1 413 ")) << raw.Received().substr(0, 80);
    // An answer within 8 MiB of sending shows the refusal came while the body was still arriving,
    // not after reading to the end.
    EXPECT_LT(sent, 8u << 20) << "kept reading far past the cap";
  }
  // A declared length over the cap: refused before the body is read.
  {
    RawClient raw(server.port());
    // 2097152 is 2 MiB, above the 1 MiB cap, and no body follows, so the 413 can only come from
    // the declared length.
    ASSERT_TRUE(raw.Send("POST /size HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2097152\r\n\r\n"));
    EXPECT_TRUE(raw.ReadToEnd().starts_with("HTTP/1.1 413 ")) << raw.Received().substr(0, 80);
  }
  // The server goes on.
  auto res = server.Client().Post("/size", "abc", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "3");
}

// A client that keeps sending after its 413 is cut off soon after.
TEST(EngineTest, AClientThatIgnoresThe413IsCutOff) {
  // The client keeps sending after its 413. Once the server closes, Send fails and the loop ends.
  // 256 MiB bounds the loop if it never does.
  EngineOptions options;
  options.max_body_bytes = 1 << 20;
  TestServer server(EchoRoutes, options);
  RawClient raw(server.port());
  ASSERT_TRUE(raw.Send("POST /size HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"));
  const std::string chunk = Chunk(std::string(64 << 10, 'z'));
  std::uint64_t sent = 0;
  while (sent < (256u << 20) && raw.Send(chunk)) sent += 64 << 10;
  // The cap, the drain allowance and what the two sockets' buffers hold.
  EXPECT_LT(sent, options.max_body_bytes + kDrainAfterRefusal + (32u << 20));
  EXPECT_TRUE(raw.ReadToEnd().starts_with("HTTP/1.1 413 ")) << raw.Received().substr(0, 80);
}

// Bodies other than multipart forms: past kBodyMemory they wait in a
// temporary file and still read back whole; past kMaxBodyBytes a handler
// that reads them gets an error.
TEST(EngineTest, LargeBodiesReadBackWholeUpToTheirLimit) {
  // Uses the default options. The value is three times kBodyMemory plus 17, so it must be read
  // back from the temporary file.
  TestServer server([](Engine& e) {
    e.Root().Handle("POST", "/form", "form", [](Context& c) {
      auto v = c.GetPostForm("v");
      c.String(200, v ? *v : "absent");
    });
    e.Root().Handle("POST", "/size", "size", [](Context& c) {
      auto body = c.Body();
      c.String(body ? 200 : 400, body ? std::to_string((*body)->size()) : body.error().message());
    });
  });
  std::string value(kBodyMemory * 3 + 17, 'v');
  // A 'w' every 1000 bytes makes a shifted, dropped or repeated stretch of the value show up as a
  // mismatch.
  for (std::size_t i = 0; i < value.size(); i += 1000) value[i] = 'w';
  auto res = server.Client().Post("/form", "v=" + value, "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->body == value) << "the value did not read back whole";

  // Exactly kMaxBodyBytes is read; one byte more makes Body() fail with the message checked below.
  res = server.Client().Post("/size", std::string(kMaxBodyBytes, 'b'), "application/octet-stream");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, std::to_string(kMaxBodyBytes));
  res = server.Client().Post("/size", std::string(kMaxBodyBytes + 1, 'b'), "application/octet-stream");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, "http: request body too large");
}

// A gated request (here: from another web site) is refused on its headers:
// the answer comes before any of its body is sent.
TEST(EngineTest, BodyGateRefusesBeforeTheBodyIsReceived) {
  // ran counts handler runs; it must stay 0, since neither request sends its body.
  auto ran = std::make_shared<std::atomic<int>>(0);
  TestServer server([ran](Engine& e) {
    e.Use(HostGuard("127.0.0.1"));
    // The gate runs on the headers alone, before any body is read. Only requests from an allowed
    // site are let on to wait for their body.
    e.UseBodyGate([](const Context& c) { return SiteAllowed(c, "127.0.0.1"); });
    e.Root().Handle("POST", "/upload", "upload", [ran](Context& c) {
      ++*ran;
      c.String(200, "ok");
    });
  });
  // Declares 52428800 bytes (50 MiB) of multipart body, none of which is ever sent.
  const std::string head = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 52428800\r\n"
                           "Content-Type: multipart/form-data; boundary=b\r\n";
  RawClient refused(server.port());
  ASSERT_TRUE(refused.Send(head + "Origin: https://evil.example\r\n\r\n"));
  EXPECT_TRUE(refused.ReadToEnd().starts_with("HTTP/1.1 403 ")) << refused.Received().substr(0, 80);
  // The same headers from the desktop interface wait for their body.
  RawClient allowed(server.port());
  ASSERT_TRUE(allowed.Send(head + "Origin: http://127.0.0.1:12200\r\n\r\n"));
  // No answer within a second: the allowed request is left waiting for its 50 MiB body, and its
  // handler has not run.
  EXPECT_FALSE(allowed.WaitFor("HTTP/1.1", std::chrono::seconds(1)));
  EXPECT_EQ(ran->load(), 0);
}

// A multipart file far above the memory limit streams to its temporary file:
// resident memory grows by a small part of its size.
TEST(EngineTest, MultipartFilesStreamToDiskAsTheyArrive) {
  // 96 MiB is sent in 256 KiB pieces. The answer must show the file's size, its size on disk and
  // the "tags" value. The peak resident growth must stay under 24 << 10 KiB (24 MiB), a quarter of
  // the file. The temporary file exists while the handler runs and is expected gone once the
  // answer is read.
  constexpr std::size_t kFileBytes = 96u << 20;
  auto mu = std::make_shared<std::mutex>();
  auto seen = std::make_shared<std::vector<std::string>>();
  TestServer server([=](Engine& e) {
    e.Root().Handle("POST", "/upload", "upload", [=](Context& c) {
      auto files = c.FormFiles("file");
      if (files.size() != 1) return c.String(400, "no file");
      std::error_code ec;
      // The error_code overload yields an error instead of throwing, and the answer then reports 0
      // for the size on disk.
      const auto on_disk = std::filesystem::file_size(files[0]->temp_path, ec);
      {
        std::lock_guard lock(*mu);
        seen->push_back(files[0]->temp_path);
      }
      c.String(200, std::to_string(files[0]->size) + " " + std::to_string(ec ? 0 : on_disk) + " " +
                        c.PostForm("tags"));
    });
  });
  // The baseline is taken before sampling starts, so grown is measured against memory in use
  // before the upload.
  const long before = ResidentKiB();
  ResidentPeak peak;
  RawClient raw(server.port());
  const std::string head = "--XyZ\r\nContent-Disposition: form-data; name=\"tags\"\r\n\r\nweb\r\n"
                           "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n"
                           "Content-Type: application/octet-stream\r\n\r\n";
  const std::string tail = "\r\n--XyZ--\r\n";
  // Content-Length is the sum of the part headers, the file and the closing delimiter, so the
  // server expects exactly what is sent.
  ASSERT_TRUE(raw.Send("POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                       "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
                       std::to_string(head.size() + kFileBytes + tail.size()) + "\r\n\r\n" + head));
  const std::string piece(256 << 10, '\x2d');  // dashes: a boundary look-alike throughout
  for (std::size_t sent = 0; sent < kFileBytes; sent += piece.size()) ASSERT_TRUE(raw.Send(piece));
  ASSERT_TRUE(raw.Send(tail));
  // Allows up to a minute for the answer, since the whole 96 MiB must be received and written
  // first.
  const std::string& got = raw.ReadToEnd(std::chrono::seconds(60));
  const long grown = peak.Stop() - before;
  EXPECT_NE(got.find("\r\n\r\n" + std::to_string(kFileBytes) + " " + std::to_string(kFileBytes) + " web"),
            std::string::npos)
      << got.substr(0, 300);
  EXPECT_LT(grown, 24 << 10) << "resident memory grew by " << grown << " KiB for a 96 MiB upload";
  std::lock_guard lock(*mu);
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(seen->front())) << "temporary file left behind";
}

// A quoted boundary is accepted, and so is a final delimiter without a line break. A body without
// its closing delimiter, a content type without a boundary, a delimiter followed by other bytes,
// and a part header longer than kMaxPartHeaderBytes each make Multipart() fail with 400.
TEST(EngineTest, MultipartBodiesThatDoNotParseAreErrors) {
  TestServer server([](Engine& e) {
    e.Root().Handle("POST", "/upload", "upload", [](Context& c) {
      auto form = c.Multipart();
      c.String(form ? 200 : 400, form ? "parsed" : form.error().message());
    });
  });
  const std::string part = "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n";
  struct Case {
    std::string what, type, body;
    int status;
  };
  const Case cases[] = {
      {"complete", "multipart/form-data; boundary=b", part + "--b--\r\n", 200},
      {"quoted boundary", "multipart/form-data; boundary=\"b\"", part + "--b--", 200},
      {"no closing delimiter", "multipart/form-data; boundary=b", part, 400},
      {"no boundary", "multipart/form-data", part + "--b--\r\n", 400},
      {"garbage after delimiter", "multipart/form-data; boundary=b", "--bxx\r\n\r\n--b--", 400},
      {"header block too long", "multipart/form-data; boundary=b",
       "--b\r\nX: " + std::string(kMaxPartHeaderBytes + 10, 'h') + "\r\n\r\n1\r\n--b--", 400},
  };
  for (const auto& c : cases) {
    // A fresh client per case, so one refused body cannot affect the next request.
    auto res = server.Client().Post("/upload", c.body, c.type);
    ASSERT_TRUE(res) << c.what;
    EXPECT_EQ(res->status, c.status) << c.what << ": " << res->body;
  }
  // Form values share the memory limit plus kMultipartValueExtra.
  const std::string big_value = "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n" +
                                std::string(kMultipartMemory + kMultipartValueExtra + 1, 'v') + "\r\n--b--";
  auto big = server.Client().Post("/upload", big_value, "multipart/form-data; boundary=b");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->body, "multipart: message too large");
  std::string many;
  // The loop runs while i <= kMaxMultipartParts, so it adds kMaxMultipartParts + 1 parts, one more
  // than allowed.
  for (std::size_t i = 0; i <= kMaxMultipartParts; ++i) many += part;
  auto res = server.Client().Post("/upload", many + "--b--", "multipart/form-data; boundary=b");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "multipart: message too large");
}

// A 300000-byte upload to a path with no route, or with a method the path lacks, is expected to
// get the plain 404 page, the same as a request without a body.
TEST(EngineTest, MultipartToAnUnknownPathOrMethodAnswers404) {
  TestServer server([](Engine& e) {
    e.Root().Handle("POST", "/upload", "upload", [](Context& c) { c.String(200, "ok"); });
  });
  httplib::MultipartFormDataItems items = {{"file", std::string(300000, 'f'), "f.pem", "application/octet-stream"}};
  for (auto [method, path] : {std::pair{"POST", "/nowhere"}, std::pair{"PUT", "/upload"}}) {
    auto cli = server.Client();
    auto res = std::string(method) == "POST" ? cli.Post(path, items) : cli.Put(path, items);
    ASSERT_TRUE(res) << method << " " << path;
    EXPECT_EQ(res->status, 404) << method << " " << path;
    EXPECT_EQ(res->body, "404 page not found");
  }
}

// Three connections fill the limit. The five-second read time-out frees places from clients that
// stay silent, and is long compared with how long opening the three takes.
TEST(EngineTest, ConnectionLimitAndReadTimeout) {
  EngineOptions options;
  options.max_connections = 3;
  options.read_timeout = std::chrono::seconds(5);
  TestServer server(EchoRoutes, options);
  const std::string request = "GET /echo?n=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // Three kept-alive connections fill the limit; a fourth is closed unanswered.
  // (The read time-out, which would free their places, is far longer than
  // the test takes to open them all.)
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawClient>(server.port()));
    held.back()->Send(request);
    // Waiting for each answer confirms the connection is accepted and held before the next is
    // opened.
    ASSERT_TRUE(held.back()->WaitFor("GET 9 1")) << "connection " << i;
  }
  {
    RawClient extra(server.port());
    extra.Send(request);
    // The fourth connection is expected to end with nothing received, neither an answer nor an
    // error page.
    EXPECT_EQ(extra.ReadToEnd(std::chrono::seconds(5)), "");
  }
  // A client that goes silent in the middle of its request is closed by the
  // server after the read time-out, which frees its place.
  RawClient& silent = *held.front();
  // An unfinished header line, so the server is left waiting for the rest until its read time-out.
  silent.Send("GET /echo HTTP/1.1\r\nHost: 127");
  silent.ReadToEnd();
  EXPECT_TRUE(silent.Ended()) << "the silent connection was not closed";
  // Closes every held connection, freeing all three places.
  held.clear();
  // The server notices the closed connections in its own time (late on a
  // loaded machine); until then a new one is turned away at once.
  EXPECT_TRUE(helper::testing::WaitUntil([&] {
    RawClient again(server.port());
    again.Send(request);
    return again.WaitFor("GET 9 1");  // a connection turned away ends at once
  }));
}

// The read time-out is the client's silence: a handler that works for longer
// (an 8192-bit key takes minutes on a busy machine) still gets its answer
// out, on a fresh connection and on a kept-alive one. (The client's own
// silences between requests stay far below the read time-out.)
TEST(EngineTest, AHandlerSlowerThanTheReadTimeoutStillAnswers) {
  // The handler sleeps twice the read time-out, six seconds against three. The GET and the form
  // POST go over one client. The raw connection is first answered once, then sends the slow
  // request on the same kept-alive connection. The slow handler must answer in every case.
  EngineOptions options;
  options.read_timeout = std::chrono::seconds(3);
  TestServer server(
      [read_timeout = options.read_timeout](Engine& e) {
        EchoRoutes(e);
        auto slow = [read_timeout](Context& c) {
          // Both routes share this lambda. On GET there is no form, so PostForm("v") is empty and
          // the answer ends in a space.
          std::this_thread::sleep_for(2 * read_timeout);
          c.String(200, "late but here " + c.PostForm("v"));
        };
        e.Root().Handle("GET", "/slow", "slow", slow);
        e.Root().Handle("POST", "/slow", "slow", slow);
      },
      options);
  auto cli = server.Client();
  auto first = cli.Get("/slow");
  ASSERT_TRUE(first) << httplib::to_string(first.error());
  EXPECT_EQ(first->body, "late but here ");
  auto form = cli.Post("/slow", "v=1", "application/x-www-form-urlencoded");
  ASSERT_TRUE(form) << httplib::to_string(form.error());
  EXPECT_EQ(form->body, "late but here 1");
  RawClient raw(server.port());
  ASSERT_TRUE(raw.Send("GET /echo?n=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(raw.WaitFor("GET 9 1"));
  ASSERT_TRUE(raw.Send("GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  EXPECT_NE(raw.ReadToEnd().find("late but here"), std::string::npos) << raw.Received();
}

// One client address holds at most max_peer_connections; another address
// is still served.
TEST(EngineTest, OneClientAddressHoldsFewConnections) {
  // The peer limit is lowered to two, so a third connection from the same address is expected to
  // end with nothing received.
  EngineOptions options;
  options.max_peer_connections = 2;
  TestServer server(EchoRoutes, options);
  const std::string request = "GET /echo?n=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<RawClient>(server.port()));
    held.back()->Send(request);
    ASSERT_TRUE(held.back()->WaitFor("GET 9 1")) << "connection " << i;
  }
  RawClient third(server.port());
  third.Send(request);
  EXPECT_EQ(third.ReadToEnd(std::chrono::seconds(5)), "") << "a third connection of the same address";
  // A connection from a second loopback address is expected to be served while the first address
  // is at its limit.
  RawClient other(server.port(), "127.0.0.1", "127.0.0.2");
  ASSERT_TRUE(other.connected());
  other.Send(request);
  EXPECT_TRUE(other.WaitFor("GET 9 1")) << "another address: " << other.Received();
}

// A request must arrive whole within request_time however steadily it
// trickles in; the read time-out, far longer here, cannot be what closes
// these connections. A handler that works longer is not cut off, and a
// kept-alive connection serves its next request.
TEST(EngineTest, ARequestThatTricklesInIsClosedUnanswered) {
  // request_time is two seconds and read_timeout ten minutes. A client sending a byte every 50 ms
  // is never silent long enough for the read time-out, so only the request_time limit can close
  // it. The handler that sleeps three seconds, past request_time, must still answer, and the
  // pipelined request after it must be answered too.
  EngineOptions options;
  options.request_time = std::chrono::seconds(2);
  options.read_timeout = std::chrono::seconds(600);
  TestServer server(
      [](Engine& e) {
        EchoRoutes(e);
        e.Root().Handle("GET", "/slow", "slow", [](Context& c) {
          std::this_thread::sleep_for(std::chrono::seconds(3));
          c.String(200, "done");
        });
      },
      options);
  // One request trickles in inside its headers, the other inside a declared 100000-byte body.
  const std::string heads[] = {
      "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ",                          // in the headers
      "POST /size HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n",  // in the body
  };
  for (const std::string& head : heads) {
    RawClient slow(server.port());
    ASSERT_TRUE(slow.Send(head));
    bool open = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Sends a byte and polls for 50 ms, until the connection ends or two minutes pass. open stays
    // true only while both succeed.
    while (open && std::chrono::steady_clock::now() < deadline) {
      open = slow.Send("a") && slow.Poll(std::chrono::milliseconds(50));
    }
    EXPECT_FALSE(open) << head;
    // Nothing received: the connection is closed without any answer, not even an error status.
    EXPECT_EQ(slow.Received(), "") << head;
  }
  // Two requests at once: the second waits in the connection while the
  // first one's handler works.
  RawClient kept(server.port());
  ASSERT_TRUE(kept.Send("GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                        "GET /echo?n=2 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_TRUE(kept.WaitFor("GET 9 2", std::chrono::seconds(60))) << kept.Received();
  EXPECT_NE(kept.Received().find("done"), std::string::npos) << kept.Received();
}

// Forms and queries of many tiny pairs cost a node per pair: past
// kMaxFormPairs they are refused whole.
TEST(EngineTest, FormsAndQueriesAreBoundedInPairs) {
  // pairs(n) repeats "a=&" n times, giving n pairs with empty values.
  auto pairs = [](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "a=&";
    return out;
  };
  // The limit is kMaxFormPairs; one more pair refuses the whole text. Runs of bare "&" add no
  // pairs, so 100000 of them before "b=1" still leave one value. A bad escape's text is quoted
  // clipped: "a=" plus 62 sevens is shown, then the full length, 2 + 100000 + 3 = 100005 bytes.
  struct Case {
    std::string what, text;
    std::size_t values;
    std::string error;
  } cases[] = {
      {"at the limit", pairs(kMaxFormPairs), kMaxFormPairs, ""},
      {"one more", pairs(kMaxFormPairs + 1), 0, "too many pairs in a form or query (more than 1000)"},
      {"empty pairs do not count", std::string(100000, '&') + "b=1", 1, ""},
      {"a long bad escape is quoted clipped", "a=" + std::string(100000, '7') + "%zz", 0,
       "invalid URL escape in \"a=" + std::string(62, '7') + "...(100005 bytes)\""},
  };
  for (const auto& c : cases) {
    ParsedValues got = ParseURLEncoded(c.text);
    EXPECT_EQ(got.values.size(), c.values) << c.what;
    EXPECT_EQ(got.error ? got.error->message() : "", c.error) << c.what;
  }

  // The body holds "a=1" plus kMaxFormPairs more pairs, one over the limit, so the whole form is
  // refused and "a" reads back empty. The query is parsed apart and still has its one value.
  TestServer server([](Engine& e) {
    e.Root().Handle("POST", "/form", "form", [](Context& c) {
      auto form = c.PostFormValues();
      c.String(200, (form ? "form ok" : form.error().message()) + " a:" + c.PostForm("a") +
                        " q:" + std::to_string(c.QueryValues().size()));
    });
  });
  auto res = server.Client().Post("/form?q=1", "a=1&" + pairs(kMaxFormPairs), "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "too many pairs in a form or query (more than 1000) a: q:1");
  res = server.Client().Post("/form?q=1", "a=1", "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "form ok a:1 q:1");
}

// ---------------------------------------------------------------------------
// Session and login check

struct Answer {
  // Stays 0 when the request got no answer, since Send then returns a default Answer.
  int status = 0;
  std::string body;
  std::string set_cookie;
};

// SetUp sets the language to English, so the not-logged-in error reads "Not login", and TearDown
// sets it to "zh" afterwards. SessionStep is used on the whole engine. Login and open are
// registered before Auth and stay reachable without a session. Logout and private are registered
// after it and need one.
class SessionTest : public ::testing::Test {
 protected:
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

  // Sends a GET, or otherwise an empty text POST, adding the Cookie header only when one is given.
  // It returns the status, the body and the Set-Cookie header.
  Answer Send(const std::string& method, const std::string& path, const std::string& cookie) {
    auto cli = server_->Client();
    httplib::Headers headers;
    if (!cookie.empty()) headers.emplace("Cookie", cookie);
    auto res = method == "GET" ? cli.Get(path, headers) : cli.Post(path, headers, "", "text/plain");
    if (!res) return {};
    return {res->status, res->body, res->get_header_value("Set-Cookie")};
  }
  // Keeps only "name=value" from a Set-Cookie header, cutting at its first ';'. Without a ';',
  // find gives npos and substr keeps the whole string.
  static std::string CookiePair(const std::string& set_cookie) { return set_cookie.substr(0, set_cookie.find(';')); }

  std::shared_ptr<SessionStore> store_;
  std::unique_ptr<TestServer> server_;
};

// Auth is expected to refuse with this envelope at status 200, not with an HTTP error status.
const std::string kNotLogin = R"({"code":1101,"data":null,"error":"Not login"})";

// Max-Age=604800 is seven days (7 × 24 × 3600 seconds). The test expects the cookie to carry
// neither Secure nor SameSite nor Domain.
TEST_F(SessionTest, LoginSetsTheCookieWithItsAttributes) {
  Answer a = Send("GET", "/api/v1/login", "");
  EXPECT_EQ(a.body, "in");
  EXPECT_TRUE(a.set_cookie.starts_with("Tessellock=")) << a.set_cookie;
  EXPECT_TRUE(a.set_cookie.ends_with("; Path=/; Max-Age=604800; HttpOnly")) << a.set_cookie;
  for (std::string_view absent : {"Secure", "SameSite", "Domain"}) {
    EXPECT_EQ(a.set_cookie.find(absent), std::string::npos) << a.set_cookie;
  }
}

// A request through Auth with a valid session answers and sends the cookie again with a fresh
// Max-Age. An open route without a cookie sets none. Logout sends a new cookie value, and with it
// the private route is refused while the open one reports "no".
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

// A cookie value is a time, hex-encoded values and a MAC, joined by dots, as the "time moved on"
// and "mac left out" cases show. Each listed cookie must be refused: one from another store, a
// changed value or time, no MAC, one past kSessionMaxAge, a logged-out status, a status given as
// text, malformed text, or a cookie under another name.
TEST_F(SessionTest, CookiesThatDoNotVerifyCountAsLoggedOut) {
  const std::string good = CookiePair(Send("GET", "/api/v1/login", "").set_cookie);
  const std::string value = good.substr(good.find('=') + 1);
  const auto now = std::time(nullptr);
  SessionStore earlier_run(std::string(32, '\x02'));
  const std::string logged_in = json({{"login_status", 1}}).dump();
  // Writes each byte as two lowercase hex digits: "{" becomes "7b".
  auto hex = [](std::string_view s) {
    std::string out;
    for (unsigned char ch : s) out += fmt::format("{:02x}", ch);
    return out;
  };
  std::string altered = value;
  // XOR with 1 changes the character two past the first dot, which lies inside the encoded values,
  // so the MAC no longer matches.
  altered[value.find('.') + 2] ^= 1;  // one digit of the encoded values
  // rfind finds the last dot, and the substring keeps that dot, so it can be appended directly
  // after the hex values.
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
    // Every bad cookie must get the same answer as no cookie at all: status 200 with the
    // not-logged-in envelope.
    Answer a = Send("POST", "/api/v1/private", c.cookie);
    EXPECT_EQ(a.status, 200) << c.what;
    EXPECT_EQ(a.body, kNotLogin) << c.what;
  }
  // The good cookie still works, also among other cookies.
  EXPECT_EQ(Send("POST", "/api/v1/private", "a=b; " + good + "; c=d").body, "secret area");
}

}  // namespace
}  // namespace server
