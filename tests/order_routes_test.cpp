// Certificate orders over HTTP against a real ACME server: pebble and
// pebble-challtestsrv on 127.0.0.1 with free ports, pebble's TLS certificate
// from a test CA that the server trusts through TL_CA_FILE. Also the ACME
// configuration and order trash routes on a fresh data folder.
#include <gtest/gtest.h>

#include "pkg/helper/httpclient/testing.h"
#include "tests/server_harness.h"

namespace tltest {
namespace {

namespace ht = httpclient::testing;

// Each test gets a fresh PKI, its own pebble and pebble-challtestsrv on free loopback ports, and a
// server whose environment points at them.
class OrderRoutesTest : public ApiTest {
 protected:
  void SetUp() override {
    for (const char* tool : {"pebble", "pebble-challtestsrv", "openssl"}) {
      int status = -1;
      ht::Run(std::string("command -v ") + tool + " >/dev/null", &status);
      ASSERT_EQ(status, 0) << tool << " is not installed: run scripts/install-deps.sh";
    }
    // The PKI folder then holds ca.pem, server.pem and server.key, which the configuration and
    // environment below use.
    ASSERT_TRUE(ht::MakeTestPKI(pki_.path())) << "openssl could not make pebble's certificate";
    acme_port_ = ht::FreePort();
    mgmt_port_ = ht::FreePort();
    chall_port_ = ht::FreePort();
    dns_port_ = ht::FreeTCPAndUDPPort();
    // A zero from any port search fails here. The DNS port must be free for both TCP and UDP,
    // since DNS is served on both.
    ASSERT_TRUE(acme_port_ && mgmt_port_ && chall_port_ && dns_port_);
    const auto addr = [](int port) { return "127.0.0.1:" + std::to_string(port); };
    // Only the DNS-01 responder gets an address; empty addresses leave the other challenge
    // listeners off. -defaultIPv4 answers address queries with loopback.
    challtestsrv_ = std::make_unique<ht::Process>(
        std::vector<std::string>{"pebble-challtestsrv", "-management", addr(chall_port_), "-dns01", addr(dns_port_),
                                 "-http01", "", "-https01", "", "-tlsalpn01", "", "-defaultIPv4", "127.0.0.1"},
        std::vector<std::string>{}, pki_.File("challtestsrv.log"));
    // pebble serves its ACME API over TLS with the test certificate; httpPort and tlsPort are
    // where its validator would reach the other challenge types, unused by DNS orders.
    nlohmann::json config = {{"pebble",
                              {{"listenAddress", addr(acme_port_)},
                               {"managementListenAddress", addr(mgmt_port_)},
                               {"certificate", pki_.File("server.pem")},
                               {"privateKey", pki_.File("server.key")},
                               {"httpPort", ht::FreePort()},
                               {"tlsPort", ht::FreePort()},
                               {"ocspResponderURL", ""},
                               {"externalAccountBindingRequired", false}}}};
    ht::WriteFile(pki_.File("pebble.json"), config.dump(2));
    // -dnsserver makes pebble resolve through challtestsrv, so TXT records set by SetTXT are what
    // it validates. PEBBLE_VA_NOSLEEP=1 skips pebble's validation delay, and
    // PEBBLE_WFE_NONCEREJECT=0 stops its random bad-nonce rejections, so runs are repeatable.
    pebble_ = std::make_unique<ht::Process>(
        std::vector<std::string>{"pebble", "-config", pki_.File("pebble.json"), "-dnsserver", addr(dns_port_)},
        std::vector<std::string>{"PEBBLE_VA_NOSLEEP=1", "PEBBLE_WFE_NONCEREJECT=0"}, pki_.File("pebble.log"));
    ASSERT_TRUE(ht::WaitForPort(chall_port_)) << ht::ReadFile(pki_.File("challtestsrv.log"));
    ASSERT_TRUE(ht::WaitForPort(acme_port_) && ht::WaitForPort(mgmt_port_))
        << ht::ReadFile(pki_.File("pebble.log"));
    // Points the server at the test CA so it accepts pebble's TLS certificate.
    extra_env_["TL_CA_FILE"] = pki_.File("ca.pem");
    // The built-in configurations of a new keystore point at pebble (version
    // 2) and at a closed port (version 1), never at the public CA.
    extra_env_["TL_ACME_V2_DIRECTORY"] = PebbleDir();
    extra_env_["TL_ACME_V1_DIRECTORY"] = "https://127.0.0.1:" + std::to_string(ht::FreePort()) + "/directory";
    // Runs after extra_env_ is filled, so the directory and CA settings are in place when it runs.
    ApiTest::SetUp();
  }

  void TearDown() override {
    // The server stops first, before the CA and DNS processes it talks to.
    server_.reset();
    pebble_.reset();
    challtestsrv_.reset();
  }

  // Stops the server and starts it again on the same data folder, logged in.
  void Restart() {
    // Clearing cookie_ drops the old session; the data folder is the same, so stored orders and
    // keys survive.
    server_.reset();
    cookie_.clear();
    ApiTest::SetUp();
  }

  // Posts to challtestsrv's management API; callers pass a fully qualified host ending in a dot.
  void SetTXT(const std::string& host, const std::string& value) {
    auto cli = ServerClient(chall_port_);
    auto res = cli.Post("/set-txt", nlohmann::json({{"host", host}, {"value", value}}).dump(), "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
  }

  // Sends a raw JSON body rather than a form and adds the HTTP status under "http", so callers can
  // check both the code and a 400. On no response it returns null.
  json PostJSON(const std::string& path, const std::string& body) {
    auto res = cli_->Post("/api/v1" + path, Headers(), body, "application/json");
    EXPECT_TRUE(res);
    if (!res) return nullptr;
    json j = json::parse(res->body, nullptr, false);
    j["http"] = res->status;
    return j;
  }

  std::string PebbleDir() const { return "https://127.0.0.1:" + std::to_string(acme_port_) + "/dir"; }

  // Adds the pebble configuration and returns its id.
  int64_t AddPebble() {
    json cfg = {{"version", "v2"},
                {"name", "pebble"},
                {"provider", "pebble"},
                {"dir_url", PebbleDir()},
                {"authz", json::array({{{"name", "DNS"}, {"type", "dns-01"}, {"prefix", "_acme-challenge"}}})},
                {"default", false},
                {"build_in", false}};
    EXPECT_EQ(PostJSON("/acme/add", cfg.dump())["code"], 200);
    json list = Get("/acme/list");
    EXPECT_EQ(list["data"].size(), 3u) << list.dump();
    json last = list["data"].back();
    EXPECT_EQ(last["brand_name"], "pebble");  // an empty brand takes the provider
    return last["id"].get<int64_t>();
  }

  // First column of the first row, or "" when the query returns no rows or no array.
  std::string Hex(const std::string& sql) {
    json rows = Sql(sql);
    if (!rows.is_array() || rows.empty()) return "";
    return rows[0][0].get<std::string>();
  }

  // Holds the PKI, the pebble configuration and both processes' logs, which failures print.
  ht::TempDir pki_;
  int acme_port_ = 0, mgmt_port_ = 0, chall_port_ = 0, dns_port_ = 0;
  std::unique_ptr<ht::Process> challtestsrv_, pebble_;
};

TEST_F(OrderRoutesTest, IssuesThroughPebbleAcrossARestart) {
  // Orders name their configuration by its id, passed as a string.
  const int64_t cfg_id = AddPebble();
  const std::string product = std::to_string(cfg_id);

  // A completion without the TXT records fails with the CA's problem.
  json failing = Post("/order/submit", {{"domains", "fail.example.org"}, {"productid", product},
                                        {"authmethod", "dns"}, {"keytype", "ecc"}});
  ASSERT_EQ(failing["code"], 0) << failing.dump();
  const std::string failing_id = failing["data"]["order_id"];
  json refused = Post("/order/complete", {{"order_id", failing_id}});
  EXPECT_EQ(refused["code"], 1169) << refused.dump();
  // The error text begins with the CA's ACME problem type.
  EXPECT_TRUE(refused["error"].get<std::string>().starts_with("Acme error: acme:")) << refused.dump();
  // Where the failure shows depends on the CA's timing. When the answer to
  // the challenge still says "processing", the wait for the authorization
  // fails: the order's status is now 1 and completing again is refused until
  // the interface resets it. When the CA validated before it answered, the
  // answer already says "invalid", nothing is waited for, finalizing fails
  // and the status stays 0: completing again reaches the CA once more.
  const int failing_status = Sql("SELECT order_status FROM orders WHERE order_id = '" + failing_id + "'")[0][0];
  // The status read above decides which answer the second completion must give.
  json again = Post("/order/complete", {{"order_id", failing_id}});
  if (failing_status == 1) {
    EXPECT_EQ(again["code"], 1122) << again.dump();
  } else {
    EXPECT_EQ(failing_status, 0);
    EXPECT_EQ(again["code"], 1169) << again.dump();
  }

  // Padded, mixed-case and duplicate names: the listing after the restart shows them trimmed,
  // lowercased and deduplicated in first-seen order.
  json sub = Post("/order/submit", {{"domains", " Shop.Example.com,*.example.com,shop.example.com "},
                                    {"productid", product}, {"authmethod", "dns"}, {"keytype", "ecc"},
                                    {"email", "admin@example.com"}});
  ASSERT_EQ(sub["code"], 0) << sub.dump();
  const json& out = sub["data"];
  EXPECT_EQ(out["auth_method"], "dns-01");
  EXPECT_EQ(out["order_status"], 0);
  EXPECT_EQ(out["is_acme"], true);
  ASSERT_EQ(out["auth_info"].size(), 2u) << sub.dump();
  std::map<std::string, std::string> paths;
  for (const json& a : out["auth_info"]) {
    EXPECT_FALSE(a["auth_value"].get<std::string>().empty());
    EXPECT_EQ(a["status"], "pending");
    paths[a["auth_key"]] = a["auth_path"];
    // The TXT name is auth_path plus the zone, e.g. "_acme-challenge.shop" becomes
    // "_acme-challenge.shop.example.com."; this works because both names lie under example.com.
    SetTXT(a["auth_path"].get<std::string>() + ".example.com.", a["auth_value"]);
  }
  EXPECT_EQ(paths["shop.example.com"], "_acme-challenge.shop");
  EXPECT_EQ(paths["example.com"], "_acme-challenge");  // the wildcard's authorization
  const std::string order_id = out["order_id"];

  // One account serves both applications; its key is stored sealed.
  json keys = Sql("SELECT private_key, key_hash, tags FROM keys WHERE ext_type = 'tl_acme_key'");
  // One key after two orders, the failing one included, shows the account is reused; the PEM is
  // encrypted and key_hash stays empty.
  ASSERT_EQ(keys.size(), 1u) << keys.dump();
  EXPECT_NE(keys[0][0].get<std::string>().find("Proc-Type: 4,ENCRYPTED"), std::string::npos);
  EXPECT_EQ(keys[0][1], "");
  EXPECT_EQ(Sql("SELECT count(*) FROM accounts WHERE info = 'acmev2:pebble' AND status = 1")[0][0], 1);

  // The rest of the flow runs on a new server process, so everything used after this point must
  // come from storage.
  Restart();
  json listed = Get("/order/list?page=1&pagesize=10");
  // The count includes the failing order; the newest order is listed first.
  ASSERT_EQ(listed["data"]["count"], 2) << listed.dump();
  EXPECT_EQ(listed["data"]["orders"][0]["order_id"], order_id);
  EXPECT_EQ(listed["data"]["orders"][0]["sans"], "shop.example.com,*.example.com");
  json detail = Get("/order/detail?id=" + std::to_string(out["id"].get<int64_t>()));
  // The authorizations read back after the restart equal those returned at submission.
  EXPECT_EQ(detail["data"]["auth_infos"], out["auth_info"]);

  json done = Post("/order/complete", {{"order_id", order_id}});
  ASSERT_EQ(done["code"], 0) << done.dump() << ht::ReadFile(pki_.File("pebble.log"));
  // A finished order reaches status 4 and names the stored certificate; completing it again is
  // refused with 1122.
  EXPECT_EQ(done["data"]["order_status"], 4);
  const int64_t cert_id = done["data"]["cert_id"];
  EXPECT_GT(cert_id, 0);
  EXPECT_EQ(Post("/order/complete", {{"order_id", order_id}})["code"], 1122);

  json certs = Get("/cert/list?page=1&pagesize=10");
  // Only one certificate exists, so the failing order stored none.
  ASSERT_EQ(certs["data"]["certs"].size(), 1u) << certs.dump();
  EXPECT_EQ(certs["data"]["certs"][0]["id"], cert_id);

  // The stored certificate and intermediate verify against pebble's root.
  const std::string leaf = Hex("SELECT hex(public_key) FROM certs WHERE id = " + std::to_string(cert_id));
  // The newest ca_certs row is the intermediate stored with this order; hex() turns the blobs into
  // text that the Sql helper returns.
  const std::string inter = Hex("SELECT hex(public_key) FROM ca_certs ORDER BY id DESC LIMIT 1");
  ASSERT_FALSE(leaf.empty());
  ASSERT_FALSE(inter.empty());
  ht::WriteFile(pki_.File("leaf.hex"), leaf);
  ht::WriteFile(pki_.File("inter.hex"), inter);
  const std::string dir = ShellQuote(pki_.path());
  int status = -1;
  // Python turns each hex dump into DER, then openssl converts both to PEM for the verify step.
  ht::Run("cd " + dir + " && python3 -c 'import sys,binascii\nfor n in (\"leaf\",\"inter\"): "
          "open(n+\".der\",\"wb\").write(binascii.unhexlify(open(n+\".hex\").read().strip()))' && "
          "openssl x509 -inform der -in leaf.der -out leaf.pem && openssl x509 -inform der -in inter.der -out inter.pem",
          &status);
  ASSERT_EQ(status, 0);
  // The root is fetched from this pebble run's management port over TLS, trusting only the test
  // CA.
  std::string root_script =
      "import ssl,urllib.request,sys\n"
      "ctx = ssl.create_default_context(cafile=sys.argv[1])\n"
      "sys.stdout.write(urllib.request.urlopen(sys.argv[2], context=ctx).read().decode())\n";
  std::string root = ht::Run("python3 -c " + ShellQuote(root_script) + " " + ShellQuote(pki_.File("ca.pem")) +
                                 " https://127.0.0.1:" + std::to_string(mgmt_port_) + "/roots/0",
                             &status);
  ASSERT_EQ(status, 0);
  ht::WriteFile(pki_.File("root.pem"), root);
  std::string verdict =
      ht::Run("cd " + dir + " && openssl verify -CAfile root.pem -untrusted inter.pem leaf.pem 2>&1", &status);
  EXPECT_EQ(status, 0) << verdict;
}

// The built-in version 2 configuration orders from the directory of the
// setting: pebble here.
TEST_F(OrderRoutesTest, BuiltInConfigurationOrdersFromTheDirectorySetting) {
  json list = Get("/acme/list");
  ASSERT_EQ(list["data"].size(), 2u) << list.dump();
  // The version 1 built-in comes first and uses its directory setting; the version 2 built-in
  // comes second and uses pebble.
  EXPECT_EQ(list["data"][0]["dir_url"], extra_env_["TL_ACME_V1_DIRECTORY"]);
  EXPECT_EQ(list["data"][1]["dir_url"], PebbleDir());
  // Created when the keystore was: stored by the database, to the second.
  for (const json& row : Sql("SELECT create_at FROM acme_configs")) {
    // 19 characters fits "YYYY-MM-DD HH:MM:SS" with no fractional part; the API values must have
    // no '.' either.
    EXPECT_EQ(row[0].get<std::string>().size(), 19u) << row.dump();
  }
  for (const json& cfg : list["data"]) {
    EXPECT_EQ(cfg["create_at"].get<std::string>().find('.'), std::string::npos) << cfg.dump();
  }

  // Product 2 is the version 2 built-in, the second row listed above.
  json sub = Post("/order/submit",
                  {{"domains", "builtin.example.com"}, {"productid", "2"}, {"authmethod", "dns"}, {"keytype", "ecc"}});
  ASSERT_EQ(sub["code"], 0) << sub.dump() << ht::ReadFile(pki_.File("pebble.log"));
  // The account opened for the built-in is recorded under its own info value, apart from any added
  // configuration.
  EXPECT_EQ(Sql("SELECT count(*) FROM accounts WHERE info = 'acmev2:letsencrypt02'")[0][0], 1);
  // The stored order state holds pebble's URLs.
  json order = Sql("SELECT order_info FROM orders");
  ASSERT_EQ(order.size(), 1u);
  // Any pebble URL in the stored order state shows the order went to the directory setting.
  EXPECT_NE(order[0][0].get<std::string>().find("https://127.0.0.1:" + std::to_string(acme_port_) + "/"),
            std::string::npos)
      << order.dump();
}

TEST_F(OrderRoutesTest, ConfigurationsAndTrashReachTheirCodes) {
  json list = Get("/acme/list");
  ASSERT_EQ(list["data"].size(), 2u) << list.dump();
  EXPECT_EQ(list["data"][0]["name"], "Let's Encrypt多域名（3个月）");
  // Configuration names follow the language: Chinese before the switch, English after.
  ASSERT_EQ(PostJSON("/language", R"({"language":"en"})")["code"], 201);
  list = Get("/acme/list");
  EXPECT_EQ(list["data"][0]["name"], "Let's Encrypt Muti Domain（3 Month）");
  EXPECT_EQ(list["data"][1]["name"], "Let's Encrypt Wildcard（3 Month）");

  const int64_t id = AddPebble();
  // A "*" anywhere but in a leading "*." label fails the name check before
  // anything is stored or sent.
  for (const char* names : {"x.*.example.com", "a*.example.com", "ok.example.com,x.*.example.com"}) {
    EXPECT_EQ(Post("/order/submit", {{"domains", names}, {"productid", std::to_string(id)}, {"authmethod", "dns"},
                                     {"keytype", "ecc"}})["code"],
              1114)
        << names;
  }
  // None of the four tables gains a row from the refused submissions.
  for (const char* table : {"keys", "csrs", "orders", "accounts"}) {
    EXPECT_EQ(Sql(std::string("SELECT count(*) FROM ") + table)[0][0], 0) << table;
  }
  // A validation method with members left out reads them as empty.
  json partial = {{"version", "v2"}, {"name", "partial"}, {"provider", "p"}, {"dir_url", PebbleDir()},
                  {"authz", json::array({{{"name", "DNS"}, {"type", "dns-01"}}})}};
  EXPECT_EQ(PostJSON("/acme/add", partial.dump())["code"], 200);
  list = Get("/acme/list");
  ASSERT_EQ(list["code"], 0) << list.dump();
  // Two built-ins, pebble and partial: the fourth is the one just added.
  ASSERT_EQ(list["data"].size(), 4u) << list.dump();
  EXPECT_EQ(list["data"][3]["authz"].dump(), R"([{"name":"DNS","type":"dns-01","prefix":""}])");
  EXPECT_EQ(Delete("/acme/delete?id=" + list["data"][3]["id"].dump())["code"], 202);

  // An existing id with full fields answers 201; id 0 answers 1000.
  json upd = PostJSON("/acme/update", json({{"id", id}, {"version", "v2"}, {"name", "renamed"}, {"provider", "pebble"},
                                            {"dir_url", "https://127.0.0.1:1/dir"}, {"authz", json::array()},
                                            {"default", true}}).dump());
  EXPECT_EQ(upd["code"], 201) << upd.dump();
  EXPECT_EQ(PostJSON("/acme/update", R"({"id":0})")["code"], 1000);
  json bad = PostJSON("/acme/update", R"({"id":"x"})");
  EXPECT_EQ(bad["code"], 1000);
  // A string id is refused both by code 1000 and by HTTP 400.
  EXPECT_EQ(bad["http"], 400);
  // Deleting built-in 2 answers 1, a non-numeric id 1111, and a negative id 202.
  EXPECT_EQ(Delete("/acme/delete?id=2")["code"], 1);
  EXPECT_EQ(Delete("/acme/delete?id=x")["code"], 1111);
  EXPECT_EQ(Delete("/acme/delete?id=-5")["code"], 202);
  EXPECT_EQ(Delete("/acme/delete?id=" + std::to_string(id))["code"], 202);

  // Submission checks, in order.
  EXPECT_EQ(Post("/order/submit", {{"domains", "a.example.com,,b.example.com"}, {"productid", "2"}})["code"], 1114);
  EXPECT_EQ(Post("/order/submit", {{"domains", "a.example.com"}, {"productid", "x"}})["code"], 1119);
  EXPECT_EQ(Post("/order/submit", {{"domains", "a.example.com"}, {"productid", "77"}})["code"], 1);
  EXPECT_EQ(Post("/order/submit", {{"domains", "a.example.com"}, {"productid", "2"}, {"authmethod", "http"}})["code"],
            1121);
  EXPECT_EQ(Post("/order/submit",
                 {{"domains", "a.example.com"}, {"productid", "2"}, {"authmethod", "dns"}, {"keytype", "Ecc"}})["code"],
            1116);

  // An order of the maker's service through status, lists and the trash.
  json saved = PostJSON("/order/save", R"({"order_id":"M-1","domains":"a.example.com,b.example.com","order_status":2})");
  ASSERT_EQ(saved["code"], 0) << saved.dump();
  const std::string oid = std::to_string(saved["data"]["id"].get<int64_t>());
  // A string status is refused with HTTP 400.
  EXPECT_EQ(PostJSON("/order/save", R"({"order_status":"x"})")["http"], 400);
  EXPECT_EQ(Post("/order/status", {{"status", "abc"}, {"order_id", "M-1"}})["code"], 1000);
  EXPECT_EQ(Post("/order/status", {{"status", "5"}, {"order_id", ""}})["code"], 1000);
  EXPECT_EQ(Post("/order/status", {{"status", "5"}, {"order_id", "M-1"}})["code"], 201);
  // A saved order carries no authorizations, so the detail shows null.
  EXPECT_EQ(Get("/order/detail?id=" + oid)["data"]["auth_infos"], nullptr);
  // A body without a PEM header answers 1118, a header that does not parse answers 1, and an empty
  // order id answers 1000.
  EXPECT_EQ(Post("/order/cert", {{"order_id", "M-1"}, {"cert", "MIIB"}})["code"], 1118);
  EXPECT_EQ(Post("/order/cert", {{"order_id", "M-1"}, {"cert", "-----BEGIN"}})["code"], 1);
  EXPECT_EQ(Post("/order/cert", {{"order_id", ""}, {"cert", "-----BEGIN"}})["code"], 1000);
  // Id 0 is refused with 1111, while deleting the saved order moves it to the trash, which then
  // counts one.
  EXPECT_EQ(Delete("/order/delete?id=0")["code"], 1111);
  EXPECT_EQ(Delete("/order/delete?id=" + oid)["code"], 202);
  EXPECT_EQ(Get("/trash/order/list?page=1&pagesize=10")["data"]["count"], 1);
  // put_back refuses id 0 with 1110 and answers 203 for the saved order, which the order list then
  // counts again; page 0 is refused with 1110.
  EXPECT_EQ(Get("/trash/order/put_back?id=0")["code"], 1110);
  EXPECT_EQ(Get("/trash/order/put_back?id=" + oid)["code"], 203);
  EXPECT_EQ(Get("/order/list?page=1&pagesize=10")["data"]["count"], 1);
  EXPECT_EQ(Get("/order/list?page=0&pagesize=10")["code"], 1110);
  // On trash deletion, -3 answers 1 and 0 answers 1111; deleting the saved order's id answers 202,
  // and so does emptying the trash.
  EXPECT_EQ(Delete("/trash/order/delete?id=-3")["code"], 1);
  EXPECT_EQ(Delete("/trash/order/delete?id=0")["code"], 1111);
  EXPECT_EQ(Delete("/trash/order/delete?id=" + oid)["code"], 202);
  EXPECT_EQ(Delete("/trash/order/empty")["code"], 202);
}

}  // namespace
}  // namespace tltest
