/*
 * Checks the logger's exit statuses, the clipping of long values and level filtering with file
 * output. The death tests run in a child process and match its standard error. The last test sends
 * output to a file and restores standard error afterwards.
 */
#include "pkg/base/log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace base::log {
namespace {

TEST(LogTest, PanicAndFatalEndTheProcessWithTheirStatus) {
  // Format text with non-ASCII bytes must come out whole, since EscapeControl keeps bytes at or
  // above 0x80.
  EXPECT_EXIT(Panic("请设置{}环境变量", "TL_DB_PATH"), testing::ExitedWithCode(2),
              "\\[panic\\] 请设置TL_DB_PATH环境变量");
  EXPECT_EXIT(Fatal("listen failed: {}", "in use"), testing::ExitedWithCode(1),
              "\\[fatal\\] listen failed: in use");
}

// Includes the empty value and a value of exactly max bytes. A value of 16 MiB must shrink to
// kClipBytes plus the size note.
TEST(LogTest, ClipKeepsShortValuesAndCutsLongOnesAtACharacter) {
  struct Case {
    std::string value;
    std::size_t max;
    std::string want;
  } cases[] = {
      {"", 4, ""},
      {"1234", 4, "1234"},
      {"12345", 4, "1234...(5 bytes)"},
      {std::string(16 << 20, '7'), kClipBytes, std::string(kClipBytes, '7') + "...(16777216 bytes)"},
      // "证" is three bytes: never cut in half.
      {"a证书", 2, "a...(7 bytes)"},
      {"a证书", 4, "a证...(7 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Clip(c.value, c.max), c.want) << c.value.substr(0, 16);
}

TEST(LogTest, LevelFiltersAndFileOutput) {
  // A name per process keeps parallel test runs apart. It is removed first, so the file is newly
  // created and the 0600 mode check applies.
  auto path = std::filesystem::temp_directory_path() / ("tl_log_test_" + std::to_string(::getpid()));
  std::filesystem::remove(path);
  ASSERT_TRUE(SetOutputFile(path.string()).has_value());
  SetLevel(Level::kInfo);
  Debug("hidden {}", 1);
  // "%s{}" is an argument, so it must appear literally rather than be read as format.
  Info("shown {}", "%s{}");
  Warning("careful");
  // Restores standard error and closes the file, leaving global state for later tests.
  SetOutputStderr();
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  EXPECT_EQ(text.find("hidden"), std::string::npos);
  EXPECT_NE(text.find("[info] shown %s{}\n"), std::string::npos);
  EXPECT_NE(text.find("[warning] careful\n"), std::string::npos);
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace base::log
