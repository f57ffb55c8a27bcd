// Authorized-keys lines checked against ssh-keygen, shell quoting checked by
// /bin/sh, and the runner's failures before any login.
#include "pkg/helper/ssh.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fstream>
#include <string>
#include <vector>

#include "pkg/helper/test_util.h"

namespace helper {
namespace {

using testing::RunCommand;

// Every command in these tests is built with this, so a temporary path stays one shell word
// whatever it contains.
std::string Quoted(const std::string& s) { return ShellQuote(s); }

class SSHKeyLineTest : public ::testing::Test {
 protected:
  // The folder in dir_ is removed when the fixture is destroyed, so each test starts with no
  // files.
  std::string File(const std::string& name) { return (dir_.path() / name).string(); }
  std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file as bytes; a file that cannot be opened reads as empty text.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // What ssh-keygen says the public key of a key file is: type and base64.
  std::string KeygenLine(const std::string& path) {
    ::chmod(path.c_str(), 0600);
    // ssh-keygen refuses private keys that others can read, hence the chmod before it; cut keeps
    // only the type and base64 fields and drops the comment, matching the form the library
    // returns.
    auto r = RunCommand("ssh-keygen -y -f " + Quoted(path) + " | cut -d' ' -f1,2");
    // EXPECT rather than ASSERT, because gtest's ASSERT macros only work in functions that return
    // void.
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out;
  }
  testing::TempDir dir_;
};

TEST_F(SSHKeyLineTest, LinesMatchSSHKeygenForEveryKeyForm) {
  struct Case {
    std::string name, make, type;
  };
  // name is the file written, make a shell command that prints a PEM key, and type the prefix the
  // line must start with; together they cover RSA in PKCS#1 and PKCS#8, EC in SEC1 and PKCS#8, and
  // two curves.
  const std::vector<Case> cases = {
      {"rsa_pkcs1", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 | openssl pkey -traditional",
       "ssh-rsa"},
      {"rsa_pkcs8", "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048", "ssh-rsa"},
      {"ec_sec1", "openssl ecparam -name prime256v1 -genkey -noout", "ecdsa-sha2-nistp256"},
      {"ec_pkcs8", "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-521", "ecdsa-sha2-nistp521"},
  };
  for (const Case& c : cases) {
    // The parentheses group the pipeline so the redirect catches the output of the whole pipeline;
    // openssl's stderr is discarded.
    auto made = RunCommand("(" + c.make + ") > " + Quoted(File(c.name)) + " 2>/dev/null");
    ASSERT_EQ(made.status, 0) << c.name;
    auto line = GetSSHPubKeyFromPrivKeyPEM(Read(File(c.name)));
    ASSERT_TRUE(line) << c.name << ": " << line.error().message();
    EXPECT_EQ(*line, KeygenLine(File(c.name))) << c.name;
    // rfind(x, 0) == 0 is a starts-with test.
    EXPECT_EQ(line->rfind(c.type + " ", 0), 0u) << c.name;
  }
  // OpenSSH's own private-key block.
  ASSERT_EQ(RunCommand("ssh-keygen -q -t ed25519 -N '' -C '' -f " + Quoted(File("ed")) + " >/dev/null").status, 0);
  auto ed = GetSSHPubKeyFromPrivKeyPEM(Read(File("ed")));
  ASSERT_TRUE(ed) << ed.error().message();
  EXPECT_EQ(*ed, KeygenLine(File("ed")));

  // Encrypted keys and texts that are no key fail without prompting.
  ASSERT_EQ(RunCommand("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -aes256 -pass pass:pw > " +
                       Quoted(File("enc")) + " 2>/dev/null")
                .status,
            0);
  // Written with a pass phrase, so decoding it needs one; the call must fail instead of asking for
  // it.
  EXPECT_FALSE(GetSSHPubKeyFromPrivKeyPEM(Read(File("enc"))));
  EXPECT_FALSE(GetSSHPubKeyFromPrivKeyPEM("not a key"));
  EXPECT_FALSE(GetSSHPubKeyFromPrivKeyPEM(""));
}

TEST(SSHShellQuoteTest, TheShellReadsBackTheSameText) {
  // These cover the empty text, single quotes, shell metacharacters, a newline and a leading dash.
  for (std::string s : {"plain", "", "it's", "''", "$(id) `id` $HOME \\ \" ; | & > <", "line\nbreak", "-rf"}) {
    // printf '%s' writes its argument exactly, with no newline added, so out must equal s byte for
    // byte.
    auto r = RunCommand("printf '%s' " + ShellQuote(s));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, s);
  }
}

TEST(SSHCiphersTest, OfferedCiphersKeepTheWantedOrderLessUnknownOnes) {
  const auto& wanted = SSHWantedCiphers();
  const auto& offered = SSHOfferedCiphers();
  ASSERT_FALSE(offered.empty());
  EXPECT_EQ(offered.front(), "aes128-ctr");
  // at only moves forward, so each offered cipher must appear in wanted at or after the position
  // of the one before it; running past the end means it is out of order or not wanted at all.
  std::size_t at = 0;
  for (const std::string& c : offered) {
    while (at < wanted.size() && wanted[at] != c) ++at;
    EXPECT_LT(at, wanted.size()) << c << " out of order or not wanted";
  }
  // This libssh has no RC4.
  for (const char* gone : {"arcfour256", "arcfour128"}) {
    EXPECT_EQ(std::find(offered.begin(), offered.end(), gone), offered.end()) << gone;
  }
  std::string list;
  for (const auto& c : offered) list += c + " ";
  // Puts the offered list into the test report.
  RecordProperty("offered", list);
}

TEST(SSHRemoteExecTest, FailuresBeforeLoginAreDialFailures) {
  testing::TempDir dir;
  SSHExecOptions options;
  options.known_hosts = (dir.path() / "known").string();
  // Each address must fail before any login, with an error that starts with the dial prefix.
  for (std::string address : {"127.0.0.1", "127.0.0.1:0", "127.0.0.1:x", ":22"}) {
    auto r = SSHRemoteExec("true", "u", address, "p", nullptr, options);
    ASSERT_FALSE(r) << address;
    EXPECT_EQ(r.error().message().rfind("ssh dial failed: ", 0), 0u) << r.error().message();
  }
  // Nothing listens on a port just freed.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 makes the kernel choose a free port; getsockname reads which one it chose, and close
  // frees it again.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  auto r = SSHRemoteExec("true", "u", "127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), "p", nullptr, options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("ssh dial failed: ", 0), 0u) << r.error().message();

  options.known_hosts.clear();
  // With known_hosts empty, only failure is checked, not the message.
  EXPECT_FALSE(SSHRemoteExec("true", "u", "127.0.0.1:22", "p", nullptr, options));
}

}  // namespace
}  // namespace helper
