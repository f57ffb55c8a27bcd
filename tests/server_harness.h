// Harness of the whole-program tests: the tessellock program started as a
// child process on a free loopback port, with its own data folder, read line
// by line on standard output.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "pkg/helper/test_util.h"

namespace tltest {

namespace fs = std::filesystem;

inline std::string Binary() {
  const char* dir = std::getenv("TL_BIN_DIR");
  return std::string(dir ? dir : ".") + "/tessellock";
}

using helper::testing::FreePort;

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A unique temporary folder, removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tl-server-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  // The data folder setting: with a trailing "/".
  std::string data() const { return (path_ / "data").string() + "/"; }

 private:
  fs::path path_;
};

// The settings of the sanitizers a test build may carry; the server gets the
// test's own unless the test sets them.
inline constexpr const char* kSanitizerSettings[] = {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS",
                                                     "TSAN_OPTIONS"};

// What a sanitizer writes at the head of a report.
inline constexpr const char* kSanitizerReports[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                                    "runtime error:", "WARNING: ThreadSanitizer"};

// The server as a child process with standard output on a pipe and standard
// error in a file. A sanitizer report in that file fails the test when the
// server is stopped. A thread reads standard output all the time, so a server
// that writes much (a development server logs every request) never blocks on
// a full pipe; ReadLine() hands its lines out in order.
class Server {
 public:
  Server(std::vector<std::string> args, std::map<std::string, std::string> env, const fs::path& stderr_file)
      : stderr_file_(stderr_file) {
    for (const char* name : kSanitizerSettings) {
      if (const char* value = std::getenv(name)) env.emplace(name, value);
    }
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      int err = ::open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(err, 2);
      ::close(out[0]);
      std::vector<std::string> env_text;
      for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
      std::string bin = Binary();
      std::vector<char*> argv{bin.data()};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (auto& e : env_text) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(bin.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
    reader_ = std::thread([this] { ReadOutput(); });
  }
  // Stops a running server with SIGTERM (a sanitizer build checks for leaks
  // then), or SIGKILL when it has not ended within the wait ceiling.
  ~Server() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGTERM);
      if (!helper::testing::WaitUntil([this] { return Ended(); })) ::kill(pid_, SIGKILL);
      Wait();
    }
    // Children of the server may still hold the pipe open.
    stop_reading_ = true;
    reader_.join();
    ::close(out_);
    const std::string errors = ReadFile(stderr_file_);
    for (const char* report : kSanitizerReports) {
      if (auto at = errors.find(report); at != std::string::npos) {
        ADD_FAILURE() << "the server's standard error holds a sanitizer report:\n" << errors.substr(at, 8192);
        break;
      }
    }
  }

  // The next line of standard output, or nullopt at its end (or after the
  // wait ceiling, so that a hung server fails the test).
  std::optional<std::string> ReadLine() {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, helper::testing::kWaitCeiling, [this] { return !lines_.empty() || out_ended_; });
    if (lines_.empty()) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }

  // Lines up to and including the ready line.
  std::vector<std::string> ReadUntilReady() {
    std::vector<std::string> lines;
    while (auto line = ReadLine()) {
      lines.push_back(*line);
      if (*line == "backendready!!!") break;
    }
    return lines;
  }

  pid_t pid() const { return pid_; }

  // Whether the server has ended, without waiting.
  bool Ended() { return Reap(WNOHANG); }

  // The exit status, waiting for the end; 0 when there is no such child.
  int Wait() {
    if (!Reap(0)) status_ = 0;
    return *status_;
  }

 private:
  // Records the exit status (128 + the signal for a killed server) once
  // waitpid with flags reports the end; whether it has ended.
  bool Reap(int flags) {
    if (status_) return true;
    int st = 0;
    if (::waitpid(pid_, &st, flags) != pid_) return false;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return true;
  }

  // The reader thread: lines of standard output into lines_ (the latest
  // kKeptLines of those not yet taken) until its end or stop_reading_.
  void ReadOutput() {
    std::string partial;
    char chunk[4096];
    while (!stop_reading_) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) break;
      partial.append(chunk, static_cast<std::size_t>(n));
      std::lock_guard lock(mu_);
      for (auto nl = partial.find('\n'); nl != std::string::npos; nl = partial.find('\n')) {
        lines_.push_back(partial.substr(0, nl));
        partial.erase(0, nl + 1);
        if (lines_.size() > kKeptLines) lines_.pop_front();
      }
      changed_.notify_all();
    }
    std::lock_guard lock(mu_);
    if (!partial.empty()) lines_.push_back(std::move(partial));
    out_ended_ = true;
    changed_.notify_all();
  }

  static constexpr std::size_t kKeptLines = 10000;

  fs::path stderr_file_;
  pid_t pid_ = -1;
  int out_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  std::atomic<bool> stop_reading_{false};
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::string> lines_;  // read and not yet taken by ReadLine()
  bool out_ended_ = false;
};

// How long a test waits for one answer of the server: slow work (8192-bit
// keys under a sanitizer on a busy machine) answers late.
inline constexpr std::chrono::seconds kAnswerCeiling{300};

// An HTTP client of the server at host:port that waits up to kAnswerCeiling
// for each answer (the library's own limit is 5 seconds).
inline httplib::Client ServerClient(int port, const std::string& host = "127.0.0.1") {
  httplib::Client cli(host, port);
  cli.set_read_timeout(kAnswerCeiling);
  cli.set_write_timeout(kAnswerCeiling);
  return cli;
}

// A text quoted for /bin/sh.
inline std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The text of a catalogue id in one language as the resource tables have it
// (the id itself when the table lacks it), read without the server's code.
inline std::string Catalogue(const std::string& lang, const std::string& id) {
  const char* src = std::getenv("TL_SOURCE_DIR");
  nlohmann::json table = nlohmann::json::parse(ReadFile(fs::path(src ? src : ".") / "resources/i18n" / (lang + ".json")));
  return table.value(id, id);
}

// Peak resident memory of a process, in MiB (-1 when it cannot be read).
inline long PeakResidentMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6)) / 1024;
  }
  return -1;
}

// The settings of a server on port with its data in dir. A development
// server's idle listener takes a free port of its own, so that servers of
// tests running at once do not contend for the fixed one.
inline std::map<std::string, std::string> Env(const TempDir& dir, int port, std::string run_mode = "") {
  std::map<std::string, std::string> env = {
      {"PATH", "/usr/bin:/bin"},
      {"TL_DB_PATH", dir.data()},
      {"TL_RESOURCE_PATH", (dir.path() / "res").string()},
      {"TL_API_ADDR", "127.0.0.1:" + std::to_string(port)},
      {"TL_DEV_LISTEN_PORT", "0"},
  };
  if (!run_mode.empty()) env["RUN_MODE"] = run_mode;
  return env;
}

// A test against a running server whose client is logged in as the desktop
// interface logs in: the health route sets a new keystore up under the
// default password and logs the caller in (the login route does when it did
// not). Answers are parsed as JSON with their key order kept; the session
// cookie is kept across requests.
class ApiTest : public ::testing::Test {
 protected:
  using json = nlohmann::ordered_json;

  void SetUp() override {
    port_ = FreePort();
    auto env = Env(dir_, port_);
    for (const auto& [k, v] : extra_env_) env[k] = v;
    server_ = std::make_unique<Server>(std::vector<std::string>{}, env, dir_.path() / "err");
    auto lines = server_->ReadUntilReady();
    ASSERT_FALSE(lines.empty());
    ASSERT_EQ(lines.back(), "backendready!!!");
    cli_ = std::make_unique<httplib::Client>(ServerClient(port_));

    // A route behind the login check that changes nothing.
    const std::string probe = "/key/add_api_key/temp";
    Get("/health");
    if (Get(probe)["code"] == 1101) {
      json login = Post("/login", {{"password", "cXV4bm9yZHRrZWFm"}});
      ASSERT_EQ(login["code"], 0) << login.dump();
    }
    ASSERT_EQ(Get(probe)["code"], 0) << "cannot log in";
  }

  json Answer(const httplib::Result& res) {
    EXPECT_TRUE(res) << "no answer: " << httplib::to_string(res.error());
    if (!res) return nullptr;
    EXPECT_EQ(res->status, 200) << res->body;
    if (res->has_header("Set-Cookie")) {
      std::string c = res->get_header_value("Set-Cookie");
      cookie_ = c.substr(0, c.find(';'));
    }
    return json::parse(res->body, nullptr, false);
  }
  httplib::Headers Headers() { return cookie_.empty() ? httplib::Headers{} : httplib::Headers{{"Cookie", cookie_}}; }
  // Paths are relative to "/api/v1".
  json Get(const std::string& path) { return Answer(cli_->Get("/api/v1" + path, Headers())); }
  json Delete(const std::string& path) { return Answer(cli_->Delete("/api/v1" + path, Headers())); }
  json Post(const std::string& path, const httplib::Params& form) {
    return Answer(cli_->Post("/api/v1" + path, Headers(), form));
  }

  // A test certificate with its key made by the test-certificate route;
  // returns its row id (0 when it was not made).
  int64_t CreateTestCert(const std::string& domain, const std::string& algo = "ECC", const std::string& len = "256",
                         const std::string& sign = "ECDSA", const std::string& hash = "SHA256") {
    json r = Post("/cert/create_test", {{"cert_usage", "web"},
                                        {"public_algo", algo},
                                        {"public_length", len},
                                        {"sign_algo", sign},
                                        {"sign_hash", hash},
                                        {"vaild_date", "12"},
                                        {"domains", domain}});
    EXPECT_EQ(r["code"], 0) << r.dump();
    json rows = Sql("SELECT id FROM certs WHERE common_name = '" + domain + "'");
    EXPECT_EQ(rows.size(), 1u);
    return rows.size() == 1 ? rows[0][0].get<int64_t>() : 0;
  }

  // Writes a file in the test's folder and returns its path.
  std::string WriteFile(const std::string& name, const std::string& content) {
    std::string path = (dir_.path() / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Rows of a statement on the keystore file keystore_ (committed), each a
  // list; texts that are not UTF-8 have their bad bytes replaced.
  json Sql(const std::string& statement) {
    std::string script =
        "import sqlite3, json, sys\n"
        "con = sqlite3.connect(sys.argv[1]); con.text_factory = bytes\n"
        "rows = con.execute(sys.argv[2]).fetchall(); con.commit()\n"
        "print(json.dumps([[v.decode('utf-8', 'replace') if isinstance(v, bytes) else v for v in r] for r in rows]))\n";
    auto r = helper::testing::RunCommand("/usr/bin/python3 -I -S -c " + ShellQuote(script) + " " +
                                         ShellQuote(keystore_) + " " + ShellQuote(statement) +
                                         " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    return json::parse(r.out, nullptr, false);
  }

  TempDir dir_;
  // The keystore file that Sql() reads: the default one, unless a test
  // opens another.
  std::string keystore_ = dir_.data() + "tessellock.tldb";
  // Settings a test adds for its server (outside services' base URLs...),
  // filled before ApiTest::SetUp() runs.
  std::map<std::string, std::string> extra_env_;
  int port_ = 0;
  std::unique_ptr<Server> server_;
  std::unique_ptr<httplib::Client> cli_;
  std::string cookie_;
};

}  // namespace tltest
