// Helpers shared by the key tool's tests: hexadecimal, the known-answer
// fixture, temporary folders and running a program.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cmd/lattisign/mldsa.h"

namespace lattisign::testutil {

std::string Hex(std::string_view bytes);
std::string Unhex(std::string_view hex);

// One key of testdata/mldsa_kat.json, made by an independent implementation.
struct KatKey {
  std::string algorithm;  // "ML-DSA-44" ...
  mldsa::ParamSet set;
  std::string seed, public_key, private_key;  // bytes
  struct Signature {
    size_t message_length;
    std::string signature;  // bytes
  };
  std::vector<Signature> signatures;
};
const std::vector<KatKey>& KatKeys();
// The fixture's message of length n.
std::string KatMessage(size_t n);

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string Write(const std::string& name, std::string_view content) const;

 private:
  std::string path_;
};

struct RunResult {
  int exit_status = -1;  // -1 when the program did not exit normally
  std::string out, err;
};
// Runs argv (argv[0] looked up on PATH when it holds no "/") with input on
// standard input.
RunResult Run(const std::vector<std::string>& argv, std::string_view input = {});

// The lattisign program under test.
std::string ToolPath();

}  // namespace lattisign::testutil
