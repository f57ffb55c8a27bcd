/*
 * Checks SHA1Hash and SHA256Hash against the openssl command-line tool, and also checks output
 * lengths and that SHA256PIN equals SHA256Hash. The helper writes the input to a temporary file,
 * runs openssl dgst on that file and upper-cases the first token of the reply.
 */
#include "utils/hash.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

namespace {

// Digest of data as the openssl command prints it, upper-cased.
std::string OpensslDigest(const std::string& algo, const std::string& data) {
  char tmpl[] = "/tmp/utils_hash_XXXXXX";
  int fd = mkstemp(tmpl);
  EXPECT_GE(fd, 0);
  close(fd);
  std::ofstream(tmpl, std::ios::binary) << data;
  std::string cmd = "openssl dgst -" + algo + " -r " + tmpl;
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  std::array<char, 256> buf{};
  std::string out = fgets(buf.data(), buf.size(), p.get()) ? buf.data() : "";
  std::remove(tmpl);
  // With -r, openssl prints the digest, a space, then the file name, so only the text before the
  // first space is kept.
  out = out.substr(0, out.find(' '));
  for (char& c : out) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return out;
}

TEST(HashTest, DigestsMatchOpenssl) {
  // The explicit length 8 keeps the leading NUL byte in the input.
  const std::string inputs[] = {"", "abc", std::string("\0\x01\xff zero", 8)};
  for (const auto& in : inputs) {
    EXPECT_EQ(utils::SHA1Hash(in), OpensslDigest("sha1", in));
    EXPECT_EQ(utils::SHA256Hash(in), OpensslDigest("sha256", in));
    EXPECT_EQ(utils::SHA256PIN(in), utils::SHA256Hash(in));
    EXPECT_EQ(utils::SHA1Hash(in).size(), 40u);
    EXPECT_EQ(utils::SHA256PIN(in).size(), 64u);
  }
}

}  // namespace
