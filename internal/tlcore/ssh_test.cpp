// The deployment's remote command and path rules. Deployments themselves
// run against a real OpenSSH server in tests/ssh_routes_test.cpp.
#include "internal/tlcore/ssh.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tlcore {
namespace {

// The expected parents follow lexical cleaning: repeated slashes and "." parts vanish, ".."
// removes the part before it, ".." above the root stays at "/", a leading relative ".." is kept,
// and a trailing slash drops only the empty last name, so "/etc/ssl/" gives "/etc/ssl".
TEST(SSHDeployTest, CertificateDirectoryIsTheCleanedParent) {
  struct Case {
    std::string path, dir;
  };
  for (const Case& c : std::vector<Case>{{"cert.pem", "."},
                                         {"", "."},
                                         {"/cert.pem", "/"},
                                         {"/etc/ssl/a.pem", "/etc/ssl"},
                                         {"//etc//ssl/./a.pem", "/etc/ssl"},
                                         {"/etc/ssl/../nginx/a.pem", "/etc/nginx"},
                                         {"/../a.pem", "/"},
                                         {"a/b/c.pem", "a/b"},
                                         {"../c.pem", ".."},
                                         {"a/../c.pem", "."},
                                         {"/etc/ssl/", "/etc/ssl"}}) {
    // Streams the input path, so a failing case names itself.
    EXPECT_EQ(PathDir(c.path), c.dir) << c.path;
  }
}

TEST(SSHDeployTest, CommandQuotesEveryValueAndCarriesNoKey) {
  model::SSH target;
  target.cert_path = "/srv/it's here/$(reboot)/chain.pem";
  target.key_path = "-rf `id`.key";
  target.reload = "systemctl reload nginx";
  // Each path is single-quoted, with an embedded quote written as '\'', so $(reboot) and the
  // backticks stay literal text, and "--" keeps "-rf" from being read as an option. The byte
  // counts 1234 and 567 become the head -c limits that split standard input into chain, then key.
  // The key file is made under umask 077 and set to 600 before head writes any key bytes, and the
  // reload command is appended unquoted, as given.
  const std::string cmd = DeployCommand(target, 1234, 567);
  EXPECT_EQ(cmd,
            "\n"
            "stty -echo && echo tl-deploy-input-ready && \\\n"
            "if [ \"$(id -u)\" = 0 ]; then tl_run() { \"$@\"; }; else tl_run() { sudo -n \"$@\"; }; fi && \\\n"
            "tl_run mkdir -p -- '/srv/it'\\''s here/$(reboot)' && \\\n"
            "head -c 1234 | tl_run tee -- '/srv/it'\\''s here/$(reboot)/chain.pem' >/dev/null && "
            "tl_run chmod 644 -- '/srv/it'\\''s here/$(reboot)/chain.pem' && \\\n"
            "(umask 077 && tl_run touch -- '-rf `id`.key') && tl_run chmod 600 -- '-rf `id`.key' && "
            "head -c 567 | tl_run tee -- '-rf `id`.key' >/dev/null && \\\n"
            "tl_run chmod 755 -- '/srv/it'\\''s here/$(reboot)' && \\\n"
            "systemctl reload nginx");

  // Without a reload command the list still ends in a command.
  target.reload = " ";
  // A reload of only whitespace counts as none, so the list ends in the no-op ":" after the last
  // continuation.
  const std::string bare = DeployCommand(target, 1, 1);
  EXPECT_EQ(bare.substr(bare.size() - 6), "&& \\\n:");
}

}  // namespace
}  // namespace tlcore
