// Test-only helpers: running outside programs, temporary folders, free
// loopback ports, a raw TCP client, and waiting for a state that other
// threads or processes bring about.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

namespace helper::testing {

struct CommandResult {
  int status = -1;  // exit status, -1 when the command did not exit normally
  std::string out;  // standard output
};

// Runs cmd through /bin/sh and collects its standard output.
inline CommandResult RunCommand(const std::string& cmd) {
  CommandResult r;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (f == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = ::fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
  int st = ::pclose(f);
  if (st != -1 && WIFEXITED(st)) r.status = WEXITSTATUS(st);
  return r;
}

inline bool HaveCommand(const std::string& name) {
  return RunCommand("command -v " + name + " >/dev/null 2>&1").status == 0;
}

inline std::string ToHex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

inline std::string FromHex(std::string_view hex) {
  auto val = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(val(hex[i]) * 16 + val(hex[i + 1])));
  return out;
}

// A TCP port on 127.0.0.1 chosen by the kernel and kept for this process:
// the port stays bound (SO_REUSEADDR, not listening) until the process ends,
// so the kernel hands it to no other socket that asks for any free port (a
// peer of another test running at once, an outgoing connection). A program
// that binds it explicitly with SO_REUSEADDR and listens takes it as usual
// (this server, sshd, Go and Python servers all set it); a connection to it
// is refused until one does. 0 when no port can be had.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return 0;
  }
  return ntohs(addr.sin_port);  // fd is kept open on purpose
}

// The longest a test waits for a state that other threads or processes bring
// about (a server that listens, a row the worker wrote, an answer): far
// beyond what the state takes on a slow or busy machine, so that running
// into it shows a fault, never the machine's speed. A test that must show a
// wait ends checks why it ended (the deadline's error, a cancellation), not
// how soon.
inline constexpr std::chrono::seconds kWaitCeiling{60};

// Asks done() every few milliseconds until it answers true (then true) or
// ceiling has passed (then the answer of one last ask).
template <class Done>
bool WaitUntil(Done&& done, std::chrono::milliseconds ceiling = kWaitCeiling) {
  const auto end = std::chrono::steady_clock::now() + ceiling;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// A TCP client that writes exactly the bytes a test gives it: connected to
// ip:port, from the local address from when one is given (a second client
// address on the same machine).
class RawClient {
 public:
  explicit RawClient(int port, const std::string& ip = "127.0.0.1", const std::string& from = "") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (!from.empty() && (::inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
                          ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)) {
      return;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = ::inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) == 1 &&
                 ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  // False once the server no longer takes data.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Appends what has arrived within wait to Received(); false at the end
  // of the stream.
  bool Poll(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return true;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      ended_ = true;
      return false;
    }
    received_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  // Reads until the server closes the connection, or at most for limit.
  const std::string& ReadToEnd(std::chrono::seconds limit = kWaitCeiling) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline && Poll(std::chrono::milliseconds(50))) {
    }
    return received_;
  }
  // Reads until text has arrived, or at most for limit.
  bool WaitFor(std::string_view text, std::chrono::seconds limit = kWaitCeiling) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (received_.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      if (!Poll(std::chrono::milliseconds(50))) break;
    }
    return received_.find(text) != std::string::npos;
  }
  // Reads until a whole HTTP answer has arrived (its head, then as much body
  // as its Content-Length declares), or at most for limit.
  bool WaitForAnswer(std::chrono::seconds limit = kWaitCeiling) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (!WaitFor("\r\n\r\n", limit)) return false;
    const std::size_t body_at = received_.find("\r\n\r\n") + 4;
    std::string head = received_.substr(0, body_at);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t length = 0;
    if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos) {
      length = std::strtoull(head.c_str() + at + 17, nullptr, 10);
    }
    while (received_.size() < body_at + length && std::chrono::steady_clock::now() < deadline) {
      if (!Poll(std::chrono::milliseconds(50))) break;
    }
    return received_.size() >= body_at + length;
  }
  const std::string& Received() const { return received_; }
  // Whether the server has closed the connection (seen by a read).
  bool Ended() const { return ended_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool ended_ = false;
  std::string received_;
};

// data as one chunk of a chunked HTTP body.
inline std::string Chunk(std::string_view data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + std::string(data) + "\r\n";
}

// A fresh folder under the system's temporary folder, removed on destruction.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tl_helper_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace helper::testing
