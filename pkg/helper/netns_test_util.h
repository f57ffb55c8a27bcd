// Test-only: a private network for tests of code that listens on the
// machine's LAN address. The test process moves into a network namespace of
// its own, so that the LAN address the code finds is the test's, and nothing
// reaches the machine's real network. Needs root (CAP_SYS_ADMIN), as in CI.
//
// Inside: loopback up, a veth pair tl0/tl1 with kTestLanIP/24 on tl0 (the
// LAN address the code finds) and kTestStrangerIP/24 as a second address
// there (a client that binds it speaks as another machine of the network
// would), and a default route through kTestGateway (which nothing answers).
// The namespace ends with the last process in it: nothing is left to clean
// up.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "pkg/helper/test_util.h"

namespace helper::testing {

inline constexpr char kTestLanIP[] = "10.200.0.2";
inline constexpr char kTestGateway[] = "10.200.0.1";
inline constexpr char kTestStrangerIP[] = "10.200.0.3";

// Moves the calling process into a new network namespace set up as above.
// Call it while the process has a single thread (threads started before keep
// the old namespace); children started later inherit it. Returns an empty
// text, or what failed.
inline std::string EnterTestNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) {
    return std::string("unshare(CLONE_NEWNET) failed (the test needs root): ") + std::strerror(errno);
  }
  const std::string script =
      "PATH=/usr/sbin:/sbin:/usr/bin:/bin; set -e; ip link set lo up; "
      "ip link add tl0 type veth peer name tl1; ip link set tl0 up; ip link set tl1 up; "
      "ip addr add " + std::string(kTestLanIP) + "/24 dev tl0; "
      "ip addr add " + std::string(kTestStrangerIP) + "/24 dev tl0; "
      "ip route add default via " + std::string(kTestGateway) + " dev tl0 2>&1";
  auto r = RunCommand("/bin/sh -c '" + script + "' 2>&1");
  if (r.status != 0) return "setting up the test network failed: " + r.out;
  return "";
}

// curl inside the test network with args, waiting at most kWaitCeiling: the
// body, a blank and the HTTP status ("000" when nothing answered).
inline std::string Curl(const std::string& args) {
  return RunCommand("curl -s --noproxy '*' -m " + std::to_string(kWaitCeiling.count()) + " -w ' %{http_code}' " +
                    args)
      .out;
}

// A listening socket holding ip:port, as another program would. SO_REUSEADDR
// lets it bind where connections of earlier tests linger in TIME_WAIT.
struct PortHolder {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  PortHolder(const char* ip, int port) {
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 1), 0);
  }
  ~PortHolder() { ::close(fd); }
};

}  // namespace helper::testing
