// Test-only: a SoftHSM2 token store of its own in a temporary folder, with
// one token initialised by softhsm2-util, and OpenSC's pkcs11-tool as an
// independent reader of it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "pkg/helper/test_util.h"

namespace token::testing {

inline constexpr char kSoftHSMModule[] = "/usr/lib/softhsm/libsofthsm2.so";
inline constexpr char kUserPIN[] = "246810";
inline constexpr char kSOPIN[] = "13579135";

inline std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A SoftHSM2 configuration and token folder under dir. Init() writes the
// configuration; InitToken() adds an initialised token with the user PIN
// kUserPIN and returns its slot id (-1 on failure).
class SoftHSM {
 public:
  explicit SoftHSM(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // False (with a failure recorded) when the packages are missing: the
  // install script installs softhsm2 and opensc.
  bool Init() {
    if (!std::filesystem::exists(kSoftHSMModule) || !helper::testing::HaveCommand("softhsm2-util") ||
        !helper::testing::HaveCommand("pkcs11-tool")) {
      ADD_FAILURE() << "softhsm2 and opensc are needed: run scripts/install-deps.sh";
      return false;
    }
    std::filesystem::create_directories(dir_ / "tokens");
    std::ofstream(conf()) << "directories.tokendir = " << (dir_ / "tokens").string() << "\n"
                          << "objectstore.backend = file\nlog.level = ERROR\nslots.removable = false\n";
    return true;
  }

  std::string conf() const { return (dir_ / "softhsm2.conf").string(); }
  std::string env() const { return "SOFTHSM2_CONF=" + Quote(conf()) + " "; }

  long InitToken(const std::string& label) {
    auto r = helper::testing::RunCommand(env() + "softhsm2-util --init-token --free --label " + Quote(label) +
                                         " --so-pin " + kSOPIN + " --pin " + kUserPIN + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    // "The token has been initialized and is reassigned to slot 123456"
    auto at = r.out.rfind("slot ");
    if (r.status != 0 || at == std::string::npos) return -1;
    return std::strtol(r.out.c_str() + at + 5, nullptr, 10);
  }

  // pkcs11-tool on the store, with the arguments given.
  helper::testing::CommandResult Tool(const std::string& args) const {
    return helper::testing::RunCommand(env() + "pkcs11-tool --module " + kSoftHSMModule + " " + args + " 2>&1");
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace token::testing
