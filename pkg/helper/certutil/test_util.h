// Helpers for the package's tests: a private temporary folder and running
// the openssl command to make fixtures.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace certutil::testing {

// A fresh folder under the system's temporary folder, removed with all its
// content when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() / name as text, for command lines.
  std::string File(std::string_view name) const;

 private:
  std::filesystem::path path_;
};

// Runs a shell command with the folder as working directory; returns its
// standard output. A non-zero exit status fails the current test (the
// command and its standard error are printed) and yields the empty text.
std::string Run(const TempDir& dir, const std::string& command);

std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, std::string_view data);

}  // namespace certutil::testing
