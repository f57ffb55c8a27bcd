// The unlock, password, recovery, keystore-file, language and theme routes
// of the running server, driven by clients that keep their session cookie
// as the desktop interface does. The keystore file is read back with
// Python's sqlite3 module.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/helper/test_util.h"
#include "tests/server_harness.h"

namespace {

using json = nlohmann::json;
using namespace tltest;
using helper::testing::RunCommand;

constexpr char kDefaultPassword[] = "cXV4bm9yZHRrZWFm";

// Rows of a statement on an SQLite file, each a list of values; changes
// are committed.
json Sql(const std::string& file, const std::string& query) {
  const std::string script =
      "import sqlite3, json, sys\n"
      "con = sqlite3.connect(sys.argv[1])\n"
      "rows = [list(r) for r in con.execute(sys.argv[2]).fetchall()]\n"
      "con.commit()\n"
      "print(json.dumps(rows))\n";
  auto r = RunCommand("/usr/bin/python3 -I -S -c " + ShellQuote(script) + " " + ShellQuote(file) + " " +
                      ShellQuote(query) + " 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  return json::parse(r.out, nullptr, false);
}

struct Answer {
  int status = 0;
  json body;
  httplib::Headers headers;
  std::string raw;
  int code() const { return body.is_object() ? body.value("code", -1) : -1; }
};

// One client of the API with its own session cookie.
class Client {
 public:
  explicit Client(int port) : cli_(ServerClient(port)) {}

  Answer Get(const std::string& path) { return Take(cli_.Get("/api/v1" + path, Headers())); }
  Answer Post(const std::string& path, const httplib::Params& form) {
    return Take(cli_.Post("/api/v1" + path, Headers(), form));
  }
  Answer SendJSON(const std::string& method, const std::string& path, const std::string& body) {
    auto h = Headers();
    return Take(method == "PUT" ? cli_.Put("/api/v1" + path, h, body, "application/json")
                                : cli_.Post("/api/v1" + path, h, body, "application/json"));
  }
  // Whether the session passes the login check: a login route that changes
  // nothing for a request without fields answers anything but 1101.
  bool LoggedIn() { return Post("/change_password", {}).code() != 1101; }
  // The session cookie, to copy into another client.
  const std::string& cookie() const { return cookie_; }
  void set_cookie(std::string cookie) { cookie_ = std::move(cookie); }

 private:
  httplib::Headers Headers() const {
    return cookie_.empty() ? httplib::Headers{} : httplib::Headers{{"Cookie", cookie_}};
  }
  Answer Take(const httplib::Result& res) {
    Answer a;
    EXPECT_TRUE(res) << "no answer: " << httplib::to_string(res.error());
    if (!res) return a;
    a.status = res->status;
    a.headers = res->headers;
    a.raw = res->body;
    a.body = json::parse(res->body, nullptr, false);
    if (res->has_header("Set-Cookie")) {
      const std::string c = res->get_header_value("Set-Cookie");
      cookie_ = c.substr(0, c.find(';'));
    }
    return a;
  }
  httplib::Client cli_;
  std::string cookie_;
};

class PasswordRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(); }

  // Starts (or restarts) the server on the same data folder.
  void Start(const std::map<std::string, std::string>& extra_env = {}) {
    server_.reset();
    port_ = FreePort();
    // Production mode: no idle development listener on its fixed port.
    auto env = Env(dir_, port_, "production");
    for (const auto& [name, value] : extra_env) env[name] = value;
    server_ = std::make_unique<Server>(std::vector<std::string>{}, env, dir_.path() / "err");
    auto lines = server_->ReadUntilReady();
    ASSERT_FALSE(lines.empty());
    ASSERT_EQ(lines.back(), "backendready!!!");
  }
  std::unique_ptr<Client> NewClient() { return std::make_unique<Client>(port_); }
  std::string DefaultDB() const { return dir_.data() + "tessellock.tldb"; }

  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Server> server_;
};

// Default password, own password, logout, login, close: the whole life.
TEST_F(PasswordRoutesTest, PasswordLifeCycle) {
  auto a = NewClient();
  // A new keystore is set up under the default password on first sight.
  Answer h = a->Get("/health");
  ASSERT_EQ(h.code(), 0) << h.raw;
  EXPECT_TRUE(h.body["data"]["is_login"]);
  EXPECT_FALSE(h.body["data"]["changed_password"]);
  EXPECT_EQ(h.body["data"]["uuid"], "");
  EXPECT_EQ(h.body["data"]["theme"], "");
  EXPECT_EQ(h.body["data"]["db_version"], 5);
  EXPECT_EQ(h.body["data"]["db_path"], DefaultDB());
  EXPECT_EQ(h.body["data"]["language"], "zh");
  h = a->Get("/health");
  const std::string uuid = h.body["data"]["uuid"];
  EXPECT_FALSE(uuid.empty());
  Answer beat = a->Get("/heartbeat");
  EXPECT_EQ(beat.body["data"]["uuid"], uuid);
  EXPECT_EQ(beat.body["data"]["version"], 5);
  EXPECT_EQ(Sql(DefaultDB(), "SELECT count(*) FROM configs")[0][0], 1);

  EXPECT_EQ(a->Post("/initialize", {{"password", "x"}, {"password_tip", "t"}}).code(), 1100);
  EXPECT_EQ(a->Get("/password_tip").body["data"], "Created by Tessellock");
  // No recovery code yet.
  EXPECT_EQ(a->Post("/recover", {{"recover_key", std::string(64, 'A')}}).code(), 1179);

  struct Change {
    std::string old_password, new_password, tip;
    int code;
  };
  const Change changes[] = {
      {"", "", "tip", 1001},
      {"", "pw-one", "", 1001},
      {"wrong", "pw-one", "tip", 1109},
      {"", "pw-one", "my tip", 201},
      {"", "pw-two", "tip", 1109},  // the default password no longer opens it
  };
  for (const auto& c : changes) {
    Answer r = a->Post("/change_password",
                       {{"old_password", c.old_password}, {"new_password", c.new_password}, {"password_tip", c.tip}});
    EXPECT_EQ(r.code(), c.code) << c.old_password << "/" << c.new_password << ": " << r.raw;
  }
  EXPECT_EQ(a->Get("/password_tip").body["data"], "my tip");

  Answer out = a->Get("/logout");
  EXPECT_EQ(out.code(), 0);
  EXPECT_EQ(out.body["data"], Catalogue("zh", "204"));
  EXPECT_EQ(out.body["error"], "");
  EXPECT_EQ(a->Get("/recover_key").code(), 1101);
  h = a->Get("/health");
  EXPECT_FALSE(h.body["data"]["is_login"]);
  EXPECT_TRUE(h.body["data"]["changed_password"]);
  EXPECT_EQ(a->Get("/recover_key").code(), 1101);

  struct Login {
    std::string password;
    int code;
  };
  const Login logins[] = {{"", 1104}, {"wrong", 1102}, {kDefaultPassword, 1102}, {"pw-one", 0}};
  for (const auto& l : logins) {
    Answer r = a->Post("/login", {{"password", l.password}});
    EXPECT_EQ(r.code(), l.code) << l.password << ": " << r.raw;
    if (l.code == 0) {
      EXPECT_EQ(r.body["data"], "");
    }
  }
  EXPECT_TRUE(a->LoggedIn());
  // Another client is not logged in by this one's login.
  auto b = NewClient();
  EXPECT_EQ(b->Get("/logout").code(), 1101);

  const Login closes[] = {{"", 1104}, {"wrong", 1102}, {"pw-one", 201}};
  for (const auto& l : closes) EXPECT_EQ(a->Post("/close_password", {{"password", l.password}}).code(), l.code);
  EXPECT_EQ(a->Get("/password_tip").body["data"], "Created by Tessellock");
  // Back under the default password: health logs a logged-out client in.
  a->Get("/logout");
  h = a->Get("/health");
  EXPECT_TRUE(h.body["data"]["is_login"]);
  EXPECT_FALSE(h.body["data"]["changed_password"]);
  EXPECT_TRUE(a->LoggedIn());

  // A keystore written by a newer version still unlocks, with a warning.
  Sql(DefaultDB(), "UPDATE configs SET version = 6");
  Answer newer = a->Post("/login", {{"password", kDefaultPassword}});
  EXPECT_EQ(newer.code(), 0);
  EXPECT_EQ(newer.body["data"], Catalogue("zh", "1232"));
}

// First use with a recovery code; the code resets a lost password.
TEST_F(PasswordRoutesTest, RecoveryCodeResetsALostPassword) {
  auto a = NewClient();
  struct Init {
    std::string password, tip, need;
    int code;
  };
  const Init inits[] = {{"", "tip", "true", 1104}, {"pw-one", "", "true", 1105}, {"pw-one", "tip", "true", 0}};
  std::string recovery;
  for (const auto& i : inits) {
    Answer r = a->Post("/initialize", {{"password", i.password}, {"password_tip", i.tip}, {"need_recover_key", i.need}});
    ASSERT_EQ(r.code(), i.code) << r.raw;
    if (i.code == 0) recovery = r.body["data"]["recover_key"];
  }
  EXPECT_TRUE(std::regex_match(recovery, std::regex("([0-9A-F]{4}-){3}[0-9A-F]{4}(\n([0-9A-F]{4}-){3}[0-9A-F]{4}){3}")))
      << recovery;
  EXPECT_TRUE(a->LoggedIn());
  EXPECT_EQ(a->Get("/recover_key").code(), 1176);  // made at first use already
  EXPECT_EQ(a->Post("/initialize", {{"password", "x"}, {"password_tip", "t"}}).code(), 1100);

  auto b = NewClient();
  Answer h = b->Get("/health");
  EXPECT_FALSE(h.body["data"]["is_login"]);
  EXPECT_TRUE(h.body["data"]["changed_password"]);

  std::string entered;
  for (char ch : recovery) {
    if (ch != '-' && ch != '\n') entered += ch;
  }
  ASSERT_EQ(entered.size(), 64u);
  std::string other = entered;
  other[0] = other[0] == 'A' ? 'B' : 'A';
  struct Recover {
    std::string code;
    int want;
  };
  const Recover recovers[] = {
      {entered.substr(0, 63), 1178}, {entered + "0", 1178}, {recovery, 1178}, {other, 1180}, {std::string(64, 'z'), 1180},
  };
  for (const auto& r : recovers) EXPECT_EQ(b->Post("/recover", {{"recover_key", r.code}}).code(), r.want) << r.code;

  Answer rec = b->Post("/recover", {{"recover_key", entered}});
  ASSERT_EQ(rec.code(), 0) << rec.raw;
  const std::string id = rec.body["data"];
  ASSERT_FALSE(id.empty());
  struct Reset {
    std::string id, password;
    int code;
  };
  const Reset resets[] = {
      {id, "", 1104},               // refused before the window is used
      {id + "x", "pw-new", 1180},   // another id: the window stays open
      {id, "pw-new", 201},
      {id, "pw-newer", 1180},       // the window closed with the reset
  };
  for (const auto& r : resets) {
    Answer ans = b->Post("/reset_password", {{"id", r.id}, {"password", r.password}, {"tips", "new tip"}});
    EXPECT_EQ(ans.code(), r.code) << r.id << "/" << r.password << ": " << ans.raw;
  }
  EXPECT_FALSE(b->LoggedIn());  // the reset does not log in
  EXPECT_EQ(b->Get("/password_tip").body["data"], "new tip");
  EXPECT_EQ(b->Post("/login", {{"password", "pw-one"}}).code(), 1102);
  EXPECT_EQ(b->Post("/login", {{"password", "pw-new"}}).code(), 0);
  EXPECT_TRUE(b->LoggedIn());
  // The recovery code stays valid.
  EXPECT_EQ(b->Post("/recover", {{"recover_key", entered}}).code(), 0);
}

// A password longer than 31 bytes cannot wrap the master key: every route
// that sets one refuses it up front with a parameter error saying so, and
// nothing changes. 31 bytes (ten Chinese characters and one letter) work.
TEST_F(PasswordRoutesTest, LongPasswordsAreRefusedUpFront) {
  const std::string ten = "一二三四五六七八九十";
  const std::string longest = ten + "a";           // 31 bytes
  const std::string too_long = ten + "十一";  // 11 characters, 36 bytes
  ASSERT_EQ(longest.size(), 31u);
  const std::string refusal = Catalogue("zh", "密码不能超过31个字节");
  auto a = NewClient();
  for (const std::string& pw : {std::string(32, 'p'), too_long}) {
    Answer r = a->Post("/initialize", {{"password", pw}, {"password_tip", "tip"}, {"need_recover_key", "true"}});
    EXPECT_EQ(r.code(), 1000) << r.raw;
    EXPECT_EQ(r.body["error"], refusal) << r.raw;
  }
  EXPECT_EQ(Sql(DefaultDB(), "SELECT count(*) FROM configs")[0][0], 0) << "nothing set up";

  Answer init = a->Post("/initialize", {{"password", longest}, {"password_tip", "tip"}, {"need_recover_key", "true"}});
  ASSERT_EQ(init.code(), 0) << init.raw;
  std::string entered;
  for (char ch : std::string(init.body["data"]["recover_key"])) {
    if (ch != '-' && ch != '\n') entered += ch;
  }

  Answer change = a->Post("/change_password", {{"old_password", longest}, {"new_password", too_long}, {"password_tip", "t2"}});
  EXPECT_EQ(change.code(), 1000) << change.raw;
  EXPECT_EQ(change.body["error"], refusal);
  EXPECT_EQ(a->Get("/password_tip").body["data"], "tip");
  EXPECT_EQ(a->Post("/login", {{"password", longest}}).code(), 0);

  Answer rec = a->Post("/recover", {{"recover_key", entered}});
  ASSERT_EQ(rec.code(), 0) << rec.raw;
  const std::string id = rec.body["data"];
  Answer reset = a->Post("/reset_password", {{"id", id}, {"password", too_long}, {"tips", "t3"}});
  EXPECT_EQ(reset.code(), 1000) << reset.raw;
  EXPECT_EQ(reset.body["error"], refusal);
  EXPECT_EQ(a->Get("/password_tip").body["data"], "tip");
  // The window stays open for a password that fits.
  EXPECT_EQ(a->Post("/reset_password", {{"id", id}, {"password", "short"}, {"tips", "t3"}}).code(), 201);
  EXPECT_EQ(a->Post("/login", {{"password", "short"}}).code(), 0);
}

// A recovery code made later, by a logged-in client, once only.
TEST_F(PasswordRoutesTest, RecoveryCodeIsMadeOnce) {
  auto a = NewClient();
  a->Get("/health");
  Answer first = a->Get("/recover_key");
  ASSERT_EQ(first.code(), 0) << first.raw;
  EXPECT_EQ(std::string(first.body["data"]).size(), 4u * 19 + 3);
  EXPECT_EQ(a->Get("/recover_key").code(), 1176);
  EXPECT_TRUE(a->Get("/heartbeat").body["data"]["recover_key_already_set"]);
}

// Concurrent first calls of health and set-up make one configuration.
TEST_F(PasswordRoutesTest, ConcurrentFirstCallsMakeOneConfiguration) {
  constexpr int kCalls = 16;
  std::vector<int> codes(kCalls, -1);
  // The burst starts once the server has answered a first request (a
  // heartbeat sets nothing up).
  ASSERT_EQ(Client(port_).Get("/heartbeat").code(), 0);
  {
    std::vector<std::jthread> calls;
    for (int i = 0; i < kCalls; ++i) {
      calls.emplace_back([&, i] {
        Client c(port_);
        codes[i] = i % 2 == 0 ? c.Get("/health").code()
                              : c.Post("/initialize", {{"password", "pw"}, {"password_tip", "t"}}).code();
      });
    }
  }
  int initialized = 0;
  for (int i = 0; i < kCalls; ++i) {
    if (i % 2 == 0) {
      EXPECT_EQ(codes[i], 0) << i;
    } else {
      EXPECT_TRUE(codes[i] == 0 || codes[i] == 1100) << i << ": " << codes[i];
      initialized += codes[i] == 0;
    }
  }
  EXPECT_LE(initialized, 1);
  EXPECT_EQ(Client(port_).Get("/heartbeat").code(), 0);
  EXPECT_EQ(Sql(DefaultDB(), "SELECT count(*) FROM configs")[0][0], 1);
}

// Open, download, history, master and reset of keystore files; every change
// of keystore ends every client's login.
TEST_F(PasswordRoutesTest, KeystoreFiles) {
  auto a = NewClient();
  auto b = NewClient();
  auto nobody = NewClient();
  ASSERT_TRUE(a->Get("/health").body["data"]["is_login"]);
  ASSERT_TRUE(b->Get("/health").body["data"]["is_login"]);

  // Download: only for a logged-in session.
  Answer refused = nobody->Get("/db/saveas");
  EXPECT_EQ(refused.code(), 1101);
  Answer file = a->Get("/db/saveas");
  ASSERT_EQ(file.status, 200);
  EXPECT_EQ(file.raw, ReadFile(DefaultDB()));
  EXPECT_TRUE(file.raw.starts_with(std::string("SQLite format 3\0", 16)));
  auto header = [&file](const char* name) {
    auto it = file.headers.find(name);
    return it == file.headers.end() ? std::string("<none>") : it->second;
  };
  EXPECT_EQ(header("Content-Disposition"), "attachment; filename=Tessellock.tldb");
  EXPECT_EQ(header("Content-Type"), "application/tldb");
  EXPECT_EQ(header("Accept-Length"), std::to_string(file.raw.size()));
  EXPECT_EQ(header("Access-Control-Expose-Headers"), "Content-Disposition");

  // Opening another file.
  const std::string other = (dir_.path() / "other.tldb").string();
  struct Open {
    std::string query;
    int code;
  };
  const Open opens[] = {
      {"db=", 1106},
      {"db=" + (dir_.path() / "").string(), 1106},
      {"db=" + (dir_.path() / "missing" / "x.tldb").string(), 1107},
  };
  for (const auto& o : opens) EXPECT_EQ(a->Get("/db/open?" + o.query).code(), o.code) << o.query;
  EXPECT_TRUE(a->LoggedIn());  // failures change nothing
  EXPECT_EQ(a->Get("/health").body["data"]["db_path"], DefaultDB());

  EXPECT_EQ(a->Get("/db/open?db=" + other + "&master=True").code(), 0);
  EXPECT_FALSE(a->LoggedIn());
  EXPECT_FALSE(b->LoggedIn());  // the key b unlocked is gone too
  Answer h = b->Get("/health");
  EXPECT_EQ(h.body["data"]["db_path"], other);
  EXPECT_TRUE(h.body["data"]["is_login"]);  // the new keystore's default password

  // History: most recently opened first; "True" is not "true".
  json hist = a->Get("/db/history").body["data"];
  ASSERT_EQ(hist.size(), 2u) << hist.dump();
  EXPECT_EQ(hist[0]["path"], other);
  EXPECT_EQ(hist[0]["name"], "other.tldb");
  EXPECT_FALSE(hist[0]["master"]);
  EXPECT_TRUE(hist[0]["exist"]);
  EXPECT_EQ(hist[1]["path"], DefaultDB());
  EXPECT_TRUE(hist[1]["master"]);

  // A file removed since it was opened is listed as missing.
  const std::string third = (dir_.path() / "third.tldb").string();
  EXPECT_EQ(a->Get("/db/open?db=" + third).code(), 0);
  EXPECT_EQ(a->Get("/db/open?db=" + other).code(), 0);
  fs::remove(third);
  hist = a->Get("/db/history").body["data"];
  ASSERT_EQ(hist.size(), 3u) << hist.dump();
  EXPECT_EQ(hist[0]["path"], other);
  EXPECT_EQ(hist[1]["path"], third);
  EXPECT_FALSE(hist[1]["exist"]);

  // The master keystore.
  const Open masters[] = {{"", 1106}, {(dir_.path() / "").string(), 1106}, {other, 0}};
  for (const auto& m : masters) EXPECT_EQ(a->Post("/db/master", {{"db", m.query}}).code(), m.code) << m.query;
  hist = a->Get("/db/history").body["data"];
  for (const auto& r : hist) EXPECT_EQ(r["master"], r["path"] == other) << r.dump();
  EXPECT_EQ(a->Get("/health").body["data"]["db_path"], other);  // the open keystore stays

  // Reset: a backup in an existing folder first, never overwriting.
  const std::string uuid = a->Get("/health").body["data"]["uuid"];
  ASSERT_TRUE(a->LoggedIn());
  const std::string before = ReadFile(other);
  const fs::path backups = dir_.path() / "backups";
  fs::create_directory(backups);
  const Open resets[] = {{"", 1175}, {(dir_.path() / "nowhere").string(), 1175}};
  for (const auto& r : resets) EXPECT_EQ(a->Post("/db/reset", {{"backup_path", r.query}}).code(), r.code) << r.query;
  EXPECT_EQ(ReadFile(other), before);
  EXPECT_TRUE(a->LoggedIn());
  EXPECT_EQ(a->Get("/heartbeat").body["data"]["uuid"], uuid);

  EXPECT_EQ(a->Post("/db/reset", {{"backup_path", backups.string()}}).code(), 0);
  EXPECT_FALSE(a->LoggedIn());
  EXPECT_FALSE(b->LoggedIn());
  std::vector<fs::path> made;
  for (const auto& e : fs::directory_iterator(backups)) made.push_back(e.path());
  ASSERT_EQ(made.size(), 1u);
  EXPECT_TRUE(std::regex_match(made[0].filename().string(), std::regex(R"(tessellock_backup_\d{12}\.tldb)")))
      << made[0];
  EXPECT_EQ(ReadFile(made[0]), before);
  EXPECT_EQ(fs::status(made[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The new keystore has no configuration: health sets it up anew.
  h = a->Get("/health");
  EXPECT_EQ(h.body["data"]["db_path"], other);
  EXPECT_EQ(h.body["data"]["uuid"], "");
  EXPECT_NE(a->Get("/heartbeat").body["data"]["uuid"], uuid);

  // A second reset keeps the first backup.
  const std::string first_backup = ReadFile(made[0]);
  EXPECT_EQ(a->Post("/db/reset", {{"backup_path", backups.string()}}).code(), 0);
  EXPECT_EQ(ReadFile(made[0]), first_backup);
  EXPECT_EQ(std::distance(fs::directory_iterator(backups), fs::directory_iterator()), 2);

  // A master file missing at the next start: the default keystore opens and
  // health reports why.
  const std::string gone = (dir_.path() / "gone.tldb").string();
  EXPECT_EQ(a->Post("/db/master", {{"db", gone}}).code(), 0);
  Start();
  auto c = NewClient();
  h = c->Get("/health");
  EXPECT_EQ(h.body["data"]["db_path"], DefaultDB());
  EXPECT_NE(h.body["data"]["init_db_error"], "");
  EXPECT_FALSE(fs::exists(gone));
}

// Keystores and the local configuration are made readable by their owner
// only, whatever the umask lets through.
TEST_F(PasswordRoutesTest, KeystoreFilesAreOwnerOnly) {
  server_.reset();
  fs::remove_all(dir_.data());
  const mode_t old_mask = ::umask(022);
  Start();
  ::umask(old_mask);
  auto a = NewClient();
  ASSERT_TRUE(a->Get("/health").body["data"]["is_login"]);
  const std::string other = (dir_.path() / "elsewhere.tldb").string();
  ASSERT_EQ(a->Get("/db/open?db=" + other).code(), 0);
  ASSERT_EQ(a->Get("/health").body["data"]["db_path"], other);
  for (const std::string& file : {DefaultDB(), dir_.data() + "tl_local_config.sqlite3", other}) {
    ASSERT_TRUE(fs::exists(file)) << file;
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << file;
  }
}

// Only a regular file that can hold the keystore's tables opens; anything
// else is refused and the open keystore stays current, across a restart
// too. A master recorded earlier that no longer opens gives way to the
// default keystore at start.
TEST_F(PasswordRoutesTest, OpenRefusesWhatIsNoKeystore) {
  auto a = NewClient();
  ASSERT_TRUE(a->Get("/health").body["data"]["is_login"]);
  const std::string views = (dir_.path() / "views.sqlite").string();
  Sql(views, "CREATE VIEW certs AS SELECT 1 AS id");
  for (const std::string& path : {std::string("/dev/null"), std::string("/proc/self/environ"), views,
                                  dir_.path().string()}) {
    EXPECT_EQ(a->Get("/db/open?db=" + path + "&master=true").code(), 1107) << path;
    Answer h = a->Get("/health");
    EXPECT_EQ(h.code(), 0) << h.raw;
    EXPECT_EQ(h.body["data"]["db_path"], DefaultDB());
  }
  EXPECT_TRUE(a->LoggedIn());
  const Answer history = a->Get("/db/history");
  for (const auto& row : history.body["data"]) EXPECT_EQ(row["path"], DefaultDB()) << row.dump();

  Start();
  auto b = NewClient();
  Answer h = b->Get("/health");
  EXPECT_EQ(h.code(), 0) << h.raw;
  EXPECT_EQ(h.body["data"]["db_path"], DefaultDB());
  EXPECT_EQ(h.body["data"]["init_db_error"], "");

  const std::string local = dir_.data() + "tl_local_config.sqlite3";
  Sql(local, "UPDATE recent_dbs SET master = 0");
  Sql(local, "INSERT INTO recent_dbs (name, path, master) VALUES ('null', '/dev/null', 1)");
  Start();
  auto c = NewClient();
  h = c->Get("/health");
  EXPECT_EQ(h.code(), 0) << h.raw;
  EXPECT_EQ(h.body["data"]["db_path"], DefaultDB());
  EXPECT_NE(h.body["data"]["init_db_error"], "");
}

// A line break or a NUL in a request value never reaches the log files
// raw: the value is logged on its own line with the characters escaped.
TEST_F(PasswordRoutesTest, LoggedValuesCannotForgeLines) {
  auto a = NewClient();
  ASSERT_TRUE(a->Get("/health").body["data"]["is_login"]);
  const std::string forged = "1999-01-01T00:00:00Z [error] forged entry";
  const std::string value = "/nowhere\n" + forged + "\r\n" + std::string("nul\0here", 8);
  EXPECT_EQ(a->Post("/db/reset", {{"backup_path", value}}).code(), 1175);
  std::string logs;
  for (const char* name : {"tessellock.log", "tessellock.server.log"}) logs += ReadFile(dir_.data() + name);
  EXPECT_EQ(logs.find('\0'), std::string::npos);
  EXPECT_EQ(logs.find("\n" + forged), std::string::npos) << logs;
  EXPECT_NE(logs.find("/nowhere\\n" + forged + "\\r\\nnul\\x00here"), std::string::npos) << logs;
}

// A web page cannot open a keystore through an image, a form or a link: a
// foreign Referer or a browser's cross-site fetch of a resource is refused
// with 403 and the keystore stays. The desktop client's cors fetches, from
// its own scheme or a loopback page, and clients without these headers pass.
TEST_F(PasswordRoutesTest, CrossSiteRequestsAreRefused) {
  auto a = NewClient();
  ASSERT_TRUE(a->Get("/health").body["data"]["is_login"]);
  const std::string other = (dir_.path() / "planted.tldb").string();
  const std::string target = "/api/v1/db/open?db=" + other + "&master=true";
  struct Case {
    const char* name;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"foreign Referer", {{"Referer", "http://evil.example/page.html"}}, 403},
      {"foreign https Referer", {{"Referer", "https://evil.example:8443/?q=1"}}, 403},
      {"user part before a foreign host", {{"Referer", "http://127.0.0.1@evil.example/"}}, 403},
      {"cross-site image",
       {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"}, {"Sec-Fetch-Dest", "image"}}, 403},
      {"cross-site navigation",
       {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}}, 403},
      {"cross-site cors into a frame",
       {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "cors"}, {"Sec-Fetch-Dest", "iframe"}}, 403},
      {"foreign Origin", {{"Origin", "http://evil.example"}}, 403},
  };
  auto raw = ServerClient(port_);
  for (const Case& c : cases) {
    auto res = raw.Get(target, c.headers);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    EXPECT_EQ(a->Get("/health").body["data"]["db_path"], DefaultDB()) << c.name;
  }
  EXPECT_FALSE(fs::exists(other));

  const Case passes[] = {
      {"no such headers", {}, 200},
      {"the client's own cors fetch",
       {{"Origin", "tessellock://app"}, {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "cors"},
        {"Sec-Fetch-Dest", "empty"}},
       200},
      {"a loopback page", {{"Referer", "http://127.0.0.1:3000/index.html"}, {"Sec-Fetch-Site", "same-site"}}, 200},
  };
  for (const Case& c : passes) {
    auto res = raw.Get("/api/v1/heartbeat", c.headers);
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
  }
}

// A web page's fetch from a sandboxed frame, a data: or a file: page carries
// the opaque Origin "null" and needs no preflight for a URL-encoded POST. By
// default such a request is refused like any foreign origin: the keystore is
// not reset, and no session is handed out. With TL_ALLOW_NULL_ORIGIN=true (a
// desktop interface loaded from local files) it passes.
TEST_F(PasswordRoutesTest, TheOpaqueOriginIsRefusedUnlessAllowed) {
  const httplib::Headers page = {
      {"Origin", "null"}, {"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "cors"}, {"Sec-Fetch-Dest", "empty"}};
  const fs::path backups = dir_.path() / "backups";
  fs::create_directory(backups);
  auto reset = [&] {
    return ServerClient(port_).Post("/api/v1/db/reset", page,
                                   httplib::Params{{"backup_path", backups.string()}});
  };

  auto owner = NewClient();
  ASSERT_TRUE(owner->Get("/health").body["data"]["is_login"]);
  const std::string uuid = owner->Get("/heartbeat").body["data"]["uuid"];
  auto health = ServerClient(port_).Get("/api/v1/health", page);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 403);
  EXPECT_FALSE(health->has_header("Set-Cookie"));
  auto refused = reset();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403) << refused->body;
  EXPECT_TRUE(fs::is_empty(backups));
  EXPECT_EQ(owner->Get("/heartbeat").body["data"]["uuid"], uuid) << "the keystore stays";

  Start({{"TL_ALLOW_NULL_ORIGIN", "true"}});
  auto allowed = reset();
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->status, 200);
  EXPECT_EQ(json::parse(allowed->body, nullptr, false).value("code", -1), 0) << allowed->body;
  EXPECT_EQ(std::distance(fs::directory_iterator(backups), fs::directory_iterator()), 1);
}

// The guessing schedule of the password and recovery-code routes: three
// failed checks in a row are free, then the k-th further check waits at
// least kDelays[k - 1] seconds after the one before.
constexpr int kFreeGuesses = 3;
constexpr double kDelays[] = {1, 2};
// The least time the server lets `checked` failed checks in a row take.
std::chrono::duration<double> LeastTimeFor(int checked) {
  double total = 0;
  for (int k = 1; k <= checked - kFreeGuesses; ++k) total += kDelays[std::min<int>(k, std::size(kDelays)) - 1];
  return std::chrono::duration<double>(total);
}
using SteadyClock = std::chrono::steady_clock;

// Another local account guesses the password on one connection, one guess
// after the other: the guesses cannot come faster than the schedule allows,
// and the right password still works afterwards.
TEST_F(PasswordRoutesTest, GuessesInTurnAreHeldToTheSchedule) {
  auto owner = NewClient();
  ASSERT_EQ(owner->Post("/initialize", {{"password", "pw-right"}, {"password_tip", "tip"}}).code(), 0);
  auto stranger = NewClient();
  constexpr int kWrong = 6;
  const auto start = SteadyClock::now();
  for (int i = 0; i < kWrong; ++i) {
    Answer a = stranger->Post("/login", {{"password", "guess-" + std::to_string(i)}});
    EXPECT_EQ(a.status, 200) << i;
    EXPECT_EQ(a.code(), 1102) << i << ": " << a.raw;
  }
  const std::chrono::duration<double> took = SteadyClock::now() - start;
  EXPECT_GE(took, 0.9 * LeastTimeFor(kWrong)) << "guesses answered faster than the schedule allows";
  Answer right = stranger->Post("/login", {{"password", "pw-right"}});
  EXPECT_EQ(right.code(), 0) << right.raw;
  EXPECT_TRUE(stranger->LoggedIn());
}

// A flood of guesses, each on a connection of its own: no more are checked
// than the schedule allows, the rest are refused at once with a "try later"
// answer (HTTP 429, Retry-After, the route's code and a text saying when),
// and the right password works once its turn comes.
TEST_F(PasswordRoutesTest, AFloodOfGuessesIsCheckedAtTheScheduleAndTheRestRefused) {
  auto owner = NewClient();
  ASSERT_EQ(owner->Post("/initialize", {{"password", "pw-right"}, {"password_tip", "tip"}}).code(), 0);
  constexpr int kFlood = 16;
  std::vector<Answer> answers(kFlood);
  std::vector<SteadyClock::time_point> answered(kFlood);
  const auto start = SteadyClock::now();
  {
    std::vector<std::jthread> guessers;
    for (int i = 0; i < kFlood; ++i) {
      guessers.emplace_back([&, i] {
        answers[i] = Client(port_).Post("/login", {{"password", "guess-" + std::to_string(i)}});
        answered[i] = SteadyClock::now();
      });
    }
  }
  int checked = 0, refused = 0;
  auto last_checked = start;
  for (int i = 0; i < kFlood; ++i) {
    const Answer& a = answers[i];
    EXPECT_EQ(a.code(), 1102) << a.raw;
    if (a.status == 200) {
      ++checked;
      last_checked = std::max(last_checked, answered[i]);
      continue;
    }
    ++refused;
    EXPECT_EQ(a.status, 429) << a.raw;
    auto retry = a.headers.find("Retry-After");
    ASSERT_NE(retry, a.headers.end()) << a.raw;
    const int seconds = std::atoi(retry->second.c_str());
    EXPECT_GE(seconds, 1) << retry->second;
    std::string text = Catalogue("zh", "尝试次数过多，请{{.Seconds}}秒后再试");
    text.replace(text.find("{{.Seconds}}"), 12, retry->second);
    EXPECT_EQ(a.body["error"], text);
  }
  EXPECT_EQ(checked + refused, kFlood);
  EXPECT_GE(std::chrono::duration<double>(last_checked - start), 0.9 * LeastTimeFor(checked))
      << checked << " guesses checked faster than the schedule allows";
  // Checking all of them would take the schedule's 25 s.
  EXPECT_GE(refused, 1);

  // The owner's right password, waiting as told while its turn is too far.
  auto back = NewClient();
  Answer right;
  for (int tries = 0; tries < 10; ++tries) {
    right = back->Post("/login", {{"password", "pw-right"}});
    auto retry = right.headers.find("Retry-After");
    if (right.status != 429 || retry == right.headers.end()) break;
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(retry->second.c_str())));
  }
  EXPECT_EQ(right.code(), 0) << right.raw;
  EXPECT_TRUE(back->LoggedIn());
}

// The recovery code, the close and change of the password and the login
// share one schedule: failures on any of them count, each answers them with
// its own code, and each waits its turn.
TEST_F(PasswordRoutesTest, EveryRouteThatChecksASecretSharesTheSchedule) {
  auto owner = NewClient();
  Answer init = owner->Post("/initialize", {{"password", "pw-right"}, {"password_tip", "tip"}, {"need_recover_key", "true"}});
  ASSERT_EQ(init.code(), 0) << init.raw;
  std::string entered;
  for (char ch : std::string(init.body["data"]["recover_key"])) {
    if (ch != '-' && ch != '\n') entered += ch;
  }
  auto stranger = NewClient();
  // Answered before any check is made.
  EXPECT_EQ(stranger->Post("/login", {{"password", ""}}).code(), 1104);
  EXPECT_EQ(stranger->Post("/recover", {{"recover_key", "short"}}).code(), 1178);
  std::string wrong_code = entered;
  wrong_code[0] = wrong_code[0] == 'A' ? 'B' : 'A';
  const auto start = SteadyClock::now();
  EXPECT_EQ(stranger->Post("/recover", {{"recover_key", wrong_code}}).code(), 1180);
  EXPECT_EQ(owner->Post("/close_password", {{"password", "wrong"}}).code(), 1102);
  EXPECT_EQ(owner->Post("/change_password", {{"old_password", "wrong"}, {"new_password", "x"}, {"password_tip", "t"}})
                .code(),
            1109);
  // The fourth failure in a row and the fifth check, the right recovery
  // code, each wait their delay.
  EXPECT_EQ(stranger->Post("/login", {{"password", "wrong"}}).code(), 1102);
  Answer recovered = stranger->Post("/recover", {{"recover_key", entered}});
  EXPECT_EQ(recovered.code(), 0) << recovered.raw;
  const std::chrono::duration<double> took = SteadyClock::now() - start;
  EXPECT_GE(took, 0.9 * LeastTimeFor(5)) << "checks answered faster than the schedule allows";
  // The right recovery code ended the run.
  EXPECT_EQ(owner->Post("/close_password", {{"password", "pw-right"}}).code(), 201);
}

// A copy of a session cookie taken before the session ended stays logged
// out: after a logout, after another client's password change (the
// changing client stays logged in) and after a recovery reset.
TEST_F(PasswordRoutesTest, EndedSessionsStayEndedForCopiedCookies) {
  auto a = NewClient();
  Answer init = a->Post("/initialize", {{"password", "pw-one"}, {"password_tip", "tip"}, {"need_recover_key", "true"}});
  ASSERT_EQ(init.code(), 0) << init.raw;
  std::string entered;
  for (char ch : std::string(init.body["data"]["recover_key"])) {
    if (ch != '-' && ch != '\n') entered += ch;
  }
  auto copy_of = [&](const Client& from) {
    auto c = NewClient();
    c->set_cookie(from.cookie());
    return c;
  };

  auto stolen = copy_of(*a);
  ASSERT_TRUE(stolen->LoggedIn());
  EXPECT_EQ(a->Get("/logout").code(), 0);
  EXPECT_FALSE(a->LoggedIn());
  EXPECT_FALSE(stolen->LoggedIn()) << "a copy taken before the logout";

  // A new login is a new session; its copies end with a password change made
  // by another client, which stays logged in.
  ASSERT_EQ(a->Post("/login", {{"password", "pw-one"}}).code(), 0);
  auto b = NewClient();
  ASSERT_EQ(b->Post("/login", {{"password", "pw-one"}}).code(), 0);
  auto a_copy = copy_of(*a);
  ASSERT_TRUE(a_copy->LoggedIn());
  EXPECT_EQ(b->Post("/change_password", {{"old_password", "pw-one"}, {"new_password", "pw-two"}, {"password_tip", "t"}})
                .code(),
            201);
  EXPECT_TRUE(b->LoggedIn());
  EXPECT_FALSE(a->LoggedIn());
  EXPECT_FALSE(a_copy->LoggedIn());

  // A recovery reset ends every session.
  auto b_copy = copy_of(*b);
  Answer rec = NewClient()->Post("/recover", {{"recover_key", entered}});
  ASSERT_EQ(rec.code(), 0) << rec.raw;
  auto r = NewClient();
  EXPECT_EQ(r->Post("/reset_password", {{"id", rec.body["data"]}, {"password", "pw-three"}, {"tips", "t"}}).code(), 201);
  EXPECT_FALSE(b->LoggedIn());
  EXPECT_FALSE(b_copy->LoggedIn());
  EXPECT_EQ(r->Post("/login", {{"password", "pw-three"}}).code(), 0);
  EXPECT_TRUE(r->LoggedIn());
}

// The language switch, stored for the next start; the theme of a keystore.
TEST_F(PasswordRoutesTest, LanguageAndTheme) {
  auto a = NewClient();
  a->Get("/health");
  struct Case {
    std::string method, path, body;
    int status, code;
  };
  const Case cases[] = {
      {"POST", "/language", "", 400, 1000},
      {"POST", "/language", "not json", 400, 1000},
      {"POST", "/language", "[\"en\"]", 400, 1000},
      {"POST", "/language", "{\"Language\":5}", 400, 1000},
      {"POST", "/language", "{\"Language\":\"\"}", 200, 1001},
      {"POST", "/language", "{}", 200, 1001},
      {"POST", "/language", "{\"language\":\"ja\"}", 200, 201},
      {"PUT", "/theme", "", 400, 1000},
      {"PUT", "/theme", "{\"Theme\":1}", 400, 1000},
      {"PUT", "/theme", "{\"Theme\":\"\"}", 200, 1001},
      {"PUT", "/theme", "{\"Theme\":\"blue\"}", 200, 1000},
      {"PUT", "/theme", "{\"Theme\":\"Dark\"}", 200, 1000},
      {"PUT", "/theme", "{\"theme\":\"light\"}", 200, 201},
      {"PUT", "/theme", "{\"Theme\":\"dark\",\"other\":1}", 200, 201},
  };
  for (const auto& c : cases) {
    Answer r = a->SendJSON(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(r.code(), c.code) << c.path << " " << c.body << ": " << r.raw;
  }
  EXPECT_EQ(a->Get("/heartbeat").body["data"]["theme"], "dark");

  Answer en = a->SendJSON("POST", "/language", "{\"Language\":\"en\"}");
  EXPECT_EQ(en.code(), 201);
  EXPECT_EQ(en.body["data"], Catalogue("en", "201"));
  EXPECT_EQ(a->Post("/login", {{"password", ""}}).body["error"], Catalogue("en", "1104"));
  EXPECT_EQ(a->Get("/health").body["data"]["language"], "en");
  EXPECT_EQ(Sql(dir_.data() + "tl_local_config.sqlite3", "SELECT language FROM local_configs")[0][0], "en");

  // Both survive a restart: the language per installation, the theme in the
  // keystore.
  Start();
  auto b = NewClient();
  Answer h = b->Get("/health");
  EXPECT_EQ(h.body["data"]["language"], "en");
  EXPECT_EQ(h.body["data"]["theme"], "dark");
  EXPECT_EQ(NewClient()->Get("/logout").body["error"], Catalogue("en", "1101"));
}

}  // namespace
