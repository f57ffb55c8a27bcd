// Test-only helpers: running outside programs, temporary folders, free
// loopback ports, and waiting for a state that other threads or processes
// bring about.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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
