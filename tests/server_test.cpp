// The tessellock program as the desktop interface runs it: started as a
// child process on a free loopback port, read line by line on standard
// output, talked to over HTTP.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/server_harness.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

using namespace tltest;

const std::regex kVersionLine(R"(Version: v[0-9.]+, Compiler Version: [^,]+, Build At \S+)");

TEST(ServerTest, VersionOptionPrintsTheVersionLineAndExits) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // No settings at all: the option must not need them.
  const Case cases[] = {
      {{"-v"}, 0}, {{"--v"}, 0}, {{"-v=true"}, 0}, {{"-v=1"}, 0}, {{"-x"}, 2}, {{"-v=maybe"}, 2},
  };
  for (const auto& c : cases) {
    Server s(c.args, {{"PATH", "/usr/bin:/bin"}}, dir.path() / "err");
    if (c.status == 0) {
      auto first = s.ReadLine();
      ASSERT_TRUE(first) << c.args[0];
      EXPECT_TRUE(std::regex_match(*first, kVersionLine)) << *first;
    }
    // A command line that does not parse ends the process before anything.
    EXPECT_EQ(s.ReadLine(), std::nullopt) << c.args[0];
    EXPECT_EQ(s.Wait(), c.status) << c.args[0];
  }
  // Without the option, missing settings end the process after the line.
  Server s({}, {{"PATH", "/usr/bin:/bin"}}, dir.path() / "err");
  EXPECT_TRUE(std::regex_match(s.ReadLine().value_or(""), kVersionLine));
  EXPECT_EQ(s.ReadLine(), std::nullopt);
  EXPECT_NE(s.Wait(), 0);
  EXPECT_NE(ReadFile(dir.path() / "err").find("请设置TL_DB_PATH环境变量"), std::string::npos);
}

TEST(ServerTest, DevelopmentServerStartsAndServes) {
  TempDir dir;
  const int port = FreePort();
  const int idle_port = FreePort();
  // Only "production" exactly selects production.
  auto env = Env(dir, port, "Production");
  env["TL_DEV_LISTEN_PORT"] = std::to_string(idle_port);
  Server s({}, env, dir.path() / "err");
  auto lines = s.ReadUntilReady();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines.front(), kVersionLine)) << lines.front();
  ASSERT_EQ(lines.back(), "backendready!!!");

  auto cli = ServerClient(port);
  auto res = cli.Get("/api/v1/health/sys");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  auto health = json::parse(res->body);
  EXPECT_GE(health["tasks"].get<int>(), 1);
  EXPECT_TRUE(health["mem"].is_object());
  EXPECT_FALSE(health.contains("code"));

  struct Case {
    std::string method, path;
    int status;
  };
  const Case cases[] = {
      {"POST", "/api/v1/health/sys", 404},
      {"GET", "/api/v1/health/sys/", 404},
      {"GET", "/api/v1/nothing", 404},
      {"GET", "/swagger/index.html", 200},
      {"GET", "/swagger/", 200},
      {"GET", "/swagger/doc.json", 200},
      {"GET", "/swagger/other", 404},
  };
  for (const auto& c : cases) {
    auto r = c.method == "GET" ? cli.Get(c.path) : cli.Post(c.path, "a=1", "application/x-www-form-urlencoded");
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path;
    if (c.status == 404) {
      EXPECT_EQ(r->body, "404 page not found");
    }
  }
  auto doc = json::parse(cli.Get("/swagger/doc.json")->body);
  EXPECT_EQ(doc["swagger"], "2.0");
  EXPECT_EQ(doc["basePath"], "/api/v1");
  EXPECT_EQ(doc["info"]["version"], "1.0");
  EXPECT_FALSE(doc.contains("host"));
  EXPECT_TRUE(doc["paths"]["/health/sys"].contains("get"));

  // The idle development listener answers 404 to everything.
  auto idle = ServerClient(idle_port, "localhost");
  int idle_status = 0;
  helper::testing::WaitUntil([&] {
    auto r = idle.Get("/api/v1/health/sys");
    if (r) idle_status = r->status;
    return static_cast<bool>(r);
  });
  if (idle_status != 0) {
    EXPECT_EQ(idle_status, 404);
  } else {
    ADD_FAILURE() << "nothing listens on localhost:" << idle_port << " in development mode";
  }

  // Other sites and rebound names are refused.
  EXPECT_EQ(cli.Get("/api/v1/health/sys", {{"Origin", "https://evil.example"}})->status, 403);
  httplib::Request rebound;
  rebound.method = "GET";
  rebound.path = "/api/v1/health/sys";
  rebound.headers.emplace("Host", "rebound.example:" + std::to_string(port));
  EXPECT_EQ(cli.send(rebound)->status, 403);

  // The development request logger writes the request, secrets masked.
  cli.Get("/api/v1/health/sys?token=T0K&page=1&password=hunter2");
  std::string err;
  helper::testing::WaitUntil([&] {
    err = ReadFile(dir.path() / "err");
    return err.find("request: /api/v1/health/sys?token=***") != std::string::npos;
  });
  EXPECT_NE(err.find("request: /api/v1/health/sys?token=***&page=1&password=***, post: map[]"), std::string::npos)
      << err;
  EXPECT_EQ(err.find("hunter2"), std::string::npos);
  EXPECT_EQ(err.find("T0K"), std::string::npos);

  // Standard output takes an access line for every request, here three
  // times what a pipe holds: the server keeps answering.
  const std::string padded = "/api/v1/health/sys?pad=" + std::string(400, 'p');
  for (int i = 0; i < 400; ++i) ASSERT_TRUE(cli.Get(padded)) << "request " << i;
}

TEST(ServerTest, ProductionLogsToTwoFilesAndHidesTheViewer) {
  TempDir dir;
  const int port = FreePort();
  Server s({}, Env(dir, port, "production"), dir.path() / "err");
  auto lines = s.ReadUntilReady();
  ASSERT_EQ(lines.size(), 2u) << "production writes only the version and ready lines";
  EXPECT_EQ(lines.back(), "backendready!!!");

  auto cli = ServerClient(port);
  for (std::string path : {"/swagger/", "/swagger/index.html", "/swagger/doc.json"}) {
    auto r = cli.Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << path;
  }
  ASSERT_TRUE(cli.Get("/api/v1/health/sys?secret_key=S3C"));

  // The keystore start-up ran before the ready line.
  for (std::string name : {"tl_local_config.sqlite3", "tessellock.tldb"}) {
    EXPECT_TRUE(fs::exists(fs::path(dir.data()) / name)) << name;
  }

  const fs::path program_log = fs::path(dir.data()) / "tessellock.log";
  const fs::path server_log = fs::path(dir.data()) / "tessellock.server.log";
  for (const auto& p : {program_log, server_log}) {
    ASSERT_TRUE(fs::exists(p)) << p;
    struct stat st{};
    ::stat(p.c_str(), &st);
    EXPECT_EQ(st.st_mode & 077, 0u) << p << " is readable by others";
  }
  std::string access;
  helper::testing::WaitUntil([&] {
    access = ReadFile(server_log);
    return access.find("/api/v1/health/sys") != std::string::npos;
  });
  EXPECT_NE(access.find("\"/api/v1/health/sys?secret_key=***\""), std::string::npos) << access;
  EXPECT_EQ(access.find("S3C"), std::string::npos);
}

// The cookie pair "Tessellock=..." of a Set-Cookie header.
std::string CookiePair(const std::string& set_cookie) { return set_cookie.substr(0, set_cookie.find(';')); }

TEST(ServerTest, TheSessionCookieGuardsTheLoginRoutes) {
  TempDir dir;
  const std::string list = "/api/v1/key/list?page=1&pagesize=10&key_type=RSA";
  std::string cookie;
  {
    const int port = FreePort();
    Server s({}, Env(dir, port, "production"), dir.path() / "err");
    ASSERT_EQ(s.ReadUntilReady().back(), "backendready!!!");
    auto cli = ServerClient(port);

    auto r = cli.Get("/api/v1/logout");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(json::parse(r->body)["code"], 1101);

    // A fresh keystore logs the first caller of /health in.
    r = cli.Get("/api/v1/health");
    ASSERT_TRUE(r);
    const std::string set_cookie = r->get_header_value("Set-Cookie");
    EXPECT_TRUE(set_cookie.starts_with("Tessellock=")) << set_cookie;
    EXPECT_TRUE(set_cookie.ends_with("; Path=/; Max-Age=604800; HttpOnly")) << set_cookie;
    cookie = CookiePair(set_cookie);

    // A login route answers and renews the cookie.
    r = cli.Get(list, {{"Cookie", cookie}});
    ASSERT_TRUE(r);
    EXPECT_EQ(json::parse(r->body)["code"], 0) << r->body;
    EXPECT_TRUE(r->get_header_value("Set-Cookie").ends_with("; Path=/; Max-Age=604800; HttpOnly"));

    // An altered cookie counts as logged out.
    std::string altered = cookie;
    altered[altered.find('.') + 3] = altered[altered.find('.') + 3] == '0' ? '1' : '0';
    r = cli.Get(list, {{"Cookie", altered}});
    ASSERT_TRUE(r);
    EXPECT_EQ(json::parse(r->body)["code"], 1101) << r->body;

    // A URL-encoded form above 8 KiB reaches its handler (a wrong password).
    r = cli.Post("/api/v1/login", "password=" + std::string(10000, 'x'), "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(json::parse(r->body)["code"], 1102) << r->body;
  }
  // The next start draws a new key: the earlier run's cookie no longer counts.
  const int port = FreePort();
  Server s({}, Env(dir, port, "production"), dir.path() / "err");
  ASSERT_EQ(s.ReadUntilReady().back(), "backendready!!!");
  auto cli = ServerClient(port);
  auto r = cli.Get(list, {{"Cookie", cookie}});
  ASSERT_TRUE(r);
  EXPECT_EQ(json::parse(r->body)["code"], 1101) << r->body;
}

TEST(ServerTest, AKeystoreStartUpFailureEndsTheProcessBeforeTheReadyLine) {
  TempDir dir;
  // A folder where the local configuration database should be cannot open.
  fs::create_directories(fs::path(dir.data()) / "tl_local_config.sqlite3");
  Server s({}, Env(dir, FreePort()), dir.path() / "err");
  std::vector<std::string> lines;
  while (auto line = s.ReadLine()) lines.push_back(*line);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines.front(), kVersionLine));
  EXPECT_EQ(s.Wait(), 2);
  EXPECT_NE(ReadFile(dir.path() / "err").find("初始化数据库失败："), std::string::npos);
}

TEST(ServerTest, AFailedListenStillWritesTheReadyLineThenExits1) {
  TempDir dir;
  const int port = FreePort();
  Server first({}, Env(dir, port, "production"), dir.path() / "err1");
  auto first_lines = first.ReadUntilReady();
  ASSERT_FALSE(first_lines.empty());
  ASSERT_EQ(first_lines.back(), "backendready!!!");

  struct Case {
    std::string what, addr, fatal;
  };
  const Case cases[] = {
      {"address in use", "127.0.0.1:" + std::to_string(port), "in use"},
      {"port out of range", "127.0.0.1:99999", "invalid port"},
      {"no port", "127.0.0.1", "missing port"},
  };
  for (const auto& c : cases) {
    TempDir other;
    auto env = Env(other, 0, "production");
    env["TL_API_ADDR"] = c.addr;
    Server second({}, env, other.path() / "err");
    auto lines = second.ReadUntilReady();
    ASSERT_FALSE(lines.empty()) << c.what;
    EXPECT_EQ(lines.back(), "backendready!!!") << c.what;
    EXPECT_EQ(second.Wait(), 1) << c.what;
    const std::string log = ReadFile(fs::path(other.data()) / "tessellock.log");
    EXPECT_NE(log.find("fatal"), std::string::npos) << c.what << ": " << log;
    EXPECT_NE(log.find(c.fatal), std::string::npos) << c.what << ": " << log;
  }

  auto cli = ServerClient(port);
  auto r = cli.Get("/api/v1/health/sys");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << "the first instance still serves";
}

// A port the harness hands out stays kept for the test process: no socket
// that asks the kernel for any free port gets it (another test's peer once
// did, between the harness choosing the port and the server binding it, and
// the test talked to that peer), yet the server binds it and answers.
TEST(ServerTest, AHandedOutPortGoesToNoOtherSocketButTheServerTakesIt) {
  const int port = FreePort();
  ASSERT_NE(port, 0);
  std::vector<int> fds;
  for (int i = 0; i < 4000; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    EXPECT_NE(ntohs(a.sin_port), port);
    fds.push_back(fd);
    if (fds.size() == 256) {
      for (int f : fds) ::close(f);
      fds.clear();
    }
  }
  for (int f : fds) ::close(f);

  TempDir dir;
  Server s({}, Env(dir, port, "production"), dir.path() / "err");
  ASSERT_EQ(s.ReadUntilReady().back(), "backendready!!!");
  auto r = ServerClient(port).Get("/api/v1/heartbeat");
  ASSERT_TRUE(r);
  EXPECT_EQ(json::parse(r->body)["code"], 0) << r->body;
}

}  // namespace
