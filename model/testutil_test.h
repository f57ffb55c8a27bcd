// Helpers of the model tests: a private temporary folder per test and an
// outside reader/writer of SQLite files (Python's sqlite3 module), so that
// fixtures in older layouts are built, and results inspected, without this
// package's own code.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace model::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tl_model_XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs a Python script with the database path as sys.argv[1] and returns what
// it prints. A failing script fails the test.
inline std::string Py(const std::string& db, const std::string& script) {
  TempDir dir;
  std::string file = dir / "script.py";
  std::ofstream(file) << "import sqlite3, sys, json\ncon = sqlite3.connect(sys.argv[1])\n"
                      << script << "\ncon.commit()\ncon.close()\n";
  std::string quoted = "'";
  for (char c : db) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  // Debian's interpreter (installed by the install script), isolated from
  // site packages: it starts fast and its sqlite3 module is all we need.
  std::string cmd = "/usr/bin/python3 -I -S " + file + " " + quoted + " 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "cannot run python3";
    return out;
  }
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int rc = ::pclose(p);
  EXPECT_EQ(rc, 0) << "python failed: " << out;
  return out;
}

}  // namespace model::testing
