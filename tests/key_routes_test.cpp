// The key and API-key routes of the running server, logged in as the
// desktop interface logs in. Every PEM text returned is read by the openssl
// command; the keystore file is read back with Python's sqlite3 module.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <sstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "pkg/helper/test_util.h"
#include "tests/server_harness.h"

namespace {

using json = nlohmann::ordered_json;
using namespace tltest;
using helper::testing::RunCommand;

// A catalogue text with its "{{.Name}}" placeholders filled.
std::string Filled(const std::string& id, const std::vector<std::pair<std::string, std::string>>& data) {
  std::string text = Catalogue("zh", id);
  for (const auto& [name, value] : data) {
    const std::string mark = "{{." + name + "}}";
    for (std::size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), value);
  }
  return text;
}

class KeyRoutesTest : public ApiTest {
 protected:
  // openssl with args reading input from a file; standard error joins the
  // output only when asked for.
  helper::testing::CommandResult Openssl(const std::string& args, const std::string& input, bool errors = true) {
    return RunCommand("openssl " + args + " -in " + ShellQuote(WriteFile("in.pem", input)) +
                      (errors ? " 2>&1" : " 2>/dev/null"));
  }

  // The DER of the public key of a private key text (password may be empty),
  // as openssl derives it.
  std::string PublicFromPrivate(const std::string& pem, const std::string& password) {
    auto r = Openssl("pkey -pubout -outform DER" + (password.empty() ? "" : " -passin " + ShellQuote("pass:" + password)), pem,
                     false);
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out;
  }
  // The DER SubjectPublicKeyInfo of a public-key text of our forms.
  std::string PublicDER(const std::string& pem) {
    if (pem.starts_with("-----BEGIN RSA PUBLIC KEY-----")) {
      auto r = Openssl("rsa -RSAPublicKey_in -pubout -outform DER", pem, false);
      EXPECT_EQ(r.status, 0) << r.out;
      return r.out;
    }
    // "EC PUBLIC KEY" holds a SubjectPublicKeyInfo under another label.
    std::string text = pem;
    for (std::string label : {"EC PUBLIC KEY"}) {
      for (std::size_t at; (at = text.find(label)) != std::string::npos;) text.replace(at, label.size(), "PUBLIC KEY");
    }
    auto r = Openssl("pkey -pubin -outform DER", text, false);
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out;
  }

  std::string LastLog() {
    json rows = Sql("SELECT info FROM logs ORDER BY id DESC LIMIT 1");
    return rows.empty() ? "" : rows[0][0].get<std::string>();
  }
  std::string Sha1(const std::string& text) {
    auto r = RunCommand("python3 -c 'import hashlib,sys; print(hashlib.sha1(open(sys.argv[1],\"rb\").read()).hexdigest().upper())' " +
                        ShellQuote(WriteFile("sha.txt", text)));
    return r.out.substr(0, r.out.find('\n'));
  }

};

TEST_F(KeyRoutesTest, CreateAnswersThreePEMsOpensslReadsAndStoresTheKey) {
  struct Case {
    std::string algorithm, strength, password;
    std::string kind, info, pkcs1_label, pub_label, openssl_text;
  };
  const std::vector<Case> cases = {
      {"", "", "", "tl_cert_private_key_rsa", "RSA:2048", "RSA PRIVATE KEY", "RSA PUBLIC KEY", "(2048 bit"},
      {"RSA", "1024", "", "tl_cert_private_key_rsa", "RSA:1024", "RSA PRIVATE KEY", "RSA PUBLIC KEY", "(1024 bit"},
      {"RSA", "2048", "pw-2048", "tl_cert_private_key_rsa", "RSA:2048", "RSA PRIVATE KEY", "RSA PUBLIC KEY", "(2048 bit"},
      {"RSA", "3072", "", "tl_cert_private_key_rsa", "RSA:3072", "RSA PRIVATE KEY", "RSA PUBLIC KEY", "(3072 bit"},
      {"RSA", "4096", "pw4096", "tl_cert_private_key_rsa", "RSA:4096", "RSA PRIVATE KEY", "RSA PUBLIC KEY", "(4096 bit"},
      {"RSA", "8192", "", "tl_cert_private_key_rsa", "RSA:8192", "RSA PRIVATE KEY", "RSA PUBLIC KEY", "(8192 bit"},
      {"ECDSA", "224", "", "tl_cert_private_key_ecc", "ECDSA:224", "EC PRIVATE KEY", "EC PUBLIC KEY", "P-224"},
      {"ECDSA", "256", "p&ss w=rd", "tl_cert_private_key_ecc", "ECDSA:256", "EC PRIVATE KEY", "EC PUBLIC KEY", "P-256"},
      {"ECC", "384", "", "tl_cert_private_key_ecc", "ECDSA:384", "EC PRIVATE KEY", "EC PUBLIC KEY", "P-384"},
      {"ECDSA", "521", "pw521", "tl_cert_private_key_ecc", "ECDSA:521", "EC PRIVATE KEY", "EC PUBLIC KEY", "P-521"},
      {"SM2", "", "", "tl_cert_private_key_sm2", "SM2:256", "PRIVATE KEY", "PUBLIC KEY", "SM2"},
      {"SM2", "1", "sm2-pass", "tl_cert_private_key_sm2", "SM2:256", "ENCRYPTED PRIVATE KEY", "PUBLIC KEY", "SM2"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info + " " + c.password);
    const std::string tags = "tag " + std::to_string(++n) + " <&>";
    json r = Post("/key/create", {{"key_algorithm", c.algorithm}, {"key_strength", c.strength},
                                  {"key_password", c.password}, {"tags", tags}});
    ASSERT_EQ(r["code"], 0) << r.dump();
    EXPECT_EQ(r["error"], "");
    std::vector<std::string> keys;
    for (auto& [k, v] : r["data"].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"pkcs1_key_pem", "pkcs8_key_pem", "pub_key_pem"}));
    const std::string pkcs1 = r["data"]["pkcs1_key_pem"], pkcs8 = r["data"]["pkcs8_key_pem"], pub = r["data"]["pub_key_pem"];

    EXPECT_TRUE(pkcs1.starts_with("-----BEGIN " + c.pkcs1_label + "-----\n")) << pkcs1.substr(0, 40);
    EXPECT_TRUE(pub.starts_with("-----BEGIN " + c.pub_label + "-----\n")) << pub.substr(0, 40);
    const bool sm2 = c.kind == "tl_cert_private_key_sm2";
    if (c.password.empty()) {
      EXPECT_TRUE(pkcs8.starts_with("-----BEGIN PRIVATE KEY-----\n"));
      EXPECT_EQ(pkcs1.find("ENCRYPTED"), std::string::npos);
    } else if (sm2) {
      EXPECT_TRUE(pkcs8.starts_with("-----BEGIN ENCRYPTED PRIVATE KEY-----\n"));
    } else {
      EXPECT_NE(pkcs1.find("Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-256-CBC,"), std::string::npos);
      EXPECT_NE(pkcs8.find("DEK-Info: AES-256-CBC,"), std::string::npos);
    }
    const std::string passin = c.password.empty() ? "" : " -passin " + ShellQuote("pass:" + c.password);
    for (const std::string* text : {&pkcs1, &pkcs8}) {
      auto read = Openssl("pkey -noout -text" + passin, *text);
      EXPECT_EQ(read.status, 0) << read.out;
      EXPECT_NE(read.out.find(c.openssl_text), std::string::npos) << read.out.substr(0, 200);
      if (!c.password.empty()) {
        EXPECT_NE(Openssl("pkey -noout -passin pass:wrong", *text).status, 0);
      }
    }
    const std::string spki = PublicFromPrivate(pkcs1, c.password);
    EXPECT_FALSE(spki.empty());
    EXPECT_EQ(PublicFromPrivate(pkcs8, c.password), spki);
    EXPECT_EQ(PublicDER(pub), spki);

    // The stored row: its kind, info, tags and fingerprint, the key
    // encrypted under the master key.
    json rows = Sql("SELECT id, ext_type, ext_info, info, key_type, tags, key_hash, status, private_key, salt "
                    "FROM keys ORDER BY id DESC LIMIT 1");
    ASSERT_EQ(rows.size(), 1u);
    const json& row = rows[0];
    EXPECT_EQ(row[1], c.kind);
    EXPECT_EQ(row[2], c.info);
    EXPECT_EQ(row[3], c.info);
    EXPECT_EQ(row[4], "tl_cert_private_key");
    EXPECT_EQ(row[5], tags);
    EXPECT_EQ(row[7], 1);
    EXPECT_EQ(row[9], "");
    const std::string stored = row[8];
    EXPECT_TRUE(stored.find(sm2 ? "ENCRYPTED PRIVATE KEY" : "DEK-Info: AES-256-CBC,") != std::string::npos);
    // The stored key's unencrypted PEM is its fingerprint; it is the key
    // just answered.
    json pems = Get("/key/pem?key_id=" + std::to_string(row[0].get<int64_t>()));
    ASSERT_EQ(pems["code"], 0);
    EXPECT_EQ(Sha1(pems["data"]["priv_key_pem"]), row[6]);
    if (c.password.empty()) {
      EXPECT_EQ(pems["data"]["priv_key_pem"], pkcs1);
    }
    EXPECT_EQ(PublicFromPrivate(pems["data"]["priv_key_pem"], ""), spki);
    EXPECT_EQ(LastLog(), Filled("保存来自创建私钥私钥({{.KeyExtInfo}})", {{"KeyExtInfo", c.info}}));
  }
}

TEST_F(KeyRoutesTest, CreateRefusesNamesAndStrengthsOutsideTheTables) {
  struct Case {
    std::string algorithm, strength;
    int code;
  };
  for (const Case& c : std::vector<Case>{{"ecdsa", "256", 1116},
                                         {"Ed25519", "", 1116},
                                         {"RSA", "2k", 1117},
                                         {"RSA", " 2048", 1117},
                                         {"RSA", "1000", 1194},
                                         {"RSA", "4294969344", 1194},
                                         {"ECDSA", "", 1194},
                                         {"DSA", "", 1194},
                                         {"ML-DSA", "65", 1194}}) {
    json r = Post("/key/create", {{"key_algorithm", c.algorithm}, {"key_strength", c.strength}});
    EXPECT_EQ(r["code"], c.code) << c.algorithm << " " << c.strength;
    EXPECT_EQ(r["data"], nullptr);
    EXPECT_EQ(r["error"], Catalogue("zh", std::to_string(c.code)));
  }
  EXPECT_EQ(Sql("SELECT count(*) FROM keys")[0][0], 0);
}

TEST_F(KeyRoutesTest, ListDetailPEMTagAndTrash) {
  json created = Post("/key/create", {{"key_algorithm", "RSA"}, {"key_strength", "2048"}, {"tags", "web"}});
  ASSERT_EQ(created["code"], 0);
  const std::string pkcs1 = created["data"]["pkcs1_key_pem"];
  ASSERT_EQ(Post("/key/create", {{"key_algorithm", "ECDSA"}, {"key_strength", "256"}})["code"], 0);
  const int64_t id = Sql("SELECT id FROM keys WHERE ext_type = 'tl_cert_private_key_rsa'")[0][0];

  json list = Get("/key/list?page=1&pagesize=10&key_type=RSA");
  ASSERT_EQ(list["code"], 0);
  EXPECT_EQ(list["data"]["count"], 1);
  const json& item = list["data"]["keys"][0];
  std::vector<std::string> keys;
  for (auto& [k, v] : item.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "tags", "key_hash", "create_at", "pin", "strength", "platform",
                                            "platform_key"}));
  EXPECT_EQ(item["id"], id);
  EXPECT_EQ(item["tags"], "web");
  EXPECT_EQ(item["key_hash"], Sha1(pkcs1));
  EXPECT_EQ(item["strength"], "2048");
  EXPECT_EQ(item["pin"], "");

  struct Param {
    std::string path;
    int code;
  };
  for (const Param& p : std::vector<Param>{{"/key/list?page=1&pagesize=10", 1183},
                                           {"/key/list?page=1&pagesize=10&key_type=rsa", 1183},
                                           {"/key/list?page=0&pagesize=10&key_type=RSA", 1110},
                                           {"/key/list?page=1&key_type=RSA", 1110},
                                           {"/key/detail", 1000},
                                           {"/key/detail?key_id=0", 1000},
                                           {"/key/detail?key_id=x", 1000},
                                           {"/key/detail?key_id=999", 1186},
                                           {"/key/pem?key_id=x", 1000},
                                           {"/key/pem?key_id=999", 1195},
                                           {"/trash/key/list?page=1&pagesize=-1", 1110},
                                           {"/trash/key/put_back?key_id=0", 1111},
                                           {"/trash/key/put_back?key_id=999", 1}}) {
    EXPECT_EQ(Get(p.path)["code"], p.code) << p.path;
  }
  for (const Param& p : std::vector<Param>{{"/key/delete?key_id=0", 1111},
                                           {"/key/delete?key_id=abc", 1111},
                                           {"/key/delete?key_id=999", 1},
                                           {"/trash/key/delete?key_id=", 1111}}) {
    EXPECT_EQ(Delete(p.path)["code"], p.code) << p.path;
  }

  // Detail: labelled fields, the pin as openssl computes it.
  json detail = Get("/key/detail?key_id=" + std::to_string(id));
  ASSERT_EQ(detail["code"], 0) << detail.dump();
  std::vector<std::string> fields;
  for (const json& f : detail["data"]) fields.push_back(f["key"]);
  EXPECT_EQ(fields, (std::vector<std::string>{"key_hash", "strength", "tags", "pin", "access_at", "create_at"}));
  EXPECT_EQ(detail["data"][1]["value"], "2048 bits");
  EXPECT_EQ(detail["data"][1]["label"], "秘钥强度");
  auto pin = RunCommand("openssl pkey -pubout -outform DER -in " + ShellQuote(WriteFile("k.pem", pkcs1)) +
                        " | openssl dgst -sha256 -binary | openssl base64 -A");
  EXPECT_EQ(detail["data"][3]["value"], pin.out);

  // PEM texts: key 0 is no key.
  json zero = Get("/key/pem?key_id=0");
  EXPECT_EQ(zero["code"], 0);
  EXPECT_EQ(zero["data"].dump(), R"({"pkcs8_key_pem":"","pub_key_pem":""})");
  json pems = Get("/key/pem?key_id=" + std::to_string(id));
  ASSERT_EQ(pems["code"], 0);
  EXPECT_EQ(pems["data"]["priv_key_pem"], pkcs1);
  EXPECT_EQ(pems["data"]["pkcs8_key_pem"], created["data"]["pkcs8_key_pem"]);
  EXPECT_EQ(pems["data"]["pub_key_pem"], created["data"]["pub_key_pem"]);

  // Tags.
  for (const Param& p : std::vector<Param>{{"0", 1111}, {"-1", 1111}, {"", 1111}, {"x", 1111}}) {
    EXPECT_EQ(Post("/key/tag", {{"id", p.path}, {"tags", "t"}})["code"], p.code) << p.path;
  }
  json tagged = Post("/key/tag", {{"id", std::to_string(id)}, {"tags", "新标签"}});
  EXPECT_EQ(tagged["code"], 201);
  EXPECT_EQ(tagged["data"], Catalogue("zh", "201"));
  EXPECT_EQ(Sql("SELECT tags FROM keys WHERE id = " + std::to_string(id))[0][0], "新标签");

  // Trash: out of the list, into the trash list, back, then deleted.
  json moved = Delete("/key/delete?key_id=" + std::to_string(id));
  EXPECT_EQ(moved["code"], 202);
  EXPECT_EQ(moved["data"], Catalogue("zh", "202"));
  EXPECT_EQ(LastLog(), Filled("({{.CommonName}})私钥移入回收站", {{"CommonName", "新标签"}}));
  EXPECT_EQ(Get("/key/list?page=1&pagesize=10&key_type=RSA")["data"]["count"], 0);
  json trash = Get("/trash/key/list?page=1&pagesize=10");
  ASSERT_EQ(trash["code"], 0);
  EXPECT_EQ(trash["data"]["count"], 1);
  EXPECT_EQ(trash["data"]["keys"][0]["id"], id);
  json back = Get("/trash/key/put_back?key_id=" + std::to_string(id));
  EXPECT_EQ(back["code"], 203);
  EXPECT_EQ(back["data"], Catalogue("zh", "203"));
  EXPECT_EQ(Get("/key/list?page=1&pagesize=10&key_type=RSA")["data"]["count"], 1);

  EXPECT_EQ(Delete("/key/delete?key_id=" + std::to_string(id))["code"], 202);
  EXPECT_EQ(Delete("/trash/key/delete?key_id=" + std::to_string(id))["code"], 202);
  EXPECT_EQ(LastLog(), Filled("({{.CommonName}})私钥从回收站删除", {{"CommonName", "新标签"}}));
  EXPECT_EQ(Sql("SELECT count(*) FROM keys WHERE id = " + std::to_string(id))[0][0], 0);

  const int64_t ecc = Sql("SELECT id FROM keys WHERE ext_type = 'tl_cert_private_key_ecc'")[0][0];
  EXPECT_EQ(Delete("/key/delete?key_id=" + std::to_string(ecc))["code"], 202);
  EXPECT_EQ(Delete("/trash/key/empty")["code"], 202);
  EXPECT_EQ(LastLog(), Catalogue("zh", "清空密钥回收站"));
  EXPECT_EQ(Sql("SELECT count(*) FROM keys")[0][0], 0);
}

TEST_F(KeyRoutesTest, APIKeyTemplatesAndAddingEveryPlatform) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> platforms = {
      {"aliyun", {"AccessKeyId", "AccessKeySecret"}}, {"qcloud", {"SecretId", "SecretKey"}},
      {"huaweicloud", {"AccessKeyId", "SecretAccessKey"}}, {"dnscom", {"APIKey", "APISecret"}},
      {"dnspod", {"ID", "Token"}}, {"cloudflare", {"LoginEmail", "GlobalAPIKey"}}, {"godaddy", {"Key", "Secret"}},
  };
  json temp = Get("/key/add_api_key/temp");
  ASSERT_EQ(temp["code"], 0);
  ASSERT_EQ(temp["data"]["Platform"].size(), platforms.size());
  EXPECT_EQ(temp["data"]["Platform"][0].dump(),
            R"({"key":"aliyun","label":"阿里云","value":null,"sensitive":false,"necessary":true})");
  for (std::size_t i = 0; i < platforms.size(); ++i) {
    const auto& [id, names] = platforms[i];
    EXPECT_EQ(temp["data"]["Platform"][i]["key"], id);
    const json& list = temp["data"]["Fileds"][id];
    ASSERT_EQ(list.size(), names.size() + 1) << id;
    for (std::size_t k = 0; k < names.size(); ++k) {
      EXPECT_EQ(list[k].dump(), R"({"key":")" + names[k] + R"(","label":")" + names[k] +
                                    R"(","value":null,"sensitive":false,"necessary":true})");
    }
    EXPECT_EQ(list.back().dump(), R"({"key":"tags","label":"","value":"标签","sensitive":false,"necessary":false})");
  }

  // Every platform: stored once, sealed, found again by its JSON.
  int n = 0;
  for (const auto& [id, names] : platforms) {
    SCOPED_TRACE(id);
    httplib::Params form = {{"platform", id}, {"tags", "t" + id}, {"ignored", "x"}};
    json expected_map = json::object();
    for (const std::string& name : names) {
      ++n;
      std::string value = name + "-" + std::to_string(n) + (n == 1 ? "<&>" : "");
      form.emplace(name, value);
      expected_map[name] = value;
    }
    json added = Post("/key/add_api_key", form);
    ASSERT_EQ(added["code"], 0) << added.dump();
    EXPECT_EQ(added["data"], Catalogue("zh", "添加成功"));
    EXPECT_EQ(LastLog(), Filled("添加APIKey{{.PlatForm}}({{.Tag}})", {{"PlatForm", id}, {"Tag", "t" + id}}));
    json row = Sql("SELECT id, ext_type, ext_info, key_hash, length(salt), tags FROM keys ORDER BY id DESC LIMIT 1")[0];
    EXPECT_EQ(row[1], "tl_api_key");
    EXPECT_EQ(row[2], "APIKey:" + id);
    EXPECT_EQ(row[4], 12);
    // The fingerprint is the SHA-1 of the JSON as Go writes it: sorted keys,
    // no blanks, <, > and & escaped.
    std::string go_json = nlohmann::json(expected_map).dump();
    for (auto [from, to] : std::vector<std::pair<std::string, std::string>>{{"<", "\\u003c"}, {">", "\\u003e"}, {"&", "\\u0026"}}) {
      for (std::size_t at; (at = go_json.find(from)) != std::string::npos;) go_json.replace(at, from.size(), to);
    }
    EXPECT_EQ(row[3], Sha1(go_json));

    json detail = Get("/key/detail?key_id=" + std::to_string(row[0].get<int64_t>()));
    ASSERT_EQ(detail["code"], 0);
    std::vector<std::string> keys;
    for (const json& f : detail["data"]) keys.push_back(f["key"]);
    std::vector<std::string> want = {"platform", "tags", "key_hash"};
    // Credential fields in the order the detail lists every credential field.
    for (const char* name : {"AccessKeyId", "SecretId", "SecretKey", "AccessKeySecret", "SecretAccessKey", "APIKey",
                             "APISecret", "ID", "Token", "LoginEmail", "GlobalAPIKey", "Key", "Secret"}) {
      if (expected_map.contains(name)) want.push_back(name);
    }
    want.push_back("access_at");
    want.push_back("create_at");
    EXPECT_EQ(keys, want);
    for (const json& f : detail["data"]) {
      if (expected_map.contains(f["key"])) {
        EXPECT_EQ(f["value"], expected_map[f["key"].get<std::string>()]);
        EXPECT_TRUE(f["sensitive"].get<bool>());
      }
    }
  }
  json list = Get("/key/list?page=1&pagesize=10&key_type=API_KEY");
  ASSERT_EQ(list["code"], 0);
  EXPECT_EQ(list["data"]["count"], 7);
  // Newest first; keys made within one second share their create_at, so
  // the row is found by its platform rather than by its place.
  json aliyun;
  for (const json& k : list["data"]["keys"]) {
    if (k["platform_key"] == "aliyun") aliyun = k;
  }
  ASSERT_TRUE(aliyun.is_object()) << list.dump();
  EXPECT_EQ(aliyun["platform"], "阿里云");

  // The same values again, under another tag: no new row.
  json dup = Post("/key/add_api_key", {{"platform", "aliyun"}, {"tags", "again"},
                                       {"AccessKeyId", "AccessKeyId-1<&>"}, {"AccessKeySecret", "AccessKeySecret-2"}});
  EXPECT_EQ(dup["code"], 0);
  EXPECT_EQ(dup["data"], "API" + Catalogue("zh", "Key已存在"));
  EXPECT_EQ(LastLog(), Filled("更新APIKey{{.PlatForm}}({{.Tag}})", {{"PlatForm", "aliyun"}, {"Tag", "again"}}));
  EXPECT_EQ(Sql("SELECT count(*) FROM keys")[0][0], 7);
  const int64_t first = Sql("SELECT id FROM keys WHERE ext_info = 'APIKey:aliyun'")[0][0];
  EXPECT_EQ(Sql("SELECT tags FROM keys WHERE id = " + std::to_string(first))[0][0], "again");
  ASSERT_EQ(Delete("/key/delete?key_id=" + std::to_string(first))["code"], 202);
  json restored = Post("/key/add_api_key", {{"platform", "aliyun"}, {"tags", "again"}, {"AccessKeyId", "AccessKeyId-1<&>"},
                                            {"AccessKeySecret", "AccessKeySecret-2"}});
  EXPECT_EQ(restored["data"], "API" + Catalogue("zh", "Key已在回收站中, 已找回"));
  EXPECT_EQ(Sql("SELECT status FROM keys WHERE id = " + std::to_string(first))[0][0], 1);

  struct Bad {
    httplib::Params form;
    int code;
  };
  for (const Bad& b : std::vector<Bad>{{{{"platform", "qcloud"}, {"SecretId", "a"}}, 1001},
                                       {{{"platform", "qcloud"}, {"SecretId", "a"}, {"SecretKey", ""}}, 1001},
                                       {{{"platform", "nope"}, {"SecretId", "a"}, {"SecretKey", "b"}}, 1197},
                                       {{{"SecretId", "a"}}, 1197}}) {
    EXPECT_EQ(Post("/key/add_api_key", b.form)["code"], b.code);
  }
  EXPECT_EQ(Sql("SELECT count(*) FROM keys")[0][0], 7);
  json pem = Get("/key/pem?key_id=" + std::to_string(first));
  EXPECT_EQ(pem["code"], 1195);
}

TEST_F(KeyRoutesTest, TemplatesFollowTheLanguage) {
  auto lang = cli_->Post("/api/v1/language", Headers(), R"({"Language":"en"})", "application/json");
  ASSERT_TRUE(lang);
  ASSERT_EQ(json::parse(lang->body)["code"], 201) << lang->body;
  json temp = Get("/key/add_api_key/temp");
  ASSERT_EQ(temp["code"], 0);
  EXPECT_EQ(temp["data"]["Platform"][0]["label"], Catalogue("en", "阿里云"));
  EXPECT_EQ(temp["data"]["Platform"][1]["label"], Catalogue("en", "腾讯云"));
  EXPECT_EQ(temp["data"]["Platform"][2]["label"], Catalogue("en", "华为云"));
  EXPECT_EQ(temp["data"]["Platform"][3]["label"], "DNS.COM");
  EXPECT_EQ(temp["data"]["Fileds"]["godaddy"].back()["value"], Catalogue("en", "标签"));
}

TEST_F(KeyRoutesTest, CertificatesAndCSRsOfAKey) {
  json created = Post("/key/create", {{"key_algorithm", "ECDSA"}, {"key_strength", "256"}});
  ASSERT_EQ(created["code"], 0);
  const int64_t key = Sql("SELECT id FROM keys")[0][0];
  auto der = RunCommand("openssl req -new -x509 -days 30 -subj /CN=linked.example -key " +
                        ShellQuote(WriteFile("k.pem", created["data"]["pkcs1_key_pem"])) + " -outform DER 2>/dev/null");
  auto csr = RunCommand("openssl req -new -subj /CN=linked.example -key " + ShellQuote(dir_.path() / "k.pem") +
                        " -outform DER 2>/dev/null");
  ASSERT_FALSE(der.out.empty());
  ASSERT_FALSE(csr.out.empty());
  // Rows as certificate and CSR storage leave them: one linked to the key,
  // one without key, one linked but in the trash.
  std::string script =
      "import sqlite3, sys\n"
      "con = sqlite3.connect(sys.argv[1]); der = open(sys.argv[2], 'rb').read(); req = open(sys.argv[3], 'rb').read()\n"
      "k = int(sys.argv[4])\n"
      "for h, kid, st in (('C1', k, 1), ('C2', 0, 1), ('C3', k, 2)):\n"
      "  con.execute('INSERT INTO certs (hash, common_name, public_key, key_id, status) VALUES (?, ?, ?, ?, ?)',"
      " (h, 'linked.example', sqlite3.Binary(der), kid, st))\n"
      "  con.execute('INSERT INTO csrs (hash, common_name, raw, key_id, status) VALUES (?, ?, ?, ?, ?)',"
      " (h, 'linked.example', sqlite3.Binary(req), kid, st))\n"
      "con.commit()\n";
  auto ins = RunCommand("/usr/bin/python3 -I -S -c " + ShellQuote(script) + " " + ShellQuote(dir_.data() + "tessellock.tldb") + " " +
                        ShellQuote(WriteFile("c.der", der.out)) + " " + ShellQuote(WriteFile("r.der", csr.out)) + " " +
                        std::to_string(key) + " 2>&1");
  ASSERT_EQ(ins.status, 0) << ins.out;

  struct Case {
    std::string route, list_key, key_id;
    std::string hash;
  };
  for (const Case& c : std::vector<Case>{{"/key/cert/list", "certs", std::to_string(key), "C1"},
                                         {"/key/cert/list", "certs", "0", "C2"},
                                         {"/key/csr/list", "csrs", std::to_string(key), "C1"},
                                         {"/key/csr/list", "csrs", "0", "C2"}}) {
    json r = Get(c.route + "?page=1&pagesize=10&key_id=" + c.key_id);
    ASSERT_EQ(r["code"], 0) << c.route << " " << r.dump();
    EXPECT_EQ(r["data"]["count"], 1) << c.route << " " << c.key_id;
    ASSERT_EQ(r["data"][c.list_key].size(), 1u) << r.dump();
    EXPECT_EQ(Get(c.route + "?page=1&pagesize=10&key_id=x")["code"], 1000);
    EXPECT_EQ(Get(c.route + "?page=1&key_id=" + c.key_id)["code"], 1110);
  }
}

TEST_F(KeyRoutesTest, KeyRoutesNeedALogin) {
  cookie_.clear();
  auto anonymous = ServerClient(port_);
  for (const char* path : {"/api/v1/key/list?page=1&pagesize=1&key_type=RSA", "/api/v1/key/add_api_key/temp"}) {
    auto r = anonymous.Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(json::parse(r->body)["code"], 1101) << path;
  }
  auto r = anonymous.Post("/api/v1/key/create", httplib::Params{});
  ASSERT_TRUE(r);
  EXPECT_EQ(json::parse(r->body)["code"], 1101);
}

// Clients create keys while the open keystore switches back and forth:
// every key stored in either keystore is sealed under that keystore's own
// master key, so each opens afterwards.
TEST_F(KeyRoutesTest, KeysMadeDuringKeystoreSwitchesOpenInTheirKeystore) {
  const std::string first = dir_.data() + "tessellock.tldb";
  const std::string second = (dir_.path() / "second.tldb").string();
  // A client with its own session; the health route logs it in while the
  // open keystore's default password unlocks.
  struct Client {
    httplib::Client http;
    std::string cookie;
    explicit Client(int port) : http(ServerClient(port)) {}
    json Call(const std::string& method, const std::string& path, const httplib::Params& form = {}) {
      httplib::Headers h;
      if (!cookie.empty()) h.emplace("Cookie", cookie);
      auto res = method == "GET" ? http.Get("/api/v1" + path, h) : http.Post("/api/v1" + path, h, form);
      if (!res) return nullptr;
      if (res->has_header("Set-Cookie")) {
        const std::string c = res->get_header_value("Set-Cookie");
        cookie = c.substr(0, c.find(';'));
      }
      return json::parse(res->body, nullptr, false);
    }
  };
  Client setup(port_);
  ASSERT_EQ(setup.Call("GET", "/db/open?db=" + second)["code"], 0);
  ASSERT_EQ(setup.Call("GET", "/health")["code"], 0);
  ASSERT_EQ(setup.Call("GET", "/db/open?db=" + first)["code"], 0);

  std::atomic<bool> done{false};
  std::atomic<int> created{0};
  std::vector<std::thread> makers;
  for (int i = 0; i < 6; ++i) {
    makers.emplace_back([&] {
      Client c(port_);
      while (!done.load()) {
        json r = c.Call("POST", "/key/create", {{"key_algorithm", "ECDSA"}, {"key_strength", "256"}});
        if (r.is_object() && r["code"] == 0) {
          ++created;
        } else {
          c.Call("GET", "/health");
        }
      }
    });
  }
  for (int i = 0; i < 16; ++i) {
    setup.Call("GET", "/db/open?db=" + (i % 2 == 0 ? second : first));
    setup.Call("GET", "/health");
  }
  done = true;
  for (auto& t : makers) t.join();
  EXPECT_GT(created.load(), 0);

  for (const std::string& file : {first, second}) {
    SCOPED_TRACE(file);
    ASSERT_EQ(setup.Call("GET", "/db/open?db=" + file)["code"], 0);
    ASSERT_EQ(setup.Call("GET", "/health")["data"]["is_login"], true);
    auto ids = RunCommand("python3 -c 'import sqlite3,sys; [print(r[0]) for r in sqlite3.connect(sys.argv[1]).execute("
                          "\"select id from keys\")]' " + ShellQuote(file));
    ASSERT_EQ(ids.status, 0) << ids.out;
    std::istringstream lines(ids.out);
    int checked = 0, failed = 0;
    for (std::string id; std::getline(lines, id);) {
      ++checked;
      json pem = setup.Call("GET", "/key/pem?key_id=" + id);
      if (!pem.is_object() || pem["code"] != 0) ++failed;
    }
    EXPECT_EQ(failed, 0) << "of " << checked;
  }
}

}  // namespace
