#include "utils/vediv/download.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "config/config.h"
#include "utils/vediv/testing.h"

namespace vediv {
namespace {

using vediv::testing::IssuerServer;
using vediv::testing::ReadFile;
using vediv::testing::TempDir;
using vediv::testing::WriteFile;

// A chain root <- ica <- leaf served by a local server: the leaf names the
// intermediate's URL, the intermediate the root's, and the root (as real
// roots sometimes do) its own.
class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok()) << "python3 issuer server did not start";
    const std::string layout = R"([
      {"name": "root", "cn": "DL Root", "ca": true, "aia": ")" + server_.URL("root.der") + R"("},
      {"name": "ica", "cn": "DL ICA", "issuer": "root", "ca": true, "aia": ")" + server_.URL("root.der") + R"("},
      {"name": "leaf", "cn": "leaf.example.com", "issuer": "ica", "aia": ")" + server_.URL("ica.der") + R"("},
      {"name": "loop", "cn": "Loop CA", "issuer": "root", "ca": true, "aia": ")" + server_.URL("loop.der") + R"("},
      {"name": "to_loop", "cn": "to loop", "issuer": "loop", "aia": ")" + server_.URL("loop.der") + R"("},
      {"name": "dead", "cn": "dead end", "issuer": "ica", "aia": ")" + server_.URL("missing.der") + R"("},
      {"name": "to_pem", "cn": "pem", "issuer": "ica", "aia": ")" + server_.URL("ica.pem") + R"("},
      {"name": "bare", "cn": "no aia", "issuer": "ica"}
    ])";
    ASSERT_TRUE(vediv::testing::MakePki(dir_.path(), layout));
    WriteFile(dir_.File("big.der"), std::string(kMaxCertBodySize + 1, 'x'));
    WriteFile(dir_.File("moved.redirect"), server_.URL("ica.der"));
    WriteFile(dir_.File("to_file.redirect"), "file://" + dir_.File("ica.der"));
  }
  Certificate Load(const std::string& name) {
    auto c = ParseCertificate(ReadFile(dir_.File(name + ".der")));
    EXPECT_TRUE(c.has_value());
    return c.value_or(Certificate{});
  }

  TempDir dir_;
  IssuerServer server_{dir_.path()};
};

TEST_F(DownloadTest, OneCertificate) {
  struct Case {
    std::string url;
    std::string error;  // expected start of the error text; empty: the intermediate
  } cases[] = {
      {server_.URL("ica.der"), ""},
      {server_.URL("moved"), ""},  // redirect to http
      {server_.URL("ica.pem"), "x509:"},
      {server_.URL("missing.der"), "down cert statuscode=404"},
      {server_.URL("big.der"), "read body: "},
      {"file://" + dir_.File("ica.der"), "do req: "},
      {server_.URL("to_file"), "do req: "},  // redirect to file://
      {"ftp://127.0.0.1:1/ica.der", "do req: "},
      {"http://[::1", "parse url: "},
  };
  const std::string want = Load("ica").SHA1Hash;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    auto got = GetCertFromIssuerURL(base::Context(), tc.url);
    if (tc.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->SHA1Hash, want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().message().starts_with(tc.error)) << got.error().message();
    }
  }
}

TEST_F(DownloadTest, Walks) {
  struct Case {
    std::string start;
    std::vector<std::string> want;
  } cases[] = {
      {"leaf", {"ica", "root"}},  // stops at the self-signed root although it names a URL
      {"ica", {"root"}},
      {"bare", {}},
      {"dead", {}},
      {"to_pem", {}},
      {"to_loop", {"loop", "loop", "loop", "loop", "loop"}},  // a URL naming itself: bounded
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.start);
    auto chain = GetCertChainFromIssuerURL(base::Context(), Load(tc.start));
    ASSERT_EQ(chain.size(), tc.want.size());
    for (size_t i = 0; i < chain.size(); ++i) EXPECT_EQ(chain[i].SHA1Hash, Load(tc.want[i]).SHA1Hash);
  }
  EXPECT_EQ(server_.Requests("loop.der"), kMaxChainDownloads);
  EXPECT_EQ(server_.Requests("root.der"), 2);
}

TEST_F(DownloadTest, Cancellation) {
  auto [ctx, cancel] = base::Context::WithCancel();
  cancel();
  auto got = GetCertFromIssuerURL(ctx, server_.URL("ica.der"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "do req: context canceled");
  EXPECT_TRUE(GetCertChainFromIssuerURL(ctx, Load("leaf")).empty());
  EXPECT_EQ(server_.Requests("ica.der"), 0);

  // Cancelled while the server keeps the request waiting.
  auto [ctx2, cancel2] = base::Context::WithCancel();
  std::jthread canceller([&, cancel2 = cancel2] {
    while (server_.Requests("hang") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel2();
  });
  got = GetCertFromIssuerURL(ctx2, server_.URL("hang"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "do req: context canceled");
}

// HTTPS: a server certificate from a test CA verifies only when TL_CA_FILE
// names that CA, or when VEDIV_SSL_SKIP_VERIFY was exactly "true" at start.
class HttpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string layout = R"([
      {"name": "ca", "cn": "HTTPS Test CA", "ca": true},
      {"name": "server", "cn": "127.0.0.1", "issuer": "ca", "ips": ["127.0.0.1"], "dns": ["localhost"]},
      {"name": "payload", "cn": "Payload CA", "ca": true}
    ])";
    ASSERT_TRUE(vediv::testing::MakePki(dir_.path(), layout));
    server_ = std::make_unique<IssuerServer>(dir_.path(), dir_.File("server.pem"), dir_.File("server.key"));
    ASSERT_TRUE(server_->ok()) << "python3 HTTPS server did not start";
  }
  // Runs this test binary as a child that downloads url with the given skip
  // setting and extra CA file; true when the download worked.
  bool ChildFetch(const char* skip, const std::string& ca_file) {
    pid_t pid = fork();
    if (pid == 0) {
      if (skip) setenv("VEDIV_SSL_SKIP_VERIFY", skip, 1); else unsetenv("VEDIV_SSL_SKIP_VERIFY");
      setenv("VEDIV_CHILD_FETCH_URL", server_->URL("payload.der").c_str(), 1);
      setenv("TL_CA_FILE", ca_file.c_str(), 1);
      setenv("TL_DB_PATH", (dir_.path() + "/").c_str(), 1);
      setenv("TL_RESOURCE_PATH", dir_.path().c_str(), 1);
      execl("/proc/self/exe", "vediv_test", nullptr);
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  TempDir dir_;
  std::unique_ptr<IssuerServer> server_;
};

TEST_F(HttpsTest, VerificationSettings) {
  struct Case {
    const char* skip;
    bool with_ca;
    bool ok;
  } cases[] = {
      {nullptr, false, false}, {nullptr, true, true}, {"true", false, true},
      {"TRUE", false, false},  {"1", false, false},   {"false", true, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.skip ? tc.skip : "(unset)") + (tc.with_ca ? " with CA file" : ""));
    EXPECT_EQ(ChildFetch(tc.skip, tc.with_ca ? dir_.File("ca.pem") : ""), tc.ok);
  }
}

}  // namespace
}  // namespace vediv

// The child of HttpsTest: settings come from the environment, which is
// read at process start; one download, status 0 on success.
int main(int argc, char** argv) {
  if (const char* url = std::getenv("VEDIV_CHILD_FETCH_URL")) {
    config::Init();
    auto got = vediv::GetCertFromIssuerURL(base::Context(), url);
    if (!got) std::fprintf(stderr, "child fetch: %s\n", got.error().message().c_str());
    return got ? 0 : 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
