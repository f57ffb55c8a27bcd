// The installer archive route and the install agent server of the running
// server. The server runs in a private network namespace that the test
// process enters first (helper/netns_test_util.h): its LAN address is
// 10.200.0.2, which the agent server listens on and the test reaches with
// curl from inside. The archive is read with zipinfo and unzip, the
// agent's PKCS#12 with the openssl command.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "pkg/helper/netns_test_util.h"
#include "pkg/helper/test_util.h"
#include "tests/server_harness.h"

namespace {

using json = nlohmann::ordered_json;
using namespace tltest;
using helper::testing::Curl;
using helper::testing::kTestLanIP;
using helper::testing::PortHolder;
using helper::testing::RunCommand;

// The passphrase given to openssl to open the PKCS#12 the agent returns; the redeem test also
// checks that a wrong passphrase fails to open it.
constexpr char kPFXPassword[] = "qopzvantemkrub7sacowyl";  // the TL_COMMON_PFX_KEY default

// Runs each test from inside its temporary folder, with a res directory holding the program files
// the archive is built from, and only then hands over to ApiTest::SetUp.
class InstallRoutesTest : public ApiTest {
 protected:
  static void SetUpTestSuite() {
    // A static local runs EnterTestNetwork once per process, even if several suites call this; the
    // assertion requires it to report no error.
    static const std::string error = helper::testing::EnterTestNetwork();
    ASSERT_EQ(error, "");
  }

  void SetUp() override {
    // The server writes installer.zip into its working directory: the
    // test's folder.
    old_cwd_ = std::filesystem::current_path();
    // The directory changes and the res files are written before ApiTest::SetUp, so the program
    // files are in place before any install request arrives.
    std::filesystem::current_path(dir_.path());
    std::filesystem::create_directories(dir_.path() / "res");
    for (const auto& [name, data] : kPrograms) WriteFile("res/" + name, data);
    ApiTest::SetUp();
  }
  // Restores the old directory so that later tests do not resolve relative paths inside this
  // test's folder.
  void TearDown() override { std::filesystem::current_path(old_cwd_); }

  json Install(int64_t id, const std::string& ip = "0.0.0.0", const std::string& port = "443",
               const std::string& host = "IIS.Example.com") {
    return Post("/cert/install",
                {{"id", std::to_string(id)}, {"site_name", "Default Web Site"}, {"ip", ip}, {"port", port},
                 {"host_name", host}});
  }

  // Curl's output is the body, a space and the status, so the JSON is everything before the last
  // space. Parsing without exceptions turns a non-JSON body into a discarded value, so the checks
  // that follow fail instead of throwing.
  static json Redeem(const std::string& agent, const std::string& token, const std::string& id) {
    std::string out = Curl("--data-urlencode token=" + ShellQuote(token) + " --data-urlencode id=" + ShellQuote(id) +
                           " http://" + agent + "/api/v1/agent/cert/install");
    EXPECT_TRUE(out.ends_with(" 200")) << out;
    return json::parse(out.substr(0, out.rfind(' ')), nullptr, false);
  }
  // unzip -p prints the entry to stdout, and only that text is returned, so a missing entry shows
  // up as a content mismatch.
  std::string Unzip(const std::string& entry) {
    return RunCommand("unzip -p " + ShellQuote((dir_.path() / "installer.zip").string()) + " " + entry).out;
  }

  // The agent placeholder is built with length 23: 20 visible characters, then a NUL, 0x01 and
  // 0xff. This puts binary bytes through the archive round trip, not only text.
  const std::vector<std::pair<std::string, std::string>> kPrograms = {
      {"ostrilan.exe", std::string("MZ agent placeholder\0\x01\xff", 23)},
      {"brelvadex.exe", "MZ binding tool placeholder"},
      {"quintarel.dll", "MZ library placeholder"},
  };
  std::filesystem::path old_cwd_;
};

TEST_F(InstallRoutesTest, ArchiveCarriesALiveTokenThatTheAgentRedeems) {
  const int64_t id = CreateTestCert("iis.example.com");
  ASSERT_GT(id, 0);
  json r = Install(id);
  ASSERT_EQ(r["code"], 0) << r.dump();

  const auto archive = dir_.path() / "installer.zip";
  struct stat st {};
  ASSERT_EQ(::stat(archive.c_str(), &st), 0);
  // The archive carries a live token, so the test requires owner-only permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto names = RunCommand("zipinfo -1 " + ShellQuote(archive.string()));
  EXPECT_EQ(names.status, 0);
  // zipinfo -1 lists the names in stored order, so this also pins the order of the entries.
  EXPECT_EQ(names.out, "install.bat\nostrilan.exe\nreadme.txt\nbrelvadex.exe\nquintarel.dll\n");
  EXPECT_EQ(Unzip("readme.txt"), "请双击运行install.bat");
  for (const auto& [name, data] : kPrograms) EXPECT_EQ(Unzip(name), data) << name;

  const std::string bat = Unzip("install.bat");
  std::smatch m;
  const std::string agent = std::string(kTestLanIP) + ":55321";
  // The dots in the agent address are escaped so they match literally. The captured token is 36
  // hex-or-dash characters, and the id after it must be the certificate just installed.
  ASSERT_TRUE(std::regex_search(bat, m,
                                std::regex("\r\n\r\nostrilan\\.exe -server=" + std::regex_replace(agent, std::regex("\\."), "\\.") +
                                           " -token=([0-9a-f-]{36}) -id=" + std::to_string(id) + "\r\n\r\n")))
      << bat;
  const std::string token = m[1];
  EXPECT_TRUE(bat.starts_with("@echo off\r\nchcp 65001\r\n\r\nostrilan.exe")) << bat;
  EXPECT_TRUE(bat.ends_with(")\r\npause\r\nexit")) << bat;
  json row = Sql("SELECT cert_id, ip_addr, port, host_name, site_name FROM token_certs WHERE token = '" + token + "'");
  EXPECT_EQ(row.dump(), json::array({json::array({id, "*", "443", "IIS.Example.com", "Default Web Site"})}).dump());

  // The agent's side: health, then the certificate with its key.
  EXPECT_EQ(Curl("http://" + agent + "/api/v1/agent/health"), "\"ok\" 200");
  // This first successful redeem is what makes access_count 1 in the check below.
  json got = Redeem(agent, token, std::to_string(id));
  ASSERT_EQ(got["code"], 0) << got.dump();
  std::string keys;
  for (auto& [k, v] : got["data"].items()) keys += k + ",";
  // ordered_json keeps the server's key order, so joining the keys checks both which keys are
  // present and their order.
  EXPECT_EQ(keys, "cert_hash,site_name,ip_addr,port,host_name,cert_pfx,");
  EXPECT_EQ(got["data"]["ip_addr"], "*");
  EXPECT_EQ(got["data"]["host_name"], "IIS.Example.com");
  EXPECT_EQ(got["data"]["cert_hash"], Sql("SELECT hash FROM certs WHERE id = " + std::to_string(id))[0][0]);
  WriteFile("agent.b64", got["data"]["cert_pfx"].get<std::string>());
  const std::string p12 = (dir_.path() / "agent.p12").string();
  ASSERT_EQ(RunCommand("base64 -d " + ShellQuote((dir_.path() / "agent.b64").string()) + " > " + p12).status, 0);
  const std::string open = "openssl pkcs12 -legacy -in " + p12 + " -passin pass:" + kPFXPassword + " -nodes";
  auto certs = RunCommand(open + " -nokeys 2>&1");
  ASSERT_EQ(certs.status, 0) << certs.out;
  EXPECT_NE(certs.out.find("CN = iis.example.com"), std::string::npos) << certs.out;
  // find and rfind give the same position only when exactly one certificate block is present, so
  // no chain is bundled.
  EXPECT_EQ(certs.out.find("BEGIN CERTIFICATE"), certs.out.rfind("BEGIN CERTIFICATE")) << "the leaf only";
  auto cert_pub = RunCommand(open + " -nokeys 2>/dev/null | openssl x509 -pubkey -noout");
  auto key_pub = RunCommand(open + " -nocerts 2>/dev/null | openssl pkey -pubout");
  EXPECT_FALSE(cert_pub.out.empty());
  // Equal public keys, one from the certificate and one derived from the private key, show that
  // the two belong together.
  EXPECT_EQ(cert_pub.out, key_pub.out) << "the key is the certificate's";
  EXPECT_NE(RunCommand(open + " -passin pass:wrong >/dev/null 2>&1").status, 0);

  json access = Sql("SELECT access_count, access_info FROM token_certs WHERE token = '" + token + "'");
  EXPECT_EQ(access[0][0], 1);
  // access_info records the caller's address and port as the server saw them from inside the
  // namespace.
  EXPECT_TRUE(std::regex_match(access[0][1].get<std::string>(), std::regex("10\\.200\\.0\\.2:[0-9]+")))
      << access.dump();

  // While the certificate or its key is in the trash the token hands out
  // nothing (code 1); put back, it works again.
  const std::string key_id = std::to_string(Sql("SELECT key_id FROM certs WHERE id = " + std::to_string(id))[0][0].get<int64_t>());
  struct Trash {
    std::string to, back;
  } trashes[] = {
      {"/cert/delete?id=" + std::to_string(id), "/trash/cert/put_back?id=" + std::to_string(id)},
      {"/key/delete?key_id=" + key_id, "/trash/key/put_back?key_id=" + key_id},
  };
  // For the certificate and then its key, the loop trashes it (202), expects a refusal with code 1
  // and null data, puts it back (203), and expects the redeem to work again.
  for (const auto& t : trashes) {
    ASSERT_EQ(Delete(t.to)["code"], 202) << t.to;
    json refused = Redeem(agent, token, std::to_string(id));
    EXPECT_EQ(refused["code"], 1) << t.to;
    EXPECT_TRUE(refused["data"].is_null()) << refused.dump();
    ASSERT_EQ(Get(t.back)["code"], 203) << t.back;
    EXPECT_EQ(Redeem(agent, token, std::to_string(id))["code"], 0) << t.back;
  }

  // Refusals: another id, an unknown token, a form without id, an expired
  // token.
  EXPECT_EQ(Redeem(agent, token, std::to_string(id + 1))["code"], 1155);
  EXPECT_EQ(Redeem(agent, "00000000-0000-4000-8000-000000000000", std::to_string(id))["code"], 1154);
  EXPECT_EQ(Redeem(agent, token, "x")["code"], 1111);
  // Moving expired_at into the past makes the same token answer 1154, the same code as an unknown
  // token.
  Sql("UPDATE token_certs SET expired_at = '2020-01-01 00:00:00+00:00' WHERE token = '" + token + "'");
  EXPECT_EQ(Redeem(agent, token, std::to_string(id))["code"], 1154);
  // Three matches the successful redeems: the first one, plus one after each of the two put-backs.
  // So none of the refusals are counted.
  EXPECT_EQ(Sql("SELECT access_count FROM token_certs WHERE token = '" + token + "'")[0][0], 3);
}

TEST_F(InstallRoutesTest, FormChecksMissingResourceAndBusyPort) {
  // Holding this port on the LAN address before any install forces the agent server onto 55322,
  // which is checked below.
  PortHolder busy(kTestLanIP, 55321);
  const int64_t id = CreateTestCert("form.example.com");
  ASSERT_GT(id, 0);
  struct Case {
    httplib::Params form;
    int code;
  } cases[] = {
      {{{"site_name", "s"}, {"ip", "1.2.3.4"}, {"port", "443"}, {"host_name", "h.example"}}, 1111},
      {{{"id", "-1"}, {"site_name", "s"}, {"ip", "1.2.3.4"}, {"port", "443"}, {"host_name", "h.example"}}, 1111},
      {{{"id", "x"}, {"site_name", "s"}, {"ip", "1.2.3.4"}, {"port", "443"}, {"host_name", "h.example"}}, 1111},
      {{{"id", "1"}, {"ip", "1.2.3.4"}, {"port", "443"}, {"host_name", "h.example"}}, 1001},
      {{{"id", "1"}, {"site_name", "s"}, {"ip", "1.2.3.4"}, {"port", "443"}, {"host_name", "xn--b.example"}}, 1130},
      {{{"id", "1"}, {"site_name", "s"}, {"ip", "1.2.3.4"}, {"port", "0"}, {"host_name", "h.example"}}, 1131},
      {{{"id", "1"}, {"site_name", "s"}, {"ip", "1.2.3.4"}, {"port", "65536"}, {"host_name", "h.example"}}, 1131},
      {{{"id", "1"}, {"site_name", "s"}, {"ip", "1.2.3"}, {"port", "443"}, {"host_name", "h.example"}}, 1132},
      {{{"id", "0"}, {"site_name", "s"}, {"ip", "1.2.3.4"}, {"port", "443"}, {"host_name", "h.example"}}, 1133},
      {{{"id", "9999"}, {"site_name", "s"}, {"ip", "1.2.3.4"}, {"port", "443"}, {"host_name", "h.example"}}, 1133},
  };
  // Missing, negative or non-numeric ids give 1111, a missing site_name 1001, a punycode host
  // 1130, ports 0 and 65536 1131, a three-part ip 1132, and ids that name no certificate 1133.
  for (const auto& c : cases) {
    json r = Post("/cert/install", c.form);
    EXPECT_EQ(r["code"], c.code) << r.dump();
  }
  // None of the refused forms may leave a token row behind.
  EXPECT_EQ(Sql("SELECT count(*) FROM token_certs")[0][0], 0);

  // Without the library the archive cannot be made; the token stays.
  std::filesystem::remove(dir_.path() / "res" / "quintarel.dll");
  // With the library missing the install answers 1136 and writes no archive, yet one token row
  // exists afterwards, so the token is stored before the archive is built.
  EXPECT_EQ(Install(id)["code"], 1136);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "installer.zip"));
  EXPECT_EQ(Sql("SELECT count(*) FROM token_certs")[0][0], 1);

  // Port 55321 is taken: the agent server listens on the next one.
  const std::string agent = std::string(kTestLanIP) + ":55322";
  EXPECT_EQ(Curl("http://" + agent + "/api/v1/agent/health"), "\"ok\" 200");
  // Putting the library back lets the same install succeed, and its batch file points the agent at
  // 55322.
  WriteFile("res/quintarel.dll", "MZ library placeholder");
  ASSERT_EQ(Install(id)["code"], 0);
  EXPECT_NE(Unzip("install.bat").find(" -server=" + agent + " -token="), std::string::npos);
}

}  // namespace
