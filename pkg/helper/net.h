// The machine's own outbound address.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace helper {

// The outside addresses GetBoundIP routes towards, in order of choice: two
// public DNS resolvers, then a multicast address.
inline constexpr std::array<std::string_view, 3> kBoundIPProbes = {"8.8.8.8", "1.1.1.1", "224.0.0.251"};
inline constexpr int kBoundIPPort = 80;

// The local IPv4 address of the interface that carries outbound traffic, as a
// dotted quad. A UDP socket is connected (no datagram is sent) to each probe
// address in turn, port 80, until the system finds a route; the socket's
// local address is the answer. Fails with the last attempt's error when no
// probe address can be routed.
base::Result<std::string> GetBoundIP();

// As GetBoundIP, over the given IPv4 addresses.
base::Result<std::string> GetBoundIP(std::span<const std::string_view> probes);

}  // namespace helper
