// Helpers of the core's tests: a private data folder with the settings
// pointing at it, and outside programs to inspect what the core wrote.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "codes/codes.h"
#include "config/config.h"
#include "internal/tlcore/config.h"
#include "internal/tlcore/db.h"
#include "model/db.h"
#include "model/testutil_test.h"
#include "pkg/helper/test_util.h"
#include "utils/ubrand/ubrand.h"

namespace tlcore::testing {

using model::testing::Py;

// Quotes a text for /bin/sh.
inline std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs testdata/keystore_peer.py (Python's cryptography package) and parses
// the JSON line it prints; null after a failure, which fails the test.
inline nlohmann::json Peer(const std::vector<std::string>& args) {
  const char* src = ::getenv("TL_SOURCE_DIR");
  std::string cmd = "python3 " + ShellQuote(std::string(src ? src : ".") + "/internal/tlcore/testdata/keystore_peer.py");
  for (const std::string& a : args) cmd += " " + ShellQuote(a);
  auto r = helper::testing::RunCommand(cmd + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  if (r.status != 0) return nullptr;
  return nlohmann::json::parse(r.out, nullptr, false);
}

inline bool HavePeer() {
  return helper::testing::RunCommand("python3 -c 'import cryptography' >/dev/null 2>&1").status == 0;
}

// The stored activity-log lines of the open keystore, in id order.
inline std::vector<std::string> LogLines() {
  std::vector<std::string> out;
  auto rows = model::FindAll<model::Log>();
  EXPECT_TRUE(rows);
  if (rows) {
    for (const auto& r : *rows) out.push_back(r.info);
  }
  return out;
}

// A test with its own data folder as TL_DB_PATH, the built-in values at
// their defaults, Chinese as language, no held key and no recovery window.
class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.path().empty());
    data_dir_ = tmp_.path() + "/data/";
    ::setenv("TL_DB_PATH", data_dir_.c_str(), 1);
    ::setenv("TL_RESOURCE_PATH", tmp_.path().c_str(), 1);
    for (const char* name : {"TL_DEFAULT_PASSWORD", "TL_RECOVERY_WRAP_KEY", "TL_RECOVERY_WRAP_NONCE"}) {
      ::unsetenv(name);
    }
    config::Init();
    codes::SetLanguage("zh");
    SetRecoveryClock({});
    DropSecrets();
  }
  void TearDown() override {
    SetRecoveryClock({});
    DropSecrets();
  }

  // Start-up over the data folder: both databases, the default keystore.
  void StartUp() {
    auto s = InitDB(data_dir_);
    ASSERT_TRUE(s) << s.error().message();
  }

  // Opens a new keystore of that name in the test's folder.
  void OpenNew(const std::string& name) {
    auto s = OpenDB(Path(name), false);
    ASSERT_TRUE(s) << s.error().message();
  }

  // A path in the test's folder.
  std::string Path(const std::string& name) const { return tmp_.path() + "/" + name; }

  model::testing::TempDir tmp_;
  std::string data_dir_;
};

// Every opening starts a CA brand store whose builder thread may still be
// linking the built-in bundle when the tests end; OpenSSL's exit-time
// clean-up would then free what that thread uses. Replacing the store by an
// empty one without builder stops and joins it first.
class FailingStorage : public ubrand::ExtStorage {
 public:
  base::Result<ubrand::LoadedBrands> LoadCABrands() override { return base::Fail("tests are over"); }
  base::Status SaveCABrands(const std::vector<std::shared_ptr<ubrand::CABrand>>&) override { return {}; }
};
class StopBrandBuilder : public ::testing::Environment {
 public:
  void TearDown() override {
    (void)ubrand::Init(ubrand::InitOptions{.Storage = std::make_shared<FailingStorage>(), .PlatformMap = {}});
  }
};
[[maybe_unused]] inline ::testing::Environment* const stop_brand_builder =
    ::testing::AddGlobalTestEnvironment(new StopBrandBuilder);

}  // namespace tlcore::testing
