// The SSH target, deployment and SSH key routes of the running server.
//
// Deployments go to a real OpenSSH server that the suite starts on a free
// port of 127.0.0.1 with its own configuration, host keys and login user
// (password login, no PAM); root logs in by key. The login user has no real
// sudo: a "sudo" on the sessions' PATH runs its command as the user itself,
// and the deployment targets lie in folders the user owns. ssh-keygen and
// openssl check keys and files independently.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <latch>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pkg/helper/test_util.h"
#include "tests/server_harness.h"

namespace {

using json = nlohmann::ordered_json;
using namespace tltest;
using helper::testing::RunCommand;

// Runs a shell command; its standard output and error, checked for status 0.
std::string Sh(const std::string& cmd) {
  // The command runs in a subshell so that "2>&1" merges the error output of every part of a
  // pipeline or "&&" chain, not just the last command.
  auto r = RunCommand("(" + cmd + ") 2>&1");
  // EXPECT rather than ASSERT: a failing command is recorded with its text and combined output,
  // and the caller still gets the output and carries on.
  EXPECT_EQ(r.status, 0) << cmd << "\n" << r.out;
  return r.out;
}

bool CanConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // The socket is closed whatever the result, so each probe of the polling loop in Start leaves no
  // descriptor open.
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The OpenSSH server of the suite, its user and folders.
class SSHD {
 public:
  // Builds everything under one temporary folder: host keys, the fake sudo, the login user's home,
  // the deployment folder and the config. The port is taken and the server started last. The
  // password holds a quote, a double quote, a dollar and a space, so it logs in only if every
  // layer passes it on unaltered.
  SSHD() {
    std::string tmpl = (fs::temp_directory_path() / "tl-sshd-XXXXXX").string();
    base_ = ::mkdtemp(tmpl.data());
    fs::permissions(base_, fs::perms(0755));
    std::random_device rd;
    // A random suffix, e.g. 42 gives "tlssh42", so the account name differs from run to run.
    user_ = "tlssh" + std::to_string(rd() % 1000000);
    password_ = "pw-" + std::to_string(rd()) + "'\"$ x";
    // sshd needs /run/sshd to exist before it starts; auth holds one authorized keys file per
    // user.
    Sh("mkdir -p /run/sshd " + Q(base_ + "/bin") + " " + Q(base_ + "/auth"));
    // Two host keys without passphrase, so Start can switch the server's identity and the host-key
    // mismatch case can be tested.
    for (const char* name : {"host_a", "host_b"}) {
      Sh("ssh-keygen -q -t ed25519 -N '' -C '' -f " + Q(base_ + "/" + name));
    }
    // The fake sudo drops leading arguments that start with "-" and execs the rest as the calling
    // user: "sudo -n mkdir -p x" runs "mkdir -p x", since the loop stops at "mkdir".
    std::ofstream(base_ + "/bin/sudo") << "#!/bin/sh\n"
                                         "while [ $# -gt 0 ]; do case \"$1\" in -*) shift ;; *) break ;; esac; done\n"
                                         "exec \"$@\"\n";
    // It must be executable; sessions find it because the config's SetEnv puts base_/bin first on
    // PATH.
    fs::permissions(base_ + "/bin/sudo", fs::perms(0755));
    // The home folder lies under base_, so remove_all in the destructor deletes it too; user_made_
    // is set right after this step and gates the userdel.
    Sh("useradd -m -d " + Q(base_ + "/home") + " -s /bin/sh " + user_);
    user_made_ = true;
    // chpasswd reads "user:password" lines; printf with "%s" and shell quoting pass the special
    // characters of the password through literally.
    Sh("printf '%s:%s\\n' " + Q(user_) + " " + Q(password_) + " | chpasswd");
    // The deployment targets lie under www, owned by the login user, because the fake sudo runs
    // the deploy commands as that user.
    Sh("mkdir -p " + Q(base_ + "/www") + " && chown " + user_ + " " + Q(base_ + "/www"));
    port_ = FreePort();
    Start("host_a");
  }
  // Stops the server group, deletes the account with -f even if sessions remain (output
  // discarded), then removes the whole folder.
  ~SSHD() {
    Stop();
    if (user_made_) RunCommand("userdel -f " + user_ + " >/dev/null 2>&1");
    fs::remove_all(base_);
  }

  // (Re)starts the server with one of the two host keys.
  void Start(const std::string& host_key) {
    // The config is rewritten on every start so only the host key changes. UsePAM no checks the
    // chpasswd password directly; %u puts each user's keys at auth/<user>, where Authorize writes;
    // StrictModes no accepts those files outside a home; prohibit-password lets root in by key
    // only; MaxStartups 50 admits the parallel deploys' connections.
    std::ofstream(base_ + "/sshd_config")
        << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey " << base_ << "/" << host_key
        << "\nPidFile none\nUsePAM no\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
           "PubkeyAuthentication yes\nPermitRootLogin prohibit-password\nAuthorizedKeysFile "
        << base_ << "/auth/%u\nStrictModes no\nSetEnv PATH=" << base_
        << "/bin:/usr/bin:/bin\nPrintMotd no\nPrintLastLog no\nAllowUsers " << user_
        << " root\nLogLevel ERROR\nMaxStartups 50\n";
    // In the child, setpgid makes sshd a group leader so Stop's kill(-pid_) also reaches the
    // per-connection processes.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);  // its connection processes share the group and end with it
      // With -e sshd logs to standard error, here appended to sshd.log; -D keeps it in the
      // foreground, so pid_ is the daemon itself and can be reaped. _exit(127) runs only if exec
      // fails.
      int err = ::open((base_ + "/sshd.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(err, 2);
      ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", (base_ + "/sshd_config").c_str(), nullptr);
      ::_exit(127);
    }
    // Polls until the port accepts a connection; on timeout the ASSERT ends Start and shows the
    // server's log.
    ASSERT_TRUE(helper::testing::WaitUntil([&] { return CanConnect(port_); })) << ReadFile(base_ + "/sshd.log");
  }
  // pid_ is reset to -1 after reaping, so a second Stop, or the destructor after a manual Stop,
  // sends no signal.
  void Stop() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  // Lets the authorized_keys line log in as user.
  void Authorize(const std::string& user, const std::string& line) {
    // Appends, so several keys can be authorized; the line carries its own newline (pub_key_pem
    // ends in one).
    std::ofstream(base_ + "/auth/" + user, std::ios::app) << line;
  }

  static std::string Q(const std::string& s) { return ShellQuote(s); }
  const std::string& base() const { return base_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  int port() const { return port_; }

 private:
  // base_ is the temporary root; port_ stays the same across restarts so known_hosts entries keep
  // the same "[host]:port" name.
  std::string base_, user_, password_;
  bool user_made_ = false;
  int port_ = 0;
  // -1 means no server process is running.
  pid_t pid_ = -1;
};

// Adds to ApiTest one OpenSSH server shared by the suite, plus helpers that read back ids, store
// certificates and read file modes.
class SSHRoutesTest : public ApiTest {
 protected:
  // Deleting the shared server stops sshd, removes the login user and deletes its folder once the
  // suite is done.
  static void TearDownTestSuite() {
    delete sshd_;
    sshd_ = nullptr;
  }
  // useradd and chpasswd need root; the server is created on the first test that asks and reused
  // by later ones.
  void RequireSSHD() {
    if (::getuid() != 0) GTEST_SKIP() << "the SSH server tests create a login user and need root";
    if (sshd_ == nullptr) sshd_ = new SSHD();
  }

  // Null until the first RequireSSHD.
  static inline SSHD* sshd_ = nullptr;

  // A path inside the fixture's temporary folder.
  std::string Data(const std::string& name) { return (dir_.path() / name).string(); }

  // The highest id in the table, 0 when it is empty; after an insert of row 5 it returns 5, so it
  // identifies the new row only while no other insert runs.
  int64_t LastId(const std::string& table) {
    json rows = Sql("SELECT id FROM " + table + " ORDER BY id DESC LIMIT 1");
    return rows.empty() ? 0 : rows[0][0].get<int64_t>();
  }

  // A target added through the route; returns its id.
  int64_t AddTarget(httplib::Params form) {
    // Expects code 0 and the zh catalogue's success text, then takes the newest sshs id as the new
    // target.
    json r = Post("/ssh/add", form);
    EXPECT_EQ(r["code"], 0) << r.dump();
    EXPECT_EQ(r["data"], Catalogue("zh", "添加成功"));
    return LastId("sshs");
  }

  // A stored RSA key and a self-signed certificate of it stored with the
  // key; returns {cert id, key PEM, certificate PEM}.
  struct StoredCert {
    // Id of the row inserted into certs.
    int64_t id;
    std::string key_pem;
    std::string cert_pem;
  };
  // Creates an RSA key through the route, signs a 30-day self-signed DER certificate with openssl,
  // and inserts it straight into certs with the key's id as key_id, or 0 when with_key is false,
  // which gives a certificate with no key.
  StoredCert StoreCertWithKey(bool with_key = true) {
    json k = Post("/key/create", {{"key_algorithm", "RSA"}, {"key_strength", "2048"}});
    EXPECT_EQ(k["code"], 0) << k.dump();
    const int64_t key_id = LastId("keys");
    const std::string key_file = WriteFile("cert.key", k["data"]["pkcs1_key_pem"].get<std::string>());
    const std::string der_file = Data("cert.der");
    Sh("openssl req -x509 -new -key " + ShellQuote(key_file) + " -subj /CN=deploy.test -days 30 -outform DER -out " +
       ShellQuote(der_file));
    // Values are bound as SQL parameters; argv carries the database path, the DER file, the hash
    // "h<key id>" and the key id.
    std::string script =
        "import sqlite3, sys\n"
        "con = sqlite3.connect(sys.argv[1])\n"
        "der = open(sys.argv[2], 'rb').read()\n"
        "con.execute('INSERT INTO certs (hash, public_key, key_id, status, is_test, is_gm_cert) VALUES (?, ?, ?, 1, 0, 0)',"
        " (sys.argv[3], der, int(sys.argv[4])))\n"
        "con.commit()\n";
    // -I and -S start python isolated from environment variables and without site packages.
    Sh("/usr/bin/python3 -I -S -c " + ShellQuote(script) + " " + ShellQuote(dir_.data() + "tessellock.tldb") + " " +
       ShellQuote(der_file) + " h" + std::to_string(key_id) + (with_key ? " " + std::to_string(key_id) : " 0"));
    // openssl renders the key in traditional PEM and the certificate as PEM: the exact forms a
    // deployment must write to the target.
    return {LastId("certs"), Sh("openssl pkey -traditional -in " + ShellQuote(key_file)),
            Sh("openssl x509 -inform DER -in " + ShellQuote(der_file))};
  }

  // The permission bits as three octal digits, e.g. 0600 gives "600"; "missing" when stat fails.
  // Eight bytes hold up to "777" and the terminator.
  static std::string Mode(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "missing";
    char buf[8];
    std::snprintf(buf, sizeof buf, "%03o", st.st_mode & 0777);
    return buf;
  }

  // Both ids travel as form fields; the caller checks code and error.
  json Deploy(int64_t cert_id, int64_t ssh_id) {
    return Post("/cert/deploy", {{"cert_id", std::to_string(cert_id)}, {"ssh_id", std::to_string(ssh_id)}});
  }
};

TEST_F(SSHRoutesTest, TargetsAreAddedListedUpdatedTaggedAndDeleted) {
  const httplib::Params base_form = {{"tags", "web"},        {"user_name", "deploy"},         {"host", "10.0.0.9"},
                                     {"port", "22"},         {"cert_path", "/etc/x/cert.pem"}, {"key_path", "/etc/x/key.pem"},
                                     {"auth_type", "password"}, {"reload", "nginx -s reload"}, {"password", "first pass"},
                                     {"server_type", "nginx"}};
  // Refused before storage.
  struct Case {
    std::string field, value;
  };
  // Each case swaps one field of a valid form for a bad value; every one must be refused with
  // 1000.
  for (const Case& c : std::vector<Case>{{"ssh_key_id", "x"}, {"port", ""}, {"port", "0"}, {"port", "70000"},
                                         {"port", "22x"}}) {
    // httplib::Params is a multimap: erase first, or emplace would add a second value for the
    // field.
    httplib::Params form = base_form;
    form.erase(c.field);
    form.emplace(c.field, c.value);
    EXPECT_EQ(Post("/ssh/add", form)["code"], 1000) << c.field << "=" << c.value;
  }
  // No refused form left a row behind.
  EXPECT_TRUE(Sql("SELECT id FROM sshs").empty());

  httplib::Params form = base_form;
  // An empty key id is accepted and stored as 0.
  form.emplace("ssh_key_id", "");
  const int64_t id = AddTarget(form);
  const std::string sid = std::to_string(id);
  // pass_id points to the keys row holding the password; status 1 is a new target.
  json rows = Sql("SELECT pass_id, ssh_key_id, status FROM sshs WHERE id = " + sid);
  ASSERT_EQ(rows.size(), 1u);
  const int64_t pass_id = rows[0][0].get<int64_t>();
  EXPECT_NE(pass_id, 0);
  EXPECT_EQ(rows[0][1], 0);
  EXPECT_EQ(rows[0][2], 1);
  // The password row is tagged with its login "ssh:user@host" and carries a 12-byte salt; the next
  // check shows the plain password is not in private_key.
  EXPECT_EQ(Sql("SELECT ext_type, ext_info, length(salt) FROM keys WHERE id = " + std::to_string(pass_id)),
            json::parse(R"([["tl_ssh_password","ssh:deploy@10.0.0.9",12]])"));
  EXPECT_TRUE(Sql("SELECT id FROM keys WHERE private_key LIKE '%first pass%'").empty());
  // Stored with a password: the line is written twice.
  EXPECT_EQ(Sql("SELECT count(*) FROM logs WHERE info = '保存SSH登陆信息(deploy@10.0.0.9)'")[0][0], 2);

  // List and detail.
  EXPECT_EQ(Get("/ssh?page=0&pagesize=10")["code"], 1110);
  // page=0 is refused with 1110; paging starts at 1.
  json list = Get("/ssh?page=1&pagesize=10");
  ASSERT_EQ(list["code"], 0) << list.dump();
  EXPECT_EQ(list["data"]["count"], 1);
  const json& simple = list["data"]["ssh_info_simples"][0];
  std::vector<std::string> keys;
  // The key order can be compared because json is ordered_json, which keeps the order of the
  // answer body.
  for (const auto& [k, v] : simple.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "tags", "host_info", "port", "auth_type", "server_type",
                                            "ssh_key_id", "pass_id", "create_at"}));
  EXPECT_EQ(simple["host_info"], "deploy@10.0.0.9");
  // A missing, empty, non-numeric or zero id is refused with 1000; an unknown id gets 1186.
  for (std::string q : {"", "?ssh_id=", "?ssh_id=abc", "?ssh_id=0"}) {
    EXPECT_EQ(Get("/ssh/detail" + q)["code"], 1000) << q;
  }
  EXPECT_EQ(Get("/ssh/detail?ssh_id=" + std::to_string(id + 100))["code"], 1186);
  json detail = Get("/ssh/detail?ssh_id=" + sid);
  ASSERT_EQ(detail["code"], 0) << detail.dump();
  keys.clear();
  for (const auto& [k, v] : detail["data"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "tags", "user_name", "host", "port", "password", "ssh_key_id",
                                            "auth_type", "server_type", "cert_path", "key_path", "reload",
                                            "access_at", "create_at"}));
  EXPECT_EQ(detail["data"]["password"], "first pass");
  EXPECT_EQ(detail["data"]["reload"], "nginx -s reload");

  // Update: empty, same and new password; an empty key id clears the link.
  httplib::Params up = base_form;
  // An empty password keeps the stored one and its pass_id; the key id 7 is stored and found by
  // /ssh/search/7.
  up.emplace("ssh_id", sid);
  up.emplace("ssh_key_id", "7");
  up.erase("password");
  up.emplace("password", "");
  json r = Post("/ssh/update", up);
  ASSERT_EQ(r["code"], 0) << r.dump();
  EXPECT_EQ(r["data"], "更新部署信息成功");
  EXPECT_EQ(Sql("SELECT pass_id, ssh_key_id FROM sshs WHERE id = " + sid)[0], json::array({pass_id, 7}));
  EXPECT_EQ(Get("/ssh/detail?ssh_id=" + sid)["data"]["password"], "first pass");
  EXPECT_EQ(Get("/ssh/search/7")["data"]["count"], 1);

  // Sending the same password again keeps the same pass_id.
  up.erase("password");
  up.emplace("password", "first pass");
  ASSERT_EQ(Post("/ssh/update", up)["code"], 0);
  EXPECT_EQ(Sql("SELECT pass_id FROM sshs WHERE id = " + sid)[0][0], pass_id);

  // The language route takes a JSON body and answers 201; the update message below stays the same
  // after the switch.
  ASSERT_EQ(Answer(cli_->Post("/api/v1/language", Headers(), "{\"language\":\"en\"}", "application/json"))["code"],
            201);
  // A new password with an empty key id and a new host: the next checks expect a new pass_id, key
  // id 0, and the old password row gone.
  up.erase("password");
  up.emplace("password", "second pass");
  up.erase("ssh_key_id");
  up.emplace("ssh_key_id", "");
  up.erase("host");
  up.emplace("host", "10.0.0.10");
  r = Post("/ssh/update", up);
  EXPECT_EQ(r["data"], "更新部署信息成功");  // in every language
  json after = Sql("SELECT pass_id, ssh_key_id, host FROM sshs WHERE id = " + sid)[0];
  EXPECT_NE(after[0], pass_id);
  EXPECT_EQ(after[1], 0);
  EXPECT_EQ(after[2], "10.0.0.10");
  EXPECT_TRUE(Sql("SELECT id FROM keys WHERE id = " + std::to_string(pass_id)).empty()) << "old password row kept";
  EXPECT_EQ(Get("/ssh/detail?ssh_id=" + sid)["data"]["password"], "second pass");
  EXPECT_EQ(Get("/ssh/search/7")["data"], json::parse(R"({"count":0,"ssh_info_simples":[]})"));
  // Search by key id refuses a non-numeric or zero id with 1000.
  for (std::string q : {"abc", "0"}) EXPECT_EQ(Get("/ssh/search/" + q)["code"], 1000) << q;
  // A missing-valued, non-numeric or zero ssh_id is refused with 1000, as is a non-numeric key id;
  // an unknown ssh_id gets 1203.
  for (std::string q : {"", "abc", "0"}) {
    httplib::Params bad = up;
    bad.erase("ssh_id");
    bad.emplace("ssh_id", q);
    EXPECT_EQ(Post("/ssh/update", bad)["code"], 1000) << q;
  }
  up.erase("ssh_key_id");
  up.emplace("ssh_key_id", "x");
  EXPECT_EQ(Post("/ssh/update", up)["code"], 1000);
  up.erase("ssh_key_id");
  up.erase("ssh_id");
  up.emplace("ssh_id", std::to_string(id + 100));
  EXPECT_EQ(Post("/ssh/update", up)["code"], 1203);

  // Tags.
  for (std::string q : {"0", "-1", "x"}) EXPECT_EQ(Post("/ssh/tag", {{"id", q}, {"tags", "t"}})["code"], 1111) << q;
  // Tagging an id that has no row still answers 201; ids 0, -1 and "x" get 1111.
  EXPECT_EQ(Post("/ssh/tag", {{"id", std::to_string(id + 100)}, {"tags", "t"}})["code"], 201);
  EXPECT_EQ(Post("/ssh/tag", {{"id", sid}, {"tags", "prod"}})["code"], 201);
  EXPECT_EQ(Sql("SELECT tags FROM sshs WHERE id = " + sid)[0][0], "prod");

  // Delete: the password row goes with the target.
  const int64_t new_pass = after[0].get<int64_t>();
  // 0 and "x" are refused with 1111, while -1 answers 202 and deletes nothing, as the count check
  // shows.
  EXPECT_EQ(Delete("/ssh/delete?ssh_id=0")["code"], 1111);
  EXPECT_EQ(Delete("/ssh/delete?ssh_id=x")["code"], 1111);
  EXPECT_EQ(Delete("/ssh/delete?ssh_id=-1")["code"], 202);
  EXPECT_EQ(Sql("SELECT count(*) FROM sshs")[0][0], 1);
  // Deleting the target also removes its current password row, new_pass.
  EXPECT_EQ(Delete("/ssh/delete?ssh_id=" + sid)["code"], 202);
  EXPECT_TRUE(Sql("SELECT id FROM sshs").empty());
  EXPECT_TRUE(Sql("SELECT id FROM keys WHERE id = " + std::to_string(new_pass)).empty());
}

// A server in production mode: its access log goes to a file, since the
// harness stops reading standard output after the ready line and the lines
// of a thousand requests would fill the pipe.
class SSHRaceTest : public SSHRoutesTest {
 protected:
  // Set in the constructor, which gtest runs before SetUp, so the server under test starts with
  // it.
  SSHRaceTest() { extra_env_["RUN_MODE"] = "production"; }
};

// An update with a new password and a delete of the same target, sent at
// once from two connections, round after round: whichever comes first, a
// deleted target never comes back (with the new password or at all), and no
// password row is left that no target names.
TEST_F(SSHRaceTest, AnUpdateRacingADeleteNeverBringsTheTargetBack) {
  // Rounds race one update against one delete, each on a fresh target.
  constexpr int kRounds = 300;
  const httplib::Params form = {{"tags", "race"}, {"user_name", "deploy"}, {"host", "10.0.0.9"},
                                {"port", "22"},   {"cert_path", "/c.pem"},  {"key_path", "/k.pem"},
                                {"reload", ":"},  {"password", "first"}};
  // Two clients, so the two requests travel on separate connections and can reach the server at
  // the same time.
  auto updater = ServerClient(port_);
  auto deleter = ServerClient(port_);
  // The answers are read by hand: the fixture's cookie is not touched from
  // two threads.
  auto code_of = [](const httplib::Result& res) {
    EXPECT_TRUE(res) << "no answer: " << httplib::to_string(res.error());
    // -1 stands for no answer; any other value is the body's code.
    return res ? json::parse(res->body, nullptr, false).value("code", -1) : -1;
  };
  for (int round = 0; round < kRounds; ++round) {
    const std::string sid = std::to_string(AddTarget(form));
    httplib::Params up = form;
    up.erase("password");
    up.emplace("password", "new-" + std::to_string(round));
    up.emplace("ssh_id", sid);
    // The session headers are copied once on this thread; the two threads only read the copy.
    const httplib::Headers session = Headers();
    int update_code = -1, delete_code = -1;
    {
      // Both threads wait at the latch and are released together to make the requests overlap.
      std::latch start(2);
      // jthreads join at the end of the block, so both codes are written before the asserts read
      // them.
      std::jthread u([&] {
        start.arrive_and_wait();
        update_code = code_of(updater.Post("/api/v1/ssh/update", session, up));
      });
      std::jthread d([&] {
        start.arrive_and_wait();
        delete_code = code_of(deleter.Delete("/api/v1/ssh/delete?ssh_id=" + sid, session));
      });
    }
    // The delete always succeeds; the update either wins (0) or finds the target gone (1203).
    ASSERT_EQ(delete_code, 202) << "round " << round;
    ASSERT_TRUE(update_code == 0 || update_code == 1203) << "round " << round << ": " << update_code;
    json list = Get("/ssh?page=1&pagesize=10");
    ASSERT_EQ(list["data"]["count"], 0) << "round " << round << ": the deleted target is listed again";
  }
  // No password row may outlive its target, whichever request went first.
  EXPECT_TRUE(Sql("SELECT id, ext_info FROM keys WHERE ext_type = 'tl_ssh_password'").empty())
      << "password rows of no target";
}

TEST_F(SSHRoutesTest, SSHKeysAreCreatedAddedAndShownWithTheirAuthorizedKeysLine) {
  json r = Post("/key/ssh/create", {{"key_algorithm", "RSA"}, {"key_strength", "2048"}, {"tags", "ops"}});
  ASSERT_EQ(r["code"], 0) << r.dump();
  // The public key is an authorized_keys line ending in a newline, which Authorize relies on.
  const std::string priv = r["data"]["priv_key_pem"], pub = r["data"]["pub_key_pem"];
  EXPECT_EQ(pub.rfind("ssh-rsa ", 0), 0u) << pub;
  ASSERT_EQ(pub.back(), '\n');
  const std::string key_file = WriteFile("ssh.key", priv);
  ::chmod(key_file.c_str(), 0600);
  // ssh-keygen -y derives the public key from the private file, which it reads only at mode 0600;
  // the line must match exactly.
  EXPECT_EQ(Sh("ssh-keygen -y -f " + ShellQuote(key_file)), pub);
  // The command appends the line to authorized_keys through a here document and enables public key
  // login on the target.
  EXPECT_EQ(r["data"]["command"],
            "mkdir -p ~/.ssh \ncat << EOF >> ~/.ssh/authorized_keys \n" + pub +
                "EOF\n\nsudo sed -i \"s/.*PubkeyAuthentication.*/PubkeyAuthentication yes/g\" /etc/ssh/sshd_config\n"
                "sudo service sshd restart");
  const int64_t key_id = LastId("keys");
  EXPECT_EQ(Sql("SELECT ext_type, tags FROM keys WHERE id = " + std::to_string(key_id))[0],
            json::array({"tl_ssh_key", "ops"}));

  // Shown again: the key in traditional form and the same line.
  json shown = Get("/key/ssh/pem?key_id=" + std::to_string(key_id));
  // The stored key comes back as a traditional "BEGIN RSA PRIVATE KEY" PEM with the same public
  // line.
  ASSERT_EQ(shown["code"], 0) << shown.dump();
  EXPECT_EQ(shown["data"]["pub_key_pem"], pub);
  const std::string shown_file = WriteFile("shown.key", shown["data"]["key_pem"]);
  ::chmod(shown_file.c_str(), 0600);
  EXPECT_EQ(Sh("ssh-keygen -y -f " + ShellQuote(shown_file)), pub);
  EXPECT_NE(shown["data"]["key_pem"].get<std::string>().find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  // An unknown id gets 1195, a non-numeric one 1000.
  EXPECT_EQ(Get("/key/ssh/pem?key_id=0")["code"], 1195);
  EXPECT_EQ(Get("/key/ssh/pem?key_id=abc")["code"], 1000);

  // With a pass word the private key comes encrypted, the line from the plain key.
  r = Post("/key/ssh/create", {{"key_algorithm", "ECDSA"}, {"key_strength", "256"}, {"key_pass_word", "s3cret"}});
  ASSERT_EQ(r["code"], 0) << r.dump();
  const std::string enc_file = WriteFile("enc.key", r["data"]["priv_key_pem"]);
  ::chmod(enc_file.c_str(), 0600);
  // With a pass word the private key is encrypted; ssh-keygen needs -P to read it, and the public
  // line still matches.
  EXPECT_NE(r["data"]["priv_key_pem"].get<std::string>().find("ENCRYPTED"), std::string::npos);
  EXPECT_EQ(Sh("ssh-keygen -y -P s3cret -f " + ShellQuote(enc_file)), r["data"]["pub_key_pem"]);
  EXPECT_EQ(r["data"]["pub_key_pem"].get<std::string>().rfind("ecdsa-sha2-nistp256 ", 0), 0u);

  // Failures.
  const int64_t before = LastId("keys");
  // SM2 is refused with 1194 after its key row is stored, so the count grows by one.
  EXPECT_EQ(Post("/key/ssh/create", {{"key_algorithm", "SM2"}})["code"], 1194);
  EXPECT_EQ(LastId("keys"), before + 1) << "the SM2 key stays stored";
  // ECDSA without a strength gets 1204, a lower-case algorithm 1116, a non-numeric strength 1117.
  EXPECT_EQ(Post("/key/ssh/create", {{"key_algorithm", "ECDSA"}})["code"], 1204);
  EXPECT_EQ(Post("/key/ssh/create", {{"key_algorithm", "rsa"}})["code"], 1116);
  EXPECT_EQ(Post("/key/ssh/create", {{"key_strength", "big"}})["code"], 1117);

  // Adding: from the field, then the same again, then from a file.
  const std::string ec = Sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384");
  r = Post("/key/ssh/add", {{"ssh_key", ec}, {"tags", "imported"}});
  ASSERT_EQ(r["code"], 0) << r.dump();
  EXPECT_EQ(r["data"], Catalogue("zh", "添加成功"));
  // Adding the same key again still answers code 0, with the catalogue's already-exists text
  // instead of the success text.
  r = Post("/key/ssh/add", {{"ssh_key", ec}, {"tags", "imported"}});
  EXPECT_EQ(r["code"], 0);
  EXPECT_EQ(r["data"], Catalogue("zh", "Key已存在"));
  EXPECT_EQ(Post("/key/ssh/add", {{"tags", "none"}})["code"], 1000);
  EXPECT_EQ(Post("/key/ssh/add", {{"ssh_key", "not a key"}})["code"], 1124);
  const std::string rsa = Sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048");
  // The file upload arrives in the multipart field key_url.
  httplib::MultipartFormDataItems items = {{"key_url", rsa, "id_rsa", "application/octet-stream"},
                                           {"tags", "file", "", ""}};
  json up = Answer(cli_->Post("/api/v1/key/ssh/add", Headers(), items));
  EXPECT_EQ(up["code"], 0) << up.dump();
  EXPECT_EQ(up["data"], Catalogue("zh", "添加成功"));
  const std::string added = WriteFile("added.key", Get("/key/ssh/pem?key_id=" + std::to_string(LastId("keys")))["data"]["key_pem"]);
  ::chmod(added.c_str(), 0600);
  const std::string rsa_file = WriteFile("rsa.key", rsa);
  ::chmod(rsa_file.c_str(), 0600);
  // The stored key and the uploaded one derive the same public key.
  EXPECT_EQ(Sh("ssh-keygen -y -f " + ShellQuote(added)), Sh("ssh-keygen -y -f " + ShellQuote(rsa_file)));
}

TEST_F(SSHRoutesTest, DeployWritesChainAndKeyAndRunsTheReloadCommand) {
  // Needs root for the shared SSH server.
  RequireSSHD();
  const std::string www = sshd_->base() + "/www";
  const std::string port = std::to_string(sshd_->port());

  // A certificate without key fails before any connection.
  StoredCert no_key = StoreCertWithKey(false);
  const int64_t unused = AddTarget({{"user_name", sshd_->user()}, {"host", "127.0.0.1"}, {"port", port},
                                    {"cert_path", www + "/x/c.pem"}, {"key_path", www + "/x/k.pem"},
                                    {"reload", "true"}});
  // A certificate without a key fails with 1201, and known_hosts is never created, so the check
  // runs before any connection.
  json r = Deploy(no_key.id, unused);
  EXPECT_EQ(r["code"], 1201);
  EXPECT_EQ(r["error"], Catalogue("zh", "证书私钥不存在，请部署含私钥证书"));
  EXPECT_FALSE(fs::exists(Data("data/ssh_known_hosts")));
  // Each pair has a zero, non-numeric or empty id and is refused with 1000.
  for (auto [c, s] : std::vector<std::pair<std::string, std::string>>{{"0", "1"}, {"1", "x"}, {"", "1"}}) {
    EXPECT_EQ(Post("/cert/deploy", {{"cert_id", c}, {"ssh_id", s}})["code"], 1000);
  }

  StoredCert cert = StoreCertWithKey();
  // First contacts at once: the host key is recorded once.
  std::vector<int64_t> parallel;
  // Three targets in separate folders, deployed at once so all three make first contact with an
  // unknown host key.
  for (int i = 0; i < 3; ++i) {
    const std::string d = www + "/parallel" + std::to_string(i);
    parallel.push_back(AddTarget({{"user_name", sshd_->user()}, {"host", "127.0.0.1"}, {"port", port},
                                  {"password", sshd_->password()}, {"cert_path", d + "/c.pem"},
                                  {"key_path", d + "/c.key"}, {"reload", ":"}}));
  }
  std::vector<std::thread> threads;
  std::vector<int> codes(parallel.size(), -1);
  for (std::size_t i = 0; i < parallel.size(); ++i) {
    // Each thread uses its own client; codes[i] stays -1 unless a 200 answer arrives.
    threads.emplace_back([&, i] {
      auto cli = ServerClient(port_);
      auto res = cli.Post("/api/v1/cert/deploy", Headers(),
                          httplib::Params{{"cert_id", std::to_string(cert.id)}, {"ssh_id", std::to_string(parallel[i])}});
      if (res && res->status == 200) codes[i] = json::parse(res->body, nullptr, false).value("code", -1);
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < parallel.size(); ++i) {
    EXPECT_EQ(codes[i], 0) << i;
    EXPECT_EQ(ReadFile(www + "/parallel" + std::to_string(i) + "/c.key"), cert.key_pem) << i;
  }
  // The simultaneous first contacts recorded the host key once, in a file readable by its owner
  // only.
  EXPECT_EQ(Sh("wc -l < " + ShellQuote(Data("data/ssh_known_hosts"))), "1\n");
  EXPECT_EQ(Mode(Data("data/ssh_known_hosts")), "600");

  // Password login as a user with sudo; the paths need quoting.
  const std::string dir = www + "/site dir's/ssl";
  // The target folder's name holds a space and an apostrophe; the reload touches a marker file and
  // prints.
  const int64_t by_password =
      AddTarget({{"user_name", sshd_->user()}, {"host", "127.0.0.1"}, {"port", port},
                 {"password", sshd_->password()}, {"cert_path", dir + "/chain.pem"}, {"key_path", dir + "/key.pem"},
                 {"reload", "touch " + ShellQuote(www + "/reloaded") + " && echo reloaded"}});
  r = Deploy(cert.id, by_password);
  ASSERT_EQ(r["code"], 0) << r.dump() << ReadFile(sshd_->base() + "/sshd.log");
  EXPECT_EQ(r["data"], Catalogue("zh", "部署成功"));
  // The chain and key match the stored PEMs byte for byte; the key file is 600, chain 644 and the
  // created folder 755.
  EXPECT_EQ(ReadFile(dir + "/chain.pem"), cert.cert_pem);
  EXPECT_EQ(ReadFile(dir + "/key.pem"), cert.key_pem);
  EXPECT_EQ(Mode(dir + "/key.pem"), "600");
  EXPECT_EQ(Mode(dir + "/chain.pem"), "644");
  EXPECT_EQ(Mode(dir), "755");
  EXPECT_TRUE(fs::exists(www + "/reloaded"));
  const std::string known = ReadFile(Data("data/ssh_known_hosts"));
  EXPECT_EQ(known.rfind("[127.0.0.1]:" + port + " ssh-ed25519 ", 0), 0u) << known;
  EXPECT_EQ(known.substr(known.find("ssh-ed25519")), Sh("cut -d' ' -f1,2 " + ShellQuote(sshd_->base() + "/host_a.pub")));
  // Neither the password nor the key reached the server's output.
  const std::string err = ReadFile(dir_.path() / "err");
  // The server's error output, gathered during the whole test, contains neither the login password
  // nor any private key.
  EXPECT_EQ(err.find(sshd_->password()), std::string::npos);
  EXPECT_EQ(err.find("PRIVATE KEY"), std::string::npos);

  // Key login as root (no sudo on this machine); a password given too is not used.
  json k = Post("/key/ssh/create", {{"key_algorithm", "ECDSA"}, {"key_strength", "256"}});
  ASSERT_EQ(k["code"], 0) << k.dump();
  // The ECDSA public line lets root log in by that key.
  sshd_->Authorize("root", k["data"]["pub_key_pem"]);
  const std::string login_key = std::to_string(LastId("keys"));
  // The folders a/b do not exist yet; the deployment creates them. The port_ suffix keeps the path
  // distinct per server instance.
  const std::string root_dir = sshd_->base() + "/root-" + std::to_string(port_) + "/a/b";
  // The key is used for login; the wrong password given alongside it does not cause a failure.
  const int64_t by_key = AddTarget({{"user_name", "root"}, {"host", "127.0.0.1"}, {"port", port},
                                    {"ssh_key_id", login_key}, {"password", "wrong"},
                                    {"cert_path", root_dir + "/c.crt"}, {"key_path", root_dir + "/c.key"},
                                    {"reload", "echo done > " + ShellQuote(root_dir + "/reload.out")}});
  r = Deploy(cert.id, by_key);
  ASSERT_EQ(r["code"], 0) << r.dump() << ReadFile(sshd_->base() + "/sshd.log");
  EXPECT_EQ(ReadFile(root_dir + "/c.crt"), cert.cert_pem);
  EXPECT_EQ(ReadFile(root_dir + "/c.key"), cert.key_pem);
  EXPECT_EQ(Mode(root_dir + "/c.key"), "600");
  EXPECT_EQ(ReadFile(root_dir + "/reload.out"), "done\n");

  // A failing reload: its output is the error text.
  json up = Post("/ssh/update", {{"ssh_id", std::to_string(by_key)}, {"user_name", "root"}, {"host", "127.0.0.1"},
                                 {"port", port}, {"ssh_key_id", login_key},
                                 {"cert_path", root_dir + "/c.crt"}, {"key_path", root_dir + "/c.key"},
                                 {"reload", "echo boom; echo bad >&2; exit 3"}});
  // The update stores a reload command that prints to both outputs and exits 3.
  ASSERT_EQ(up["code"], 0) << up.dump();
  r = Deploy(cert.id, by_key);
  EXPECT_EQ(r["code"], 1201);
  // A failing reload gives 1201 with its combined output as the error, lines ending in "\r\n".
  EXPECT_EQ(r["error"], "boom\r\nbad\r\n");

  // The server's host key changes: refused before logging in, nothing written.
  ASSERT_FALSE(HasFailure());
  // The marker is removed so the later check shows the reload did not run.
  fs::remove(www + "/reloaded");
  sshd_->Stop();
  // The same port now presents host_b, which differs from the recorded host_a key.
  sshd_->Start("host_b");
  r = Deploy(cert.id, by_password);
  EXPECT_EQ(r["code"], 1201);
  // The dial fails with a mismatch, nothing is written, and known_hosts keeps the old entry.
  EXPECT_EQ(r["error"].get<std::string>().rfind("ssh dial failed: ", 0), 0u) << r.dump();
  EXPECT_NE(r["error"].get<std::string>().find("mismatch"), std::string::npos) << r.dump();
  EXPECT_FALSE(fs::exists(www + "/reloaded"));
  EXPECT_EQ(ReadFile(Data("data/ssh_known_hosts")), known);
  // host_a is restored for later tests that share the server.
  sshd_->Stop();
  sshd_->Start("host_a");
}

}  // namespace
