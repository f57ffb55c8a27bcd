/*
 * Tests config::Init against a controlled environment. Each test starts with the listed variables
 * unset, a fresh temporary folder for this process and a resource path. It then sets variables,
 * calls Init, and checks the accessors and what was written to stderr. One test may call Init many
 * times, since each call rereads the environment and overwrites the previous values. Settings that
 * end the process are checked in death tests, by exit code 2 and the panic message.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

namespace config {
namespace {

namespace fs = std::filesystem;

// Cleared before each test, so that values from the host or an earlier test do not leak into the
// expectations.
const char* const kVars[] = {"TL_DB_PATH", "TL_API_ADDR", "TL_RESOURCE_PATH", "RUN_MODE",
                             "TL_DEFAULT_PASSWORD", "TL_RECOVERY_WRAP_KEY",
                             "TL_RECOVERY_WRAP_NONCE", "TL_COMMON_PFX_KEY", "TL_CA_FILE",
                             "TL_ACME_V1_DIRECTORY", "TL_ACME_V2_DIRECTORY", "TL_BRAND_REBUILD_DELAY_MS",
                             "TL_ALLOW_NULL_ORIGIN"};

class ConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) ::unsetenv(v);
    // The process id in the name keeps concurrent runs apart; remove_all clears leftovers of an
    // earlier run.
    root_ = fs::temp_directory_path() / ("tl_config_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    ::setenv("TL_RESOURCE_PATH", "/res/", 1);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Only the permission bits are kept. If stat fails, st stays zeroed and the mode reads 0.
  static unsigned Mode(const fs::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }

  fs::path root_;
};

TEST_F(ConfigTest, DataFolderIsCreatedUpToItsLastSlashWithMode0700) {
  ::umask(022);
  struct Case {
    std::string value;
    std::string created;      // relative to root; empty: nothing expected
    std::string not_created;  // relative to root; empty: no check
  };
  // With a trailing slash the data folder itself is made; without one, creation stops at its
  // parent.
  const Case cases[] = {
      {"a/b/data/", "a/b/data", ""},
      {"c/d/data", "c/d", "c/d/data"},
  };
  for (const auto& c : cases) {
    ::setenv("TL_DB_PATH", (root_ / c.value).c_str(), 1);
    Init();
    EXPECT_EQ(DBPath(), (root_ / c.value).string());
    fs::path p = root_ / c.created;
    EXPECT_TRUE(fs::is_directory(p)) << c.value;
    // Checks each level from the created folder up to, but not including, root_.
    for (; p != root_; p = p.parent_path()) EXPECT_EQ(Mode(p), 0700u) << p;
    if (!c.not_created.empty()) {
      EXPECT_FALSE(fs::exists(root_ / c.not_created));
    }
  }
  // No slash at all: nothing is created, and no error.
  ::setenv("TL_DB_PATH", "data", 1);
  Init();
  EXPECT_EQ(DBPath(), "data");
}

TEST_F(ConfigTest, DefaultsAndRunMode) {
  ::setenv("TL_DB_PATH", (root_ / "x/").c_str(), 1);
  // With only TL_DB_PATH set, stderr must hold exactly one line: the TL_API_ADDR warning. No other
  // default warns.
  testing::internal::CaptureStderr();
  Init();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ServerAddr(), "127.0.0.1:12200");
  EXPECT_NE(err.find("[warning] 环境变量TL_API_ADDR为空，默认监听:127.0.0.1:12200\n"), std::string::npos);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_EQ(RunMode(), "development");
  EXPECT_EQ(DefaultPassword(), "cXZ7cj4sYQZaJFMp");
  // The built-in hex defaults, decoded to 16 and 12 raw bytes.
  EXPECT_EQ(RecoveryWrapKey(), std::string("\x7c\x0e\x4f\x92\xd5\x1b\x8a\x6e\x03\xf7\xc2\x9d\x84\xbe\x1a\x56", 16));
  EXPECT_EQ(RecoveryWrapNonce(), std::string("\x5d\x2a\x9f\x06\x3e\x7b\x41\xc8\xe0\xa3\x5f\x6d", 12));
  EXPECT_EQ(CommonPFXKey(), "qopzvantemkrub7sacowyl");
  EXPECT_EQ(MobileProfilePassword(), "tewk581nzpsu");
  EXPECT_EQ(CAFile(), "");
  EXPECT_EQ(AcmeV1Directory(), "https://acme-v01.api.letsencrypt.org/directory");
  EXPECT_EQ(AcmeV2Directory(), "https://acme-v02.api.letsencrypt.org/directory");
  ::setenv("TL_ACME_V2_DIRECTORY", "https://127.0.0.1:14000/dir", 1);
  Init();
  EXPECT_EQ(AcmeV2Directory(), "https://127.0.0.1:14000/dir");
  ::unsetenv("TL_ACME_V2_DIRECTORY");
  ::setenv("TL_MOBILE_PROFILE_PASSWORD", "other", 1);
  Init();
  EXPECT_EQ(MobileProfilePassword(), "other");
  ::unsetenv("TL_MOBILE_PROFILE_PASSWORD");

  // Only the exact lower-case word selects production.
  const std::pair<const char*, const char*> modes[] = {{"production", "production"},
                                                       {"Production", "development"},
                                                       {"production ", "development"},
                                                       {"", "development"}};
  ::setenv("TL_API_ADDR", "127.0.0.1:1", 1);
  for (auto [value, want] : modes) {
    ::setenv("RUN_MODE", value, 1);
    Init();
    EXPECT_EQ(RunMode(), want) << value;
    EXPECT_EQ(ServerAddr(), "127.0.0.1:1");
  }
}

TEST_F(ConfigTest, BrandRebuildDelay) {
  ::setenv("TL_DB_PATH", (root_ / "x/").c_str(), 1);
  ::setenv("TL_API_ADDR", "127.0.0.1:1", 1);
  struct Case {
    const char* value;  // nullptr: unset
    long long want_ms;
    bool warned;
  } cases[] = {{nullptr, 0, false}, {"250", 250, false}, {"0", 0, false},
               {"x", 0, true},      {"-5", 0, true},     {"10ms", 0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    if (c.value) {
      ::setenv("TL_BRAND_REBUILD_DELAY_MS", c.value, 1);
    } else {
      ::unsetenv("TL_BRAND_REBUILD_DELAY_MS");
    }
    testing::internal::CaptureStderr();
    Init();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(BrandRebuildDelay().count(), c.want_ms);
    // A warning is detected only by the variable's name appearing in stderr.
    EXPECT_EQ(err.find("TL_BRAND_REBUILD_DELAY_MS") != std::string::npos, c.warned) << err;
  }
}

// The opaque origin passes only when the setting says exactly "true".
TEST_F(ConfigTest, NullOriginIsAllowedOnlyByTrue) {
  ::setenv("TL_DB_PATH", (root_ / "n/").c_str(), 1);
  ::setenv("TL_API_ADDR", "127.0.0.1:1", 1);
  Init();
  EXPECT_FALSE(AllowNullOrigin()) << "unset";
  // Anything other than exactly "true", including "TRUE" and "1", leaves the origin refused.
  const std::pair<const char*, bool> cases[] = {{"true", true}, {"", false}, {"false", false}, {"1", false},
                                                {"TRUE", false}, {"yes", false}};
  for (auto [value, want] : cases) {
    ::setenv("TL_ALLOW_NULL_ORIGIN", value, 1);
    Init();
    EXPECT_EQ(AllowNullOrigin(), want) << value;
  }
}

TEST_F(ConfigTest, MissingOrMalformedSettingsEndStartUp) {
  // Both missing: only the data folder's message, since the process ends there.
  ::unsetenv("TL_RESOURCE_PATH");
  // The regex is anchored with "$", so the TL_DB_PATH panic must be the last output, even though
  // TL_RESOURCE_PATH is also missing.
  EXPECT_EXIT(Init(), testing::ExitedWithCode(2), "\\[panic\\] 请设置TL_DB_PATH环境变量\n$");
  ::setenv("TL_DB_PATH", (root_ / "y/").c_str(), 1);
  ::setenv("TL_RESOURCE_PATH", "", 1);
  EXPECT_EXIT(Init(), testing::ExitedWithCode(2), "请设置TL_RESOURCE_PATH环境变量");
  ::setenv("TL_RESOURCE_PATH", "/res/", 1);

  // The values fail in turn on length (31 digits), a non-hex digit, a short nonce, a short
  // password, a '!' outside the alphabet, and an unreadable CA file. Each one is set alone and
  // unset afterward.
  const std::pair<const char*, const char*> bad[] = {
      {"TL_RECOVERY_WRAP_KEY", "7c0e4f92d51b8a6e03f7c29d84be1a5"},
      {"TL_RECOVERY_WRAP_KEY", "zz0e4f92d51b8a6e03f7c29d84be1a56"},
      {"TL_RECOVERY_WRAP_NONCE", "5d2a9f063e7b41c8e0a35f"},
      {"TL_DEFAULT_PASSWORD", "short"},
      {"TL_DEFAULT_PASSWORD", "cXV4bm9yZHRrZWF!"},
      {"TL_CA_FILE", "/nonexistent/ca.pem"},
  };
  for (auto [name, value] : bad) {
    ::setenv(name, value, 1);
    // Each panic message contains the variable's name, so the name serves as the matcher.
    EXPECT_EXIT(Init(), testing::ExitedWithCode(2), name) << name << "=" << value;
    ::unsetenv(name);
  }
}

}  // namespace
}  // namespace config
