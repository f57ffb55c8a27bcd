#include "pkg/helper/httpclient/httpclient.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "pkg/helper/httpclient/testing.h"

namespace httpclient {
namespace {

using namespace std::chrono_literals;
using testing::Process;
using testing::TempDir;

std::string SourceDir() {
  const char* dir = std::getenv("TL_SOURCE_DIR");
  return dir ? dir : ".";
}

// One HTTPS test server (certificate from a test CA that TL_CA_FILE names)
// and one plain HTTP server for the whole suite.
class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    ASSERT_TRUE(testing::MakeTestPKI(dir_->path())) << "openssl could not make the test CA";
    testing::InitConfig(dir_->path(), dir_->File("ca.pem"));
    const std::string script = SourceDir() + "/pkg/helper/httpclient/testdata/test_server.py";
    https_ = new Process({"python3", script, dir_->File("server.pem"), dir_->File("server.key")});
    https_port_ = std::atoi(https_->FirstLine().c_str());
    http_ = new Process({"python3", script});
    http_port_ = std::atoi(http_->FirstLine().c_str());
  }
  static void TearDownTestSuite() {
    delete https_;
    delete http_;
    delete dir_;
  }
  void SetUp() override {
    ASSERT_GT(https_port_, 0) << "python3 HTTPS test server did not start";
    ASSERT_GT(http_port_, 0) << "python3 HTTP test server did not start";
  }
  static std::string S(const std::string& path) { return "https://127.0.0.1:" + std::to_string(https_port_) + path; }
  static std::string P(const std::string& path) { return "http://127.0.0.1:" + std::to_string(http_port_) + path; }

  static inline TempDir* dir_ = nullptr;
  static inline Process* https_ = nullptr;
  static inline Process* http_ = nullptr;
  static inline int https_port_ = 0;
  static inline int http_port_ = 0;
};

TEST_F(HttpClientTest, SendsMethodHeadersAndBody) {
  Request req;
  req.method = "POST";
  req.url = S("/echo?x=1");
  req.headers = {{"Content-Type", "application/jose+json"}, {"X-B", "2"}, {"X-A", "1"}, {"X-Empty", ""}};
  req.body = R"({"payload":"e30"})";
  auto resp = Do(req);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->url, S("/echo?x=1"));
  auto got = nlohmann::json::parse(resp->body);
  EXPECT_EQ(got["method"], "POST");
  EXPECT_EQ(got["path"], "/echo?x=1");
  EXPECT_EQ(got["body"], req.body);
  std::vector<std::string> names;
  for (const auto& h : got["headers"]) {
    names.push_back(h[0]);
    if (h[0] == "Content-Type") {
      EXPECT_EQ(h[1], "application/jose+json");
    }
    if (h[0] == "X-Empty") {
      EXPECT_EQ(h[1], "");
    }
  }
  // Our headers in our order; nothing libcurl would add on its own.
  auto pos = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(pos("Content-Type"), pos("X-B"));
  EXPECT_LT(pos("X-B"), pos("X-A"));
  EXPECT_LT(pos("X-A"), pos("X-Empty"));
  EXPECT_EQ(std::count(names.begin(), names.end(), "Expect"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "Accept"), 0);

  // Methods without body, and HEAD.
  for (const char* method : {"GET", "DELETE", "PUT"}) {
    SCOPED_TRACE(method);
    Request r;
    r.method = method;
    r.url = S("/echo");
    auto a = Do(r);
    ASSERT_TRUE(a.has_value()) << a.error().message();
    EXPECT_EQ(nlohmann::json::parse(a->body)["method"], method);
  }
  Request head;
  head.method = "HEAD";
  head.url = S("/headers");
  auto h = Do(head);
  ASSERT_TRUE(h.has_value()) << h.error().message();
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->body, "");
  EXPECT_EQ(h->HeaderValues("set-cookie").size(), 2u);
}

TEST_F(HttpClientTest, RepeatedHeadersAreKept) {
  auto resp = Do({.url = S("/headers")});
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->HeaderValues("set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(resp->HeaderValues("X-MULTI"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(resp->Header("x-Multi"), "one");
  EXPECT_EQ(resp->Header("Content-Length"), "2");
  EXPECT_EQ(resp->Header("Absent"), std::nullopt);
  EXPECT_TRUE(resp->HeaderValues("Absent").empty());
}

TEST_F(HttpClientTest, TrustComesFromTheCAFileSetting) {
  testing::InitConfig(dir_->path(), "");
  auto untrusted = Do({.url = S("/echo")});
  testing::InitConfig(dir_->path(), dir_->File("ca.pem"));
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_TRUE(untrusted.error().message().starts_with("do req: ")) << untrusted.error().message();
  EXPECT_TRUE(Do({.url = S("/echo")}).has_value());
  // The certificate names 127.0.0.1 and localhost, and nothing else.
  auto wrong_name = Do({.url = "https://127.0.0.2:" + std::to_string(https_port_) + "/echo"});
  EXPECT_FALSE(wrong_name.has_value());
}

TEST_F(HttpClientTest, BodyCap) {
  struct Case {
    int n;
    std::size_t cap;
    bool ok;
  } cases[] = {{1000, 1000, true}, {1001, 1000, false}, {0, 0, true}, {1, 0, false}, {300000, 200000, false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.n);
    auto resp = Do({.url = S("/big?n=" + std::to_string(tc.n)), .max_body = tc.cap});
    if (tc.ok) {
      ASSERT_TRUE(resp.has_value()) << resp.error().message();
      EXPECT_EQ(resp->body.size(), static_cast<size_t>(tc.n));
    } else {
      ASSERT_FALSE(resp.has_value());
      EXPECT_TRUE(base::Is(resp.error(), ErrBodyTooLarge));
      EXPECT_EQ(resp.error().message(), "do req: read body: body larger than " + std::to_string(tc.cap) + " bytes");
      ASSERT_NE(resp.error().As<ReadFailure>(), nullptr);
      EXPECT_EQ(resp.error().As<ReadFailure>()->status, 200);
    }
  }
  // A body that cannot be read carries the status that came with it: over
  // the cap, and a connection that ends before the promised body.
  struct Failed {
    std::string url;
    const base::Error* kind;
    long status;
  } failures[] = {
      {S("/big?n=2000&code=503"), &ErrBodyTooLarge, 503},
      {P("/short?code=502"), &ErrReadBody, 502},
      {P("/short"), &ErrReadBody, 200},
  };
  for (const Failed& f : failures) {
    SCOPED_TRACE(f.url);
    auto failed = Do({.url = f.url, .max_body = 1000});
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(base::Is(failed.error(), *f.kind)) << failed.error().message();
    const ReadFailure* read = failed.error().As<ReadFailure>();
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->status, f.status);
  }
  // Other failures carry none.
  auto refused = Do({.url = "http://127.0.0.1:1/"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().As<ReadFailure>(), nullptr);
}

TEST_F(HttpClientTest, SchemesAndRedirects) {
  const std::string self = S("/echo");
  struct Case {
    std::string url;
    int redirects;
    long status;        // 0: an error is expected
    std::string error;  // expected start of the error text
    std::string final_url;
  } cases[] = {
      {"ftp://127.0.0.1:1/x", 5, 0, "do req: unsupported protocol scheme \"ftp\"", ""},
      {"file:///etc/hostname", 5, 0, "do req: unsupported protocol scheme \"file\"", ""},
      {"http://[::1", 0, 0, "do req: parse url: ", ""},
      {"/relative", 0, 0, "do req: parse url: ", ""},
      {S("/redirect?to=/echo"), 0, 302, "", S("/redirect?to=/echo")},  // not followed
      {S("/redirect?to=/echo"), 1, 200, "", S("/echo")},               // relative Location
      {S("/redirect?to=" + P("/echo")), 1, 200, "", P("/echo")},       // https to http
      {S("/redirect?to=file:///etc/hostname"), 3, 0, "do req: ", ""},
      {S("/redirect?to=ftp://127.0.0.1:1/"), 3, 0, "do req: ", ""},
      {S("/redirect?to=/redirect%3Fto%3D/echo"), 1, 0, "do req: ", ""},  // one too many
      {S("/redirect?to=/redirect%3Fto%3D/echo"), 2, 200, "", S("/echo")},
      {S("/status?code=503"), 0, 503, "", S("/status?code=503")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url + " redirects " + std::to_string(tc.redirects));
    auto resp = Do({.url = tc.url, .max_redirects = tc.redirects});
    if (tc.status == 0) {
      ASSERT_FALSE(resp.has_value());
      EXPECT_TRUE(resp.error().message().starts_with(tc.error)) << resp.error().message();
    } else {
      ASSERT_TRUE(resp.has_value()) << resp.error().message();
      EXPECT_EQ(resp->status, tc.status);
      EXPECT_EQ(resp->url, tc.final_url);
    }
  }
  auto bad = Do({.url = "http://[::1"});
  EXPECT_TRUE(base::Is(bad.error(), ErrInvalidURL));
  auto not_followed = Do({.url = S("/redirect?to=/echo")});
  EXPECT_EQ(not_followed->Header("Location"), "/echo");
}

TEST_F(HttpClientTest, TimeoutDeadlineAndCancellation) {
  // The server never answers /hang: each exchange below can only end for the
  // reason under test, which its error names; the ceiling only keeps a fault
  // from hanging the test.
  using helper::testing::kWaitCeiling;
  // The request's own time-out: a transport error, not the context's.
  auto start = std::chrono::steady_clock::now();
  auto slow = Do({.url = S("/hang"), .timeout = 200ms});
  ASSERT_FALSE(slow.has_value());
  EXPECT_TRUE(slow.error().message().starts_with("do req: ")) << slow.error().message();
  EXPECT_TRUE(testing::IsTimeOut(slow.error().message())) << slow.error().message();
  EXPECT_FALSE(base::Is(slow.error(), ErrDeadlineExceeded));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kWaitCeiling);

  // The context's deadline, well before the request's own time-out.
  start = std::chrono::steady_clock::now();
  auto late = Do({.url = S("/hang"), .ctx = base::Context().WithTimeout(200ms)});
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(), "do req: context deadline exceeded");
  EXPECT_TRUE(base::Is(late.error(), ErrDeadlineExceeded));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kWaitCeiling);

  // Cancelled before: nothing is sent.
  auto [done, cancel_done] = base::Context::WithCancel();
  cancel_done();
  auto before = Do({.url = S("/echo"), .ctx = done});
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().message(), "do req: context canceled");
  EXPECT_TRUE(base::Is(before.error(), ErrCanceled));

  // Cancelled while the server keeps the request waiting.
  auto [ctx, cancel] = base::Context::WithCancel();
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(150ms);
    cancel();
  });
  start = std::chrono::steady_clock::now();
  auto hung = Do({.url = S("/hang"), .ctx = ctx});
  ASSERT_FALSE(hung.has_value());
  EXPECT_EQ(hung.error().message(), "do req: context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, kWaitCeiling);
}

TEST_F(HttpClientTest, ErrorsCarryNoSecrets) {
  const int closed = testing::FreePort();
  const std::string secret_url_parts[] = {
      "https://user:pa55word@127.0.0.1:" + std::to_string(closed) + "/x?token=T0PSECRET#frag",
      "https://user:pa55word@127.0.0.1:" + std::to_string(https_port_) + "/slow?ms=3000&token=T0PSECRET",
      "ftp://user:pa55word@127.0.0.1/?token=T0PSECRET",
      "https://user:pa55word@127.0.0.1:" + std::to_string(https_port_) + "/big?n=5000&token=T0PSECRET",
      "https://user:pa55word@127.0.0.1:" + std::to_string(https_port_) + "/redirect?to=file:///T0PSECRET",
  };
  for (const auto& url : secret_url_parts) {
    Request req{.url = url, .timeout = 200ms, .max_body = 100, .max_redirects = 2};
    req.headers = {{"Authorization", "Bearer HEADERSECRET"}};
    req.body = "BODYSECRET";
    req.method = "POST";
    auto resp = Do(req);
    ASSERT_FALSE(resp.has_value()) << url;
    const std::string& msg = resp.error().message();
    SCOPED_TRACE(msg);
    EXPECT_TRUE(msg.starts_with("do req: "));
    for (const char* secret : {"pa55word", "T0PSECRET", "HEADERSECRET", "BODYSECRET", "frag"}) {
      EXPECT_EQ(msg.find(secret), std::string::npos) << secret;
    }
  }
  // A header that would split the request is refused without echoing its value.
  auto split = Do({.url = S("/echo"), .headers = {{"X-Token", "SECRET\r\nX-Evil: 1"}}});
  ASSERT_FALSE(split.has_value());
  EXPECT_EQ(split.error().message().find("SECRET"), std::string::npos);
}

TEST(ParseHTTPDateTest, ThreeForms) {
  using namespace std::chrono;
  const auto want = sys_days(1994y / November / 6) + 8h + 49min + 37s;
  struct Case {
    std::string text;
    std::optional<system_clock::time_point> want;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", want},
      {"Sunday, 06-Nov-94 08:49:37 GMT", want},
      {"Sun Nov  6 08:49:37 1994", want},
      {"Sun Nov 06 08:49:37 1994", want},
      {"Thursday, 01-Jan-26 00:00:00 GMT", sys_days(2026y / January / 1)},
      {"Thursday, 01-Jan-70 00:00:00 GMT", sys_days(1970y / January / 1)},
      {"Wed, 31 Dec 1969 23:59:59 GMT", sys_days(1969y / December / 31) + 23h + 59min + 59s},
      {"Tue, 29 Feb 2028 12:00:00 GMT", sys_days(2028y / February / 29) + 12h},
      {"Fri, 31 Dec 9999 23:59:59 GMT", sys_days(2200y / January / 1)},
      {"Mon, 01 Jan 0001 00:00:00 GMT", sys_days(1900y / January / 1)},
      {"Wed, 29 Feb 2027 12:00:00 GMT", std::nullopt},  // no such day
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
      {"120", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    EXPECT_EQ(ParseHTTPDate(tc.text), tc.want);
  }
}

TEST(ResolveReferenceTest, RFC3986Examples) {
  const std::string base = "http://a/b/c/d;p?q";
  const std::pair<std::string, std::string> cases[] = {
      {"g:h", "g:h"},          {"g", "http://a/b/c/g"},         {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"}, {"/g", "http://a/g"},           {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"}, {"g?y", "http://a/b/c/g?y"}, {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"}, {"g?y#s", "http://a/b/c/g?y#s"}, {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"}, {"g;x?y#s", "http://a/b/c/g;x?y#s"}, {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},  {"./", "http://a/b/c/"},         {"..", "http://a/b/"},
      {"../", "http://a/b/"},  {"../g", "http://a/b/g"},        {"../..", "http://a/"},
      {"../../", "http://a/"}, {"../../g", "http://a/g"},
      // abnormal examples
      {"../../../g", "http://a/g"}, {"../../../../g", "http://a/g"}, {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},  {"g.", "http://a/b/c/g."},      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."}, {"..g", "http://a/b/c/..g"}, {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"}, {"g/./h", "http://a/b/c/g/h"}, {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"}, {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"}, {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"}, {"g#s/../x", "http://a/b/c/g#s/../x"},
  };
  for (const auto& [ref, want] : cases) {
    SCOPED_TRACE(ref);
    auto got = ResolveReference(base, ref);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, want);
  }
  // What an ACME server's Location looks like.
  EXPECT_EQ(ResolveReference("https://127.0.0.1:14000/sign-me-up", "/my-account/1").value(),
            "https://127.0.0.1:14000/my-account/1");
  EXPECT_EQ(ResolveReference("https://h:1/a/b", "https://other/x").value(), "https://other/x");
  EXPECT_EQ(ResolveReference("https://h", "x").value(), "https://h/x");

  for (auto [b, r] : {std::pair{"http://a/b", "%zz"}, {"http://a/b", "a b"}, {"http://a/b", "x\n"},
                      {"/no/scheme", "g"}, {"http://a/b", "1a:b"}, {"http://a/b", "%4"}}) {
    SCOPED_TRACE(std::string(b) + " " + r);
    EXPECT_FALSE(ResolveReference(b, r).has_value());
  }
}

}  // namespace
}  // namespace httpclient
