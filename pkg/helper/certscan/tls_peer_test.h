// Test peers of the scanner's tests: `openssl s_server` processes on
// loopback addresses of 127.0.0.0/24, all on one port that is free on every
// address of that network, with certificates made by the openssl command.
// Nothing here touches an address outside 127.0.0.0/8.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/helper/test_util.h"

namespace certscan::testing {

inline std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline bool Loopback(const std::string& ip) { return ip.rfind("127.", 0) == 0; }

// A TCP socket with SO_REUSEADDR, as servers open theirs: it may bind a port
// that is kept (bound, not listening) by helper::testing::FreePort.
inline int ReuseSocket() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  return fd;
}

// Binds (without listening) 127.0.0.<last>:port; true when that worked, that
// is when nothing listens there.
inline bool Bindable(int last, int port) {
  int fd = ReuseSocket();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(0x7f000000u | static_cast<uint32_t>(last));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A port that nothing listens on at any address of 127.0.0.0/24 (so that a
// scan of that network finds only the test's own servers), kept for this
// process on 127.0.0.1 (see helper::testing::FreePort), or 0.
inline int FreeNetworkPort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int port = helper::testing::FreePort();
    bool free = port != 0;
    for (int last = 0; last < 256 && free; ++last) free = Bindable(last, port);
    if (free) return port;
  }
  return 0;
}

// A listener on 127.0.0.<last>:port that accepts connections (in the
// kernel) and never answers: a probe against it waits for its time-out.
class SilentListener {
 public:
  SilentListener(int last, int port) {
    fd_ = ReuseSocket();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(0x7f000000u | static_cast<uint32_t>(last));
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
  }
  ~SilentListener() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// One certificate made for a peer, with what the openssl command says of it.
struct PeerCert {
  std::string cert;  // PEM file
  std::string key;   // PEM file
  std::string sha1;  // upper-case hexadecimal of the DER's SHA-1
  std::string serial;  // upper-case hexadecimal without leading zeros
};

// The peers: on 127.0.0.9 an RSA and an ECDSA certificate (TLS 1.2 only, so
// the offered suites choose the certificate), on 127.0.0.10 an RSA leaf
// issued by a test CA, sent with that CA.
class TlsPeers {
 public:
  TlsPeers() = default;
  TlsPeers(const TlsPeers&) = delete;
  TlsPeers& operator=(const TlsPeers&) = delete;
  ~TlsPeers() { Stop(); }

  // Makes the certificates and starts both servers; false (with a test
  // failure) when anything fails.
  bool Start() {
    if (!helper::testing::HaveCommand("openssl")) {
      ADD_FAILURE() << "the openssl command is missing: run scripts/install-deps.sh";
      return false;
    }
    const std::string d = dir_.path().string() + "/";
    rsa9_ = Make(d, "rsa9", "rsa:2048", "scan-rsa.example", "");
    ec9_ = Make(d, "ec9", "ec -pkeyopt ec_paramgen_curve:P-256", "scan-ec.example", "");
    ca10_ = Make(d, "ca10", "rsa:2048", "Scan Test CA", "");
    leaf10_ = Make(d, "leaf10", "rsa:2048", "scan-leaf.example", "ca10");
    if (::testing::Test::HasFailure()) return false;
    port_ = FreeNetworkPort();
    if (port_ == 0) {
      ADD_FAILURE() << "no port free on all of 127.0.0.0/24";
      return false;
    }
    const std::string p = std::to_string(port_);
    Spawn({"openssl", "s_server", "-accept", "127.0.0.9:" + p, "-cert", rsa9_.cert, "-key", rsa9_.key, "-dcert",
           ec9_.cert, "-dkey", ec9_.key, "-no_tls1_3", "-www", "-quiet"});
    Spawn({"openssl", "s_server", "-accept", "127.0.0.10:" + p, "-cert", leaf10_.cert, "-key", leaf10_.key,
           "-cert_chain", ca10_.cert, "-www", "-quiet"});
    return WaitListening("127.0.0.9") && WaitListening("127.0.0.10");
  }

  // Ends both servers.
  void Stop() {
    for (pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      int st = 0;
      ::waitpid(pid, &st, 0);
    }
    pids_.clear();
  }

  int port() const { return port_; }
  const PeerCert& rsa9() const { return rsa9_; }
  const PeerCert& ec9() const { return ec9_; }
  const PeerCert& leaf10() const { return leaf10_; }
  const PeerCert& ca10() const { return ca10_; }

 private:
  static std::string Run(const std::string& cmd) {
    auto r = helper::testing::RunCommand(cmd + " 2>&1");
    EXPECT_EQ(r.status, 0) << cmd << "\n" << r.out;
    return r.out;
  }

  // A certificate named name with common name cn: self-signed (a CA when
  // issuer is empty and the name starts with "ca") or issued by issuer.
  static PeerCert Make(const std::string& d, const std::string& name, const std::string& newkey,
                       const std::string& cn, const std::string& issuer) {
    PeerCert pc{d + name + ".pem", d + name + ".key", "", ""};
    const bool ca = name.rfind("ca", 0) == 0;
    const std::string ext = d + name + ".ext";
    std::ofstream(ext) << (ca ? "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
                              : "basicConstraints=CA:FALSE\nsubjectAltName=DNS:" + cn + ",DNS:www." + cn +
                                    "\nextendedKeyUsage=serverAuth\n");
    if (issuer.empty()) {
      const std::string cnf = d + name + ".cnf";
      std::ofstream(cnf) << "[req]\ndistinguished_name=dn\n[dn]\n[v3]\n"
                         << helper::testing::RunCommand("cat " + Quote(ext)).out;
      Run("openssl req -x509 -new -newkey " + newkey + " -nodes -keyout " + Quote(pc.key) + " -out " +
          Quote(pc.cert) + " -days 30 -subj " + Quote("/CN=" + cn) + " -extensions v3 -config " + Quote(cnf));
    } else {
      const std::string csr = d + name + ".csr";
      Run("openssl req -new -newkey " + newkey + " -nodes -keyout " + Quote(pc.key) + " -out " + Quote(csr) +
          " -subj " + Quote("/CN=" + cn));
      Run("openssl x509 -req -in " + Quote(csr) + " -CA " + Quote(d + issuer + ".pem") + " -CAkey " +
          Quote(d + issuer + ".key") + " -CAcreateserial -out " + Quote(pc.cert) + " -days 30 -extfile " +
          Quote(ext));
    }
    std::string fp = Run("openssl x509 -in " + Quote(pc.cert) + " -noout -fingerprint -sha1");
    fp = fp.substr(fp.find('=') + 1);
    for (char c : fp) {
      if (std::isxdigit(static_cast<unsigned char>(c))) pc.sha1 += static_cast<char>(std::toupper(c));
    }
    std::string serial = Run("openssl x509 -in " + Quote(pc.cert) + " -noout -serial");
    serial = serial.substr(serial.find('=') + 1);
    while (!serial.empty() && (serial.back() == '\n' || serial.back() == '\r')) serial.pop_back();
    while (serial.size() > 1 && serial[0] == '0') serial.erase(0, 1);
    pc.serial = serial;
    return pc;
  }

  void Spawn(std::vector<std::string> args) {
    pid_t pid = ::fork();
    if (pid == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("openssl", argv.data());
      ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    pids_.push_back(pid);
  }

  // True once ip:port accepts a TCP connection (within the wait ceiling).
  bool WaitListening(const std::string& ip) {
    const bool listening = helper::testing::WaitUntil([&] {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port_));
      ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
      bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      return ok;
    });
    if (listening) return true;
    ADD_FAILURE() << "s_server on " << ip << ":" << port_ << " did not start";
    return false;
  }

  helper::testing::TempDir dir_;
  int port_ = 0;
  PeerCert rsa9_, ec9_, ca10_, leaf10_;
  std::vector<pid_t> pids_;
};

}  // namespace certscan::testing
