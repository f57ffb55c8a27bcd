// Strangers on the local network against the two LAN side servers of the
// running server: the install agent server and the phone install server.
// The test process enters a private network namespace
// (helper/netns_test_util.h) where the side servers listen on the LAN
// address 10.200.0.2; the stranger speaks from a second address of that
// network, 10.200.0.3, the real clients (the install agent, the phone) from
// the first. The server runs in production mode, so that its program log
// and access log are files, and keeps its temporary files in a folder of the
// test's own: the growth of both, and of its peak memory, is measured.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pkg/helper/netns_test_util.h"
#include "pkg/helper/test_util.h"
#include "tests/server_harness.h"

namespace {

using json = nlohmann::ordered_json;
using namespace tltest;
using helper::testing::Chunk;
using helper::testing::kTestLanIP;
using helper::testing::kTestStrangerIP;
using helper::testing::RawClient;

// What the side servers take at most in a body (kSideMaxBodyBytes).
constexpr std::size_t kSideBodyCap = 16 << 10;
constexpr int kAgentPort = 55321;
constexpr int kPhonePort = 55322;
constexpr char kAgentPath[] = "/api/v1/agent/cert/install";
constexpr char kAgentHealth[] = "/api/v1/agent/health";
constexpr char kPhoneHealth[] = "/api/v1/ios/health";

// The largest total size of the files in a folder seen while it runs.
class FolderPeak {
 public:
  explicit FolderPeak(fs::path dir)
      : thread_([this, dir = std::move(dir)](std::stop_token stop) {
          while (!stop.stop_requested()) {
            std::uintmax_t total = 0;
            std::error_code ec;
            for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
                 it.increment(ec)) {
              std::error_code size_ec;
              const auto n = it->file_size(size_ec);
              if (!size_ec && it->is_regular_file(size_ec)) total += n;
            }
            if (total > peak_) peak_ = total;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }) {}
  std::uintmax_t Stop() {
    thread_.request_stop();
    thread_.join();
    return peak_;
  }

 private:
  std::atomic<std::uintmax_t> peak_{0};
  std::jthread thread_;
};

class LanStrangerTest : public ApiTest {
 protected:
  static void SetUpTestSuite() {
    static const std::string error = helper::testing::EnterTestNetwork();
    ASSERT_EQ(error, "");
  }

  void SetUp() override {
    fs::create_directories(tmp_);
    extra_env_["RUN_MODE"] = "production";
    extra_env_["TMPDIR"] = tmp_.string();
    ApiTest::SetUp();
    if (HasFatalFailure()) return;
    // A certificate, its install token and the agent server (the installer
    // archive itself cannot be made: its programs are missing here).
    cert_ = CreateTestCert("lan.example.com", "RSA", "2048", "RSA", "SHA256");
    ASSERT_GT(cert_, 0);
    json install = Post("/cert/install", {{"id", std::to_string(cert_)},
                                          {"site_name", "s"},
                                          {"ip", "1.2.3.4"},
                                          {"port", "443"},
                                          {"host_name", "h.example"}});
    ASSERT_EQ(install["code"], 1136) << install.dump();
    install_token_ = Sql("SELECT token FROM token_certs")[0][0];
    // The phone server and a phone URL of the certificate, signed by itself.
    const std::string id = std::to_string(cert_);
    json qr = Get("/ios/2dcode?id=" + id + "&sign_id=" + id + "&is_ca=false&sign_is_ca=false");
    ASSERT_EQ(qr["code"], 0) << qr.dump();
    const std::string url = qr["data"];
    phone_query_ = url.substr(url.find('?'));
    ASSERT_NE(phone_query_.find("&Token="), std::string::npos) << url;
    ASSERT_EQ(Status(kAgentPort, kAgentHealth), "200");
    ASSERT_EQ(Status(kPhonePort, kPhoneHealth), "200");
  }

  // The answer to a raw request from address from to a side server; the
  // body follows the head in pieces until the server answers or stops
  // taking it; *sent receives how much of it went out.
  static std::string Ask(const std::string& from, int port, const std::string& head,
                         const std::function<std::string()>& next_piece = nullptr, std::size_t* sent = nullptr) {
    RawClient raw(port, kTestLanIP, from);
    EXPECT_TRUE(raw.connected());
    raw.Send(head);
    std::size_t total = 0;
    while (next_piece && raw.Received().empty() && total < (512u << 20)) {
      const std::string piece = next_piece();
      if (piece.empty() || !raw.Send(piece)) break;
      total += piece.size();
      raw.Poll(std::chrono::milliseconds(0));
    }
    if (sent != nullptr) *sent = total;
    raw.WaitForAnswer();
    return raw.Received();
  }
  // The status of a GET from the real client's address.
  static std::string Status(int port, const std::string& target) {
    const std::string got =
        Ask(kTestLanIP, port, "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    return got.size() >= 12 ? got.substr(9, 3) : "none: " + got;
  }
  static std::string Head(const std::string& method, const std::string& target, const std::string& fields) {
    return method + " " + target + " HTTP/1.1\r\nHost: " + std::string(kTestLanIP) + "\r\n" + fields + "\r\n";
  }

  std::uintmax_t LogBytes() const {
    std::uintmax_t total = 0;
    for (const char* name : {"tessellock.log", "tessellock.server.log"}) {
      std::error_code ec;
      const auto n = fs::file_size(fs::path(dir_.data()) / name, ec);
      if (!ec) total += n;
    }
    return total;
  }

  fs::path tmp_ = dir_.path() / "tmp";
  int64_t cert_ = 0;
  std::string install_token_;
  std::string phone_query_;  // "?ID=...&Token=..." of the phone URL
};

// Bodies and forms from a stranger without a token are refused early: a
// declared size over the cap before any of it is read, a chunked body at
// the cap, the device reply before it is read; forms of many pairs and long
// values are answered at little cost. Memory, temporary files and logs stay
// small, and the real clients are served afterwards, a device reply as
// large as the cap included.
TEST_F(LanStrangerTest, BodiesAndFormsFromAStrangerAreRefusedEarly) {
  const long memory_before = PeakResidentMiB(server_->pid());
  ASSERT_GT(memory_before, 0);
  const std::uintmax_t logs_before = LogBytes();
  FolderPeak temp(tmp_);
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  const std::string reg_no_token = "/api/v1/ios/regdevice" + phone_query_.substr(0, phone_query_.find("&Token="));
  const std::string reg_bad_token = reg_no_token + "&Token=00000000000000000000000000000000";
  const std::string multipart = "Content-Type: multipart/form-data; boundary=b\r\n";
  const std::string mib(1 << 20, 'x');
  const std::function<std::string()> endless = [&] { return Chunk(mib); };

  struct Case {
    std::string what;
    int port;
    std::string head;
    bool stream;            // chunks follow the head until the answer
    std::string status;     // the status line's start
    std::string body_part;  // a part of the answer's body
  } cases[] = {
      {"128 MiB declared, no token", kAgentPort,
       Head("POST", kAgentPath, form + "Content-Length: 134217728\r\n"), false, "HTTP/1.1 413", ""},
      {"endless chunked form", kAgentPort, Head("POST", kAgentPath, form + "Transfer-Encoding: chunked\r\n"), true,
       "HTTP/1.1 413", ""},
      {"form of many pairs", kAgentPort,
       Head("POST", kAgentPath, form + "Content-Length: " + std::to_string(kSideBodyCap) + "\r\n") +
           [] {
             std::string pairs;
             while (pairs.size() + 3 <= kSideBodyCap) pairs += "a=&";
             return pairs + std::string(kSideBodyCap - pairs.size(), 'a');
           }(),
       false, "HTTP/1.1 200", "{\"code\":1111,"},
      {"an id of 16 KiB digits", kAgentPort,
       Head("POST", kAgentPath, form + "Content-Length: " + std::to_string(kSideBodyCap) + "\r\n") + "token=x&id=" +
           std::string(kSideBodyCap - 11, '7'),
       false, "HTTP/1.1 200", "{\"code\":1111,"},
      {"200 MiB multipart declared, no token", kPhonePort,
       Head("POST", reg_no_token, multipart + "Content-Length: 209715200\r\n"), false, "HTTP/1.1 413", ""},
      {"endless multipart, no token", kPhonePort,
       Head("POST", reg_no_token, multipart + "Transfer-Encoding: chunked\r\n") + Chunk("--b\r\n"), true,
       "HTTP/1.1 200", "{\"code\":1001,"},
      {"endless device reply, a wrong token", kPhonePort,
       Head("POST", reg_bad_token, "Transfer-Encoding: chunked\r\n"), true, "HTTP/1.1 200", "{\"code\":1,"},
      {"a device reply of the cap, a wrong token", kPhonePort,
       Head("POST", reg_bad_token, "Content-Length: " + std::to_string(kSideBodyCap) + "\r\n"), false,
       "HTTP/1.1 200", "{\"code\":1,"},
  };
  for (const auto& c : cases) {
    std::size_t sent = 0;
    const std::string got = Ask(kTestStrangerIP, c.port, c.head, c.stream ? endless : std::function<std::string()>(), &sent);
    EXPECT_TRUE(got.starts_with(c.status)) << c.what << ": " << got.substr(0, 200);
    EXPECT_NE(got.find(c.body_part), std::string::npos) << c.what << ": " << got.substr(0, 200);
    // The cap, what is read after a refusal (1 MiB), and what the sockets'
    // buffers take in before the answer is seen.
    EXPECT_LT(sent, 48u << 20) << c.what;
  }

  // Peak memory, temporary files and logs: a few requests' worth.
  EXPECT_EQ(temp.Stop(), 0u) << "temporary files were written";
  const long memory_grown = PeakResidentMiB(server_->pid()) - memory_before;
  EXPECT_LT(memory_grown, 48) << "peak resident memory grew by " << memory_grown << " MiB";
  const std::uintmax_t logged = LogBytes() - logs_before;
  EXPECT_LT(logged, 16u << 10) << "the logs grew by " << logged << " bytes";

  // The real clients: the agent redeems its token; the phone posts a device
  // reply as large as the cap, all of whose bytes need escapes, and follows
  // the redirect, whose request line carries it whole.
  const std::string redeem = "token=" + install_token_ + "&id=" + std::to_string(cert_);
  std::string got = Ask(kTestLanIP, kAgentPort,
                        Head("POST", kAgentPath, form + "Content-Length: " + std::to_string(redeem.size()) + "\r\n") +
                            redeem);
  EXPECT_NE(got.find("{\"code\":0,"), std::string::npos) << got.substr(0, 200);
  const std::string reg = "/api/v1/ios/regdevice" + phone_query_;
  const std::string reply(kSideBodyCap, '\xff');
  got = Ask(kTestLanIP, kPhonePort,
            Head("POST", reg, "Content-Length: " + std::to_string(reply.size()) + "\r\n") + reply);
  ASSERT_TRUE(got.starts_with("HTTP/1.1 301 ")) << got.substr(0, 200);
  const std::size_t at = got.find("\r\nLocation: http://") + 19;
  ASSERT_NE(at, 18u) << got.substr(0, 300);
  const std::string location = got.substr(at, got.find("\r\n", at) - at);
  std::string escaped;
  for (std::size_t i = 0; i < reply.size(); ++i) escaped += "%FF";
  EXPECT_NE(location.find("Data=" + escaped + "&"), std::string::npos) << "the whole reply, percent-encoded";
  const std::string target = location.substr(location.find('/'));
  EXPECT_EQ(Status(kPhonePort, target), "200") << target.size() << " bytes of request target";
  // One byte over the cap is refused.
  got = Ask(kTestLanIP, kPhonePort,
            Head("POST", reg, "Content-Length: " + std::to_string(reply.size() + 1) + "\r\n") + reply + "x");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 413 ")) << got.substr(0, 200);
}

// A stranger that opens many connections and sends its requests a byte at a
// time (well inside the read time-out) holds only a few places, and only
// for the time a request may take to arrive: the real clients are served
// meanwhile.
TEST_F(LanStrangerTest, SlowStrangersDoNotShutOutTheRealClients) {
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int port : {kAgentPort, kPhonePort}) {
    for (int i = 0; i < 32; ++i) {
      slow.push_back(std::make_unique<RawClient>(port, kTestLanIP, kTestStrangerIP));
      slow.back()->Send("GET /api/v1/agent/health HTTP/1.1\r\nHost: x\r\nX-Slow: ");
    }
  }
  // The stranger holds its places (up to 8 on each server, the rest are
  // turned away): the real clients are served.
  EXPECT_EQ(Status(kAgentPort, kAgentHealth), "200");
  EXPECT_EQ(Status(kPhonePort, kPhoneHealth), "200");
  // Feeds every open connection a byte; how many are still open.
  auto trickle = [&] {
    int open = 0;
    for (auto& c : slow) {
      if (c && c->Send("a") && c->Poll(std::chrono::milliseconds(0))) {
        ++open;
      } else {
        c.reset();
      }
    }
    return open;
  };
  // Those beyond its places were closed at once.
  int open = trickle();
  const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (open > 16 && std::chrono::steady_clock::now() < settle) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    open = trickle();
  }
  EXPECT_LE(open, 16);
  // Still trickling, the held ones are closed once their time is up.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    open = trickle();
  }
  EXPECT_EQ(open, 0);
  EXPECT_EQ(Status(kAgentPort, kAgentHealth), "200");
}

}  // namespace
