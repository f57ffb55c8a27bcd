/*
 * Finds the local IPv4 address used for outbound traffic by connecting a UDP socket towards each
 * probe address in turn and reading back the source address the kernel chose. Socket closes the
 * descriptor on every return path of LocalAddressTowards, and GetBoundIP keeps only the last
 * attempt's result.
 */
#include "pkg/helper/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace helper {
namespace {

// Closes the socket on every path.
struct Socket {
  int fd;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

base::Result<std::string> LocalAddressTowards(std::string_view addr) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kBoundIPPort);
  std::string host(addr);
  if (::inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1) {
    return base::Fail(fmt::format("dial udp {}:{}: invalid address", host, kBoundIPPort));
  }
  Socket s{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return base::Fail(fmt::format("socket: {}", std::strerror(errno)));
  // Connecting a UDP socket sends no datagram; it only makes the kernel pick a route and local
  // address, which getsockname then reports.
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    return base::Fail(fmt::format("dial udp {}:{}: connect: {}", host, kBoundIPPort, std::strerror(errno)));
  }
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return base::Fail(fmt::format("getsockname: {}", std::strerror(errno)));
  }
  char text[INET_ADDRSTRLEN];
  if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) == nullptr) {
    return base::Fail(fmt::format("inet_ntop: {}", std::strerror(errno)));
  }
  return std::string(text);
}

}  // namespace

base::Result<std::string> GetBoundIP() { return GetBoundIP(kBoundIPProbes); }

base::Result<std::string> GetBoundIP(std::span<const std::string_view> probes) {
  // An empty probe list returns this failure unchanged.
  base::Result<std::string> last = base::Fail("no address to probe");
  for (std::string_view addr : probes) {
    last = LocalAddressTowards(addr);
    // Stops at the first success; otherwise last holds the most recent probe's error.
    if (last) break;
  }
  return last;
}

}  // namespace helper
