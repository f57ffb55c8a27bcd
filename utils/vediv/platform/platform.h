// Platform root programs and the map from certificates to the programs that
// hold them.
#pragma once

#include <map>
#include <string>
#include <unordered_map>

namespace platform {

// Platform bits and their display names: 0 "其他", 2 "微软", 4 "Mozilla", 8 "苹果".
const std::map<int, std::string>& PlatformName();

// Map from a certificate's SHA1Hash to its platform bits.
using PlatformMap = std::unordered_map<std::string, int>;

// Replaces the process-wide platform map (empty at start).
void SetPlatformMap(PlatformMap m);

// The platform bits of the certificate with the given SHA1Hash, 0 when the
// map does not hold it. Safe from any thread.
int Lookup(const std::string& sha1_hash);

}  // namespace platform
