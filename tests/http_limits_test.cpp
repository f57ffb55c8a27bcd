// The server's HTTP limits seen from outside: the tessellock program on a
// free loopback port, driven over raw sockets where a library client would
// not send what the case needs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "tests/server_harness.h"

namespace {

using namespace tltest;

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// Appends whatever has arrived within wait_ms; false at the end of the
// stream.
bool ReadSome(int fd, std::string* into, int wait_ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, wait_ms) <= 0) return true;
  char buf[65536];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return false;
  into->append(buf, static_cast<std::size_t>(n));
  return true;
}

class HttpLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreePort();
    server_ = std::make_unique<Server>(std::vector<std::string>{}, Env(dir_, port_, "production"), dir_.path() / "err");
    ASSERT_EQ(server_->ReadUntilReady().back(), "backendready!!!");
  }
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Server> server_;
};

// A chunked body past the 256 MiB cap is refused with 413 as it arrives,
// and the server never holds it.
TEST_F(HttpLimitsTest, AChunkedBodyOverTheCapAnswers413AndMemoryStaysBounded) {
  // The growth is what counts: a sanitizer build starts at a few hundred MiB.
  const long before = PeakResidentMiB(server_->pid());
  ASSERT_GT(before, 0);
  int fd = Connect(port_);
  const std::string head = "POST /api/v1/login HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "Content-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  const std::string chunk = "100000\r\n" + std::string(1 << 20, 'p') + "\r\n";  // 1 MiB
  std::string answer;
  std::uint64_t sent = 0;
  while (answer.empty() && sent < (320u << 20)) {
    std::string_view rest = chunk;
    while (!rest.empty()) {
      ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (!rest.empty()) break;
    sent += 1 << 20;
    ReadSome(fd, &answer, 0);
  }
  helper::testing::WaitUntil(
      [&] { return !ReadSome(fd, &answer, 50) || answer.find("\r\n\r\n") != std::string::npos; });
  ::close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 413 ")) << answer.substr(0, 80);
  EXPECT_LT(sent, 300u << 20);
  const long peak = PeakResidentMiB(server_->pid());
  EXPECT_LT(peak - before, 100) << "peak resident memory " << before << " MiB before a 256 MiB chunked body, "
                                << peak << " MiB after";

  auto cli = ServerClient(port_);
  auto res = cli.Get("/api/v1/health/sys");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// A URL-encoded form of millions of tiny pairs to an open route costs
// little more than its bytes: past the pair limit it is refused whole.
TEST_F(HttpLimitsTest, AFormOfManyPairsCostsLittleMemory) {
  const long before = PeakResidentMiB(server_->pid());
  ASSERT_GT(before, 0);
  std::string form;
  form.reserve(8u << 20);
  while (form.size() + 3 <= (8u << 20)) form += "a=&";
  auto cli = ServerClient(port_);
  auto res = cli.Post("/api/v1/login", form, "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  const long peak = PeakResidentMiB(server_->pid());
  EXPECT_LT(peak - before, 64) << "peak resident memory " << before << " MiB before an 8 MiB form of tiny pairs, "
                               << peak << " MiB after";
}

TEST_F(HttpLimitsTest, ProtocolCases) {
  auto cli = ServerClient(port_);
  // A multipart POST to an unknown path, or with another method, is 404.
  httplib::MultipartFormDataItems items = {{"file", std::string(100000, 'f'), "f.pem", "application/octet-stream"}};
  for (std::string path : {"/api/v1/nowhere", "/api/v1/health"}) {
    auto res = cli.Post(path, items);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 404) << path;
    EXPECT_EQ(res->body, "404 page not found") << path;
  }
  // HEAD of a GET route answers its headers only.
  auto head = cli.Head("/api/v1/health/sys");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_NE(head->get_header_value("Content-Length"), "");
  EXPECT_EQ(head->body, "");

  struct Case {
    std::string what, request, status_line;
    int answers;
  };
  std::string flood = "GET /api/v1/health/sys HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (int i = 0; i < 100000; ++i) flood += "X-Flood: 1\r\n";
  const Case cases[] = {
      {"pipelined", "GET /api/v1/health/sys HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                    "GET /api/v1/heartbeat HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK", 2},
      {"header flood", flood + "\r\n", "HTTP/1.1 431 ", 1},
      {"60 KiB request line", "GET /api/v1/health/sys?q=" + std::string(60 << 10, 'q') + " HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 414 ", 1},
  };
  for (const auto& c : cases) {
    int fd = Connect(port_);
    ::send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL);
    std::string got;
    helper::testing::WaitUntil([&] { return !ReadSome(fd, &got, 50); });  // until the server closes
    ::close(fd);
    EXPECT_TRUE(got.starts_with(c.status_line)) << c.what << ": " << got.substr(0, 80);
    int n = 0;
    for (std::size_t at = got.find("HTTP/1.1 "); at != std::string::npos; at = got.find("HTTP/1.1 ", at + 1)) ++n;
    EXPECT_EQ(n, c.answers) << c.what;
  }
}

}  // namespace
