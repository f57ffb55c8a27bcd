/*
 * Checks that ChildEnvironment drops TL_ settings and unlisted names while keeping the basics, and
 * that StartChild gives a child exactly its environment and streams and reports a missing program.
 * ScopedEnv sets variables for one test and restores them at scope end, so tests do not leak
 * variables into each other.
 */
#include "pkg/helper/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace helper {
namespace {

// Sets variables for one test and puts the earlier values back.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::vector<std::pair<std::string, std::string>>& vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      // An absent variable is recorded apart from an empty one, so the destructor unsets it rather
      // than setting it to "".
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) old ? ::setenv(name.c_str(), old->c_str(), 1) : ::unsetenv(name.c_str());
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

bool Has(const std::vector<std::string>& env, const std::string& entry) {
  return std::find(env.begin(), env.end(), entry) != env.end();
}

// The server's settings never reach a child; the basics always do, the
// desktop session only where asked for.
TEST(ChildEnvironmentTest, KeepsWhatAChildNeedsAndNoSetting) {
  // One variable per rule: TL_ secrets dropped, LANG kept by exact name, LC_TIME by the "LC_*"
  // pattern, DISPLAY only with kDesktopSession, OTHER_SECRET_TOKEN never, and PATHX showing that
  // "PATH" is not matched as a prefix.
  ScopedEnv env({{"TL_DEFAULT_PASSWORD", "secret-one"},
                 {"TL_RECOVERY_WRAP_KEY", "secret-two"},
                 {"TL_COMMON_PFX_KEY", "secret-three"},
                 {"LANG", "ja_JP.UTF-8"},
                 {"LC_TIME", "C"},
                 {"DISPLAY", ":7"},
                 {"OTHER_SECRET_TOKEN", "x"},
                 {"PATHX", "not PATH"}});
  const std::vector<std::string> tool = ChildEnvironment();
  const std::vector<std::string> desktop = ChildEnvironment(kDesktopSession);
  for (const auto* child : {&tool, &desktop}) {
    for (const std::string& e : *child) {
      EXPECT_FALSE(e.starts_with("TL_")) << e;
      EXPECT_FALSE(e.starts_with("OTHER_SECRET_TOKEN=")) << e;
      EXPECT_FALSE(e.starts_with("PATHX=")) << e;
    }
    EXPECT_TRUE(Has(*child, "LANG=ja_JP.UTF-8"));
    EXPECT_TRUE(Has(*child, "LC_TIME=C"));
    // This expects PATH to be set in the test's own environment.
    EXPECT_TRUE(Has(*child, std::string("PATH=") + std::getenv("PATH")));
  }
  EXPECT_FALSE(Has(tool, "DISPLAY=:7"));
  EXPECT_TRUE(Has(desktop, "DISPLAY=:7"));
}

// A started child sees exactly the environment it was given, as the kernel
// recorded it at its start (/proc/<pid>/environ), and the streams it was
// given.
TEST(StartChildTest, TheChildGetsExactlyItsEnvironmentAndStreams) {
  int out[2];
  // O_CLOEXEC keeps both pipe ends out of the child apart from the write end dup'd onto its
  // stdout.
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "ONLY=this one"};
  auto pid = StartChild("sh", {"-c", "cat /proc/$$/environ"}, env, {.out = out[1]});
  ::close(out[1]);
  ASSERT_TRUE(pid) << pid.error().message();
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  auto status = WaitChild(*pid, "sh");
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  std::string want;
  // /proc/<pid>/environ ends each entry with a NUL byte, so want is built the same way.
  for (const std::string& e : env) want += e + '\0';
  EXPECT_EQ(got, want);
}

TEST(StartChildTest, AMissingProgramIsAStartError) {
  auto pid = StartChild("/nonexistent/tool", {}, {}, {});
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error().message(), "start /nonexistent/tool: No such file or directory");
}

}  // namespace
}  // namespace helper
