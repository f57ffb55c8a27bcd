// The environment of the server's child processes, read from /proc as the
// kernel recorded it when each child started: the ML-DSA tool and the
// document opener get what they need to run, never the server's TL_*
// settings (secrets among them) or anything else of its environment.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <sstream>
#include <string>

#include "tests/server_harness.h"

namespace {

using namespace tltest;
using helper::testing::RunCommand;

// Written by a child into `file`: the environment it started with.
std::string Recorder(const fs::path& file, const std::string& then) {
  // The shell's own PID names its /proc entry, so the file gets the environment the kernel
  // recorded when the script was started, before `then` runs. The `>` truncates, so after several
  // runs the file holds only the last run's environment.
  return "#!/bin/sh\ncat /proc/$$/environ > " + ShellQuote(file.string()) + "\n" + then + "\n";
}

// The names of a NUL-separated environment block; the sanitizer settings an
// instrumented build passes on are left out.
std::set<std::string> Names(const std::string& block) {
  // Each NUL ends one entry, and getline stops at the final NUL, so no empty name is added. An
  // entry without '=' counts whole as its name. For example, "HOME=/h\0ASAN_OPTIONS=x\0" gives
  // {"HOME"}.
  std::set<std::string> names;
  std::istringstream in(block);
  for (std::string entry; std::getline(in, entry, '\0');) {
    const std::string name = entry.substr(0, entry.find('='));
    // ends_with drops ASAN_OPTIONS, UBSAN_OPTIONS, TSAN_OPTIONS and the like, whatever the
    // instrumented build adds.
    if (!name.ends_with("SAN_OPTIONS")) names.insert(name);
  }
  return names;
}

class ChildEnvTest : public ApiTest {
 protected:
  ChildEnvTest() {
    // The wrapper takes the tool's name inside res, so whoever runs res/lattisign first records
    // the environment. It then execs the real tool from TL_BIN_DIR, or from "." when that is
    // unset, with the same arguments.
    const fs::path res = dir_.path() / "res";
    fs::create_directories(res);
    fs::create_directories(dir_.path() / "tmp");
    const char* bin = std::getenv("TL_BIN_DIR");
    const std::string tool = (fs::path(bin ? bin : ".") / "lattisign").string();
    // exec replaces the shell, so the real tool keeps the recorded environment and the caller sees
    // its exit status and output unchanged.
    WriteExecutable(res / "lattisign", Recorder(tool_env_, "exec " + ShellQuote(tool) + " \"$@\""));
    // The opener records its environment and exits 0, so the reminder route sees it succeed
    // without opening anything.
    WriteExecutable(dir_.path() / "opener.sh", Recorder(opener_env_, "exit 0"));
    // The settings fall into four groups. TL_* values must reach no child. HOME, LANG and LC_TIME
    // must reach both children. The display and session-bus settings must reach only the opener.
    // TMPDIR and AWS_SECRET_ACCESS_KEY must reach neither. PATH is expected in both sets although
    // it is not set here.
    extra_env_ = {
        {"TL_DOC_OPENER", (dir_.path() / "opener.sh").string()},
        {"TL_DEFAULT_PASSWORD", "cXZ7cj4sYQZaJFMp"},
        {"TL_RECOVERY_WRAP_KEY", "7ce7f827f43c449c9924c6ae3a746c72"},
        {"TL_COMMON_PFX_KEY", "pfx-secret"},
        {"TMPDIR", (dir_.path() / "tmp").string()},
        {"HOME", dir_.path().string()},
        {"LANG", "ja_JP.UTF-8"},
        {"LC_TIME", "C"},
        {"DISPLAY", ":7"},
        {"XDG_RUNTIME_DIR", dir_.path().string()},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"},
        {"AWS_SECRET_ACCESS_KEY", "not for children"},
    };
  }

  // The ofstream is a temporary, so it is flushed and closed at the end of this statement, before
  // chmod. The 0755 mode lets the server exec the script through its #!/bin/sh line.
  static void WriteExecutable(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), 0755);
  }

  // Default member initializers run before the constructor body, and dir_ belongs to the base, so
  // these paths are ready when the constructor writes the scripts that use them.
  fs::path tool_env_ = dir_.path() / "tool.environ";
  fs::path opener_env_ = dir_.path() / "opener.environ";
};

TEST_F(ChildEnvTest, ChildrenGetOnlyWhatTheyNeed) {
  // An ML-DSA request runs the tool (once for the key, once to sign).
  json csr = Post("/csr/create", {{"type", "web"}, {"common_name", "pq.example.com"}, {"key_algorithm", "ML-DSA"},
                                  {"key_strength", "65"}, {"sign_algo_hash", "SHA256"}});
  // The ML-DSA request runs the tool twice. Because of the truncating redirect, tool.environ
  // afterwards holds the signing run's environment.
  ASSERT_EQ(csr["code"], 0) << csr.dump();

  // A calendar reminder runs the opener.
  const std::string pem = (dir_.path() / "cert.pem").string();
  // The script makes a self-signed P-256 certificate for env.test.example, valid from a day ago to
  // 30 days ahead. It writes the PEM to the path given as argv[1].
  const std::string script =
      "import datetime, sys\n"
      "from cryptography import x509\n"
      "from cryptography.x509.oid import NameOID\n"
      "from cryptography.hazmat.primitives import hashes, serialization\n"
      "from cryptography.hazmat.primitives.asymmetric import ec\n"
      "now = datetime.datetime.now(datetime.timezone.utc)\n"
      "key = ec.generate_private_key(ec.SECP256R1())\n"
      "name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, 'env.test.example')])\n"
      "cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())\n"
      "        .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=1))\n"
      "        .not_valid_after(now + datetime.timedelta(days=30))\n"
      "        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=False)\n"
      "        .sign(key, hashes.SHA256()))\n"
      "open(sys.argv[1], 'wb').write(cert.public_bytes(serialization.Encoding.PEM))\n";
  // The python3 path is absolute, so the certificate is made by the system interpreter. stderr is
  // merged so the assert can print the failure.
  auto made = RunCommand("/usr/bin/python3 -c " + ShellQuote(script) + " " + ShellQuote(pem) + " 2>&1");
  ASSERT_EQ(made.status, 0) << made.out;
  // The seed binary writes straight into the test's database and resource directory, outside the
  // HTTP API. It prints the new row as "id:<n>".
  auto seeded = RunCommand("TL_DB_PATH=" + ShellQuote(dir_.data()) + " TL_RESOURCE_PATH=" +
                           ShellQuote((dir_.path() / "res").string()) + " " + ShellQuote(Binary() + "_cert_seed") +
                           " store " + ShellQuote(pem) + " 2>&1");
  ASSERT_EQ(seeded.status, 0) << seeded.out;
  const std::size_t at = seeded.out.find("id:");
  ASSERT_NE(at, std::string::npos) << seeded.out;
  // atoll reads the digits after "id:", skipping any leading spaces and stopping at the first
  // non-digit. "id: 12\n" gives 12.
  json remind = Get("/cert/return_alert?id=" + std::to_string(std::atoll(seeded.out.c_str() + at + 3)));
  ASSERT_EQ(remind["code"], 0) << remind.dump();

  // Both files are non-empty only if the server really ran each child. Otherwise the set
  // comparisons below would compare empty sets.
  const std::string tool = ReadFile(tool_env_), opener = ReadFile(opener_env_);
  ASSERT_FALSE(tool.empty());
  ASSERT_FALSE(opener.empty());
  // Exact sets catch both a missing variable and any extra one, such as TMPDIR, TL_DOC_OPENER or
  // the AWS key passed along.
  EXPECT_EQ(Names(tool), (std::set<std::string>{"HOME", "LANG", "LC_TIME", "PATH"}));
  EXPECT_EQ(Names(opener), (std::set<std::string>{"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "HOME", "LANG", "LC_TIME",
                                                   "PATH", "XDG_RUNTIME_DIR"}));
  for (const std::string* block : {&tool, &opener}) {
    // The explicit length 17 keeps the terminating NUL in the pattern. The match therefore proves
    // the value is exactly ja_JP.UTF-8 and not a longer value that starts with it.
    EXPECT_NE(block->find(std::string("LANG=ja_JP.UTF-8\0", 17)), std::string::npos);
    // The values are searched in the whole block, so a secret passed under a different name is
    // caught as well.
    for (const char* secret : {"cXZ7cj4sYQZaJFMp", "7ce7f827f43c449c9924c6ae3a746c72", "pfx-secret"}) {
      EXPECT_EQ(block->find(secret), std::string::npos) << secret;
    }
  }
}

}  // namespace
