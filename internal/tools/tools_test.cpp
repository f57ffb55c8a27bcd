// Writing a conversion result into the caller's folder. The routes
// themselves are tested over HTTP against the whole program
// (tests/tools_routes_test.cpp).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "internal/tools/tools.h"
#include "pkg/helper/test_util.h"

namespace tools {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void Write(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

using helper::testing::TempDir;

std::set<std::string> Listing(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Whatever the name, the file lands inside the folder with mode 0600,
// replacing what stood under that name (a link is replaced, never followed),
// and nothing else is left behind.
TEST(WriteFileInFolder, StaysInTheFolderWithModeOwnerOnly) {
  struct Case {
    const char* name;
    const char* setup;  // what stands in the folder before: "", "file", "link"
    const char* want;   // the name the file gets
  } cases[] = {
      {"cert_1214093000.zip", "", "cert_1214093000.zip"},
      {"cert_1214093000.zip", "file", "cert_1214093000.zip"},
      {"cert_1214093000.zip", "link", "cert_1214093000.zip"},
      {"../escape.zip", "", "___escape.zip"},
      {"a/b.zip", "", "a_b.zip"},
      {"/etc/passwd", "", "_etc_passwd"},
      {"..", "", "__"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir tmp;
    const fs::path dir = tmp.path() / "out";
    fs::create_directory(dir);
    const fs::path outside = tmp.path() / "outside";
    Write(outside, "untouched");
    const fs::path target = dir / tc.want;
    if (std::string(tc.setup) == "file") {
      Write(target, "old");
      fs::permissions(target, fs::perms(0644));
    } else if (std::string(tc.setup) == "link") {
      fs::create_symlink(outside, target);
    }

    ASSERT_TRUE(WriteFileInFolder(dir.string(), tc.name, std::string("PK\x03\x04 data", 9)));

    EXPECT_EQ(Listing(dir), std::set<std::string>{tc.want});
    EXPECT_EQ(Listing(tmp.path()), (std::set<std::string>{"out", "outside"}));
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(Read(target), std::string("PK\x03\x04 data", 9));
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(Read(outside), "untouched");
  }
}

// A folder that is missing, or a name taken by a folder, is an error that
// leaves nothing behind.
TEST(WriteFileInFolder, FailsWithoutLeftovers) {
  TempDir tmp;
  fs::create_directory(tmp.path() / "taken.zip");
  fs::create_directory(tmp.path() / "taken.zip" / "inner");
  EXPECT_FALSE(WriteFileInFolder((tmp.path() / "missing").string(), "a.zip", "data"));
  EXPECT_FALSE(WriteFileInFolder(tmp.path().string(), "taken.zip", "data"));
  EXPECT_FALSE(WriteFileInFolder(tmp.path().string(), "", "data"));
  EXPECT_EQ(Listing(tmp.path()), std::set<std::string>{"taken.zip"});
  EXPECT_TRUE(fs::is_directory(tmp.path() / "taken.zip" / "inner"));
}

}  // namespace
}  // namespace tools
