// The test-certificate route of the running server, logged in as the desktop
// interface logs in. The certificates it stores are read back from the
// keystore file (Python's sqlite3) and checked by the openssl command: the
// chain verifies, and the text form shows the usages, names and validity.
#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pkg/helper/test_util.h"
#include "tests/server_harness.h"

namespace {

using json = nlohmann::ordered_json;
using namespace tltest;
using helper::testing::RunCommand;

constexpr char kSM2Verify[] = " -vfyopt distid:1234567812345678";

class TestCertRoutesTest : public ApiTest {
 protected:
  using Form = std::map<std::string, std::string>;

  // A web-server RSA leaf for two names, one typed twice in two cases;
  // changes replace or add fields (an empty value removes the field).
  json Create(const Form& changes = {}) {
    Form form = {{"cert_usage", "web"},   {"public_algo", "RSA"},   {"public_length", "2048"},
                 {"sign_algo", "RSA"},    {"sign_hash", "SHA256"},  {"vaild_date", "12"},
                 {"domains", "Leaf.Example.COM,www.leaf.example.com,leaf.example.com"}};
    for (const auto& [k, v] : changes) {
      if (v.empty()) {
        form.erase(k);
      } else {
        form[k] = v;
      }
    }
    httplib::Params params;
    for (const auto& [k, v] : form) params.emplace(k, v);
    return Post("/cert/create_test", params);
  }

  int64_t Count(const std::string& table) { return Sql("SELECT count(*) FROM " + table)[0][0].get<int64_t>(); }

  // The PEM file of a stored certificate (certs row, or ca_certs row by id
  // or by common name).
  std::string CertFile(const std::string& name, const std::string& where, bool ca = false) {
    json rows = Sql("SELECT hex(public_key) FROM " + std::string(ca ? "ca_certs" : "certs") + " WHERE " + where);
    EXPECT_EQ(rows.size(), 1u) << where;
    if (rows.size() != 1) return "";
    std::string der_path = WriteFile(name + ".hex", rows[0][0].get<std::string>());
    std::string pem = (dir_.path() / (name + ".pem")).string();
    auto r = RunCommand("python3 -c " +
                        ShellQuote("import sys; sys.stdout.buffer.write(bytes.fromhex(open(sys.argv[1]).read()))") +
                        " " + ShellQuote(der_path) + " | openssl x509 -inform DER -out " + ShellQuote(pem) + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    return pem;
  }
  std::string CAFile(const std::string& name, const std::string& cn) {
    return CertFile(name, "common_name = '" + cn + "'", true);
  }
  std::string Text(const std::string& pem) {
    auto r = RunCommand("openssl x509 -noout -text -in " + ShellQuote(pem) + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out;
  }
  std::string Verify(const std::string& opts, const std::string& leaf) {
    return RunCommand("openssl verify" + opts + " " + leaf + " 2>&1").out;
  }
};

TEST_F(TestCertRoutesTest, PresetsIssueChainsOpensslVerifies) {
  struct Preset {
    std::string usage;
    Form extra;
    std::string key_usage;
    std::string ext_key_usage;  // empty: no extension
  } presets[] = {
      {"web", {}, "Digital Signature, Key Encipherment", "TLS Web Server Authentication, TLS Web Client Authentication"},
      {"mail",
       {{"email", "User@Example.com"}, {"domains", ""}},
       "Digital Signature, Key Encipherment",
       "E-mail Protection, TLS Web Client Authentication"},
      {"client", {}, "Digital Signature", "TLS Web Client Authentication"},
      {"codesign", {}, "Digital Signature", "Code Signing"},
      {"other", {{"key_usage", "digital_signature,,cert_sign"}, {"ext_key_usage", ""}}, "Digital Signature, Certificate Sign", ""},
      {"other",
       {{"key_usage", "key_agreement"}, {"ext_key_usage", "time_stamping,ocsp_signing,microsoft_server_gated_crypto"}},
       "Key Agreement",
       "Time Stamping, OCSP Signing, Microsoft Server Gated Crypto"},
  };
  struct Algo {
    std::string public_algo, length, sign_algo, sign_hash, mid, signature;
  } algos[] = {
      {"RSA", "2048", "RSA", "SHA256", "Tessellock Test RSA CA", "sha256WithRSAEncryption"},
      {"ECC", "256", "ECDSA", "SHA384", "Tessellock Test ECC CA", "ecdsa-with-SHA384"},
  };
  int leaves = 0;
  std::map<std::string, std::pair<std::string, std::string>> ca_files;  // root and intermediate per intermediate name
  for (const auto& a : algos) {
    for (const auto& p : presets) {
      SCOPED_TRACE(a.public_algo + " " + p.usage + " " + p.key_usage);
      Form form = {{"cert_usage", p.usage}, {"public_algo", a.public_algo}, {"public_length", a.length},
                   {"sign_algo", a.sign_algo}, {"sign_hash", a.sign_hash}};
      for (const auto& [k, v] : p.extra) form[k] = v;
      json r = Create(form);
      ASSERT_EQ(r["code"], 0) << r.dump();
      ++leaves;
      const json& d = r["data"];
      EXPECT_TRUE(d["is_test"].get<bool>());
      EXPECT_TRUE(d["private_key_exist"].get<bool>());
      EXPECT_EQ(d["brand_name"], "www.tessellock.com");

      const std::string leaf = CertFile("leaf", "id = " + std::to_string(d["id"].get<int64_t>()));
      if (!ca_files.contains(a.mid)) ca_files[a.mid] = {CAFile("root", "Tessellock Test Root CA"), CAFile(a.public_algo, a.mid)};
      const auto& [root, mid] = ca_files[a.mid];
      std::string out = Verify(" -CAfile " + root + " -untrusted " + mid, leaf);
      EXPECT_NE(out.find(": OK"), std::string::npos) << out;

      const std::string text = Text(leaf);
      EXPECT_NE(text.find("X509v3 Key Usage: critical\n                " + p.key_usage + "\n"), std::string::npos)
          << text;
      if (p.ext_key_usage.empty()) {
        EXPECT_EQ(text.find("Extended Key Usage"), std::string::npos) << text;
      } else {
        EXPECT_NE(text.find("X509v3 Extended Key Usage: \n                " + p.ext_key_usage + "\n"),
                  std::string::npos)
            << text;
      }
      EXPECT_NE(text.find("Signature Algorithm: " + a.signature), std::string::npos) << text;
      EXPECT_EQ(text.find("CA:TRUE"), std::string::npos) << text;
      if (p.usage == "mail") {
        EXPECT_NE(text.find("X509v3 Subject Alternative Name: \n                email:user@example.com\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("Subject: C = CN, emailAddress = user@example.com\n"), std::string::npos) << text;
        EXPECT_EQ(d["subject"]["common_name"], "");
      } else {
        // Lower-cased, each name once; the common name as typed.
        EXPECT_NE(text.find("X509v3 Subject Alternative Name: \n"
                            "                DNS:leaf.example.com, DNS:www.leaf.example.com\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("Subject: C = CN, CN = Leaf.Example.COM\n"), std::string::npos) << text;
      }
      // Twelve calendar months.
      const std::string before = d["not_before"], after = d["not_after"];
      ASSERT_EQ(before.size(), 19u);
      if (before.substr(5, 5) != "02-29") {
        EXPECT_EQ(std::stoi(after.substr(0, 4)), std::stoi(before.substr(0, 4)) + 1) << before << " " << after;
        EXPECT_EQ(after.substr(4), before.substr(4)) << before << " " << after;
      }
    }
  }
  // One RSA root, signing both intermediates; every leaf added once.
  EXPECT_EQ(Count("ca_certs"), 3);
  EXPECT_EQ(Count("certs"), leaves);
  json cas = Sql("SELECT common_name, is_test, is_root, is_common_use, brand_name, key_id > 0 FROM ca_certs ORDER BY id");
  EXPECT_EQ(cas.dump(), json::parse(R"j([["Tessellock Test Root CA",1,1,1,"www.tessellock.com",1],
                                         ["Tessellock Test RSA CA",1,0,1,"www.tessellock.com",1],
                                         ["Tessellock Test ECC CA",1,0,1,"www.tessellock.com",1]])j")
                            .dump());
}

TEST_F(TestCertRoutesTest, SecondRequestReusesTheStoredCAs) {
  ASSERT_EQ(Create()["code"], 0);
  EXPECT_EQ(Count("ca_certs"), 2);
  EXPECT_EQ(Count("certs"), 1);
  EXPECT_EQ(Count("keys"), 3);
  json again = Create({{"domains", "second.example.com"}});
  ASSERT_EQ(again["code"], 0) << again.dump();
  EXPECT_EQ(Count("ca_certs"), 2);
  EXPECT_EQ(Count("certs"), 2);
  EXPECT_EQ(Count("keys"), 4);
  json logs = Sql("SELECT info FROM logs WHERE info LIKE '创建测试证书(%' ORDER BY id");
  EXPECT_EQ(logs.dump(), json::parse(R"j([["创建测试证书(Tessellock Test Root CA)"],["创建测试证书(Tessellock Test RSA CA)"],
                                          ["创建测试证书(Leaf.Example.COM)"],["创建测试证书(second.example.com)"]])j")
                             .dump());
}

TEST_F(TestCertRoutesTest, SM2Certificates) {
  json sm3 = Create({{"public_algo", "SM2"}, {"public_length", "256"}, {"sign_algo", "SM2"}, {"sign_hash", "SM3"}});
  ASSERT_EQ(sm3["code"], 0) << sm3.dump();
  EXPECT_TRUE(sm3["data"]["is_sm2"].get<bool>());
  EXPECT_EQ(sm3["data"]["sign_algo"], "SM3-SM2");
  const std::string root = CAFile("root", "Tessellock Test SM2 Root CA");
  const std::string mid = CAFile("mid", "Tessellock Test SM2 CA");
  const std::string leaf = CertFile("leaf", "id = " + std::to_string(sm3["data"]["id"].get<int64_t>()));
  // openssl verify sets the SM2 ID on the certificate it checks only, so
  // each link is checked on its own.
  std::string out = Verify(std::string(kSM2Verify) + " -CAfile " + root, mid);
  EXPECT_NE(out.find(": OK"), std::string::npos) << out;
  out = Verify(std::string(kSM2Verify) + " -partial_chain -CAfile " + mid, leaf);
  EXPECT_NE(out.find(": OK"), std::string::npos) << out;
  EXPECT_NE(Text(leaf).find("Signature Algorithm: SM2-with-SM3"), std::string::npos);

  for (const auto& [hash, oid] : std::vector<std::pair<std::string, std::string>>{
           {"SHA1", "1.2.156.10197.1.502"}, {"SHA256", "1.2.156.10197.1.503"}}) {
    SCOPED_TRACE(hash);
    json r = Create({{"public_algo", "SM2"}, {"public_length", "256"}, {"sign_algo", "SM2"}, {"sign_hash", hash}});
    ASSERT_EQ(r["code"], 0) << r.dump();
    EXPECT_EQ(r["data"]["sign_algo"], hash + "-SM2");
    const std::string pem = CertFile("sha", "id = " + std::to_string(r["data"]["id"].get<int64_t>()));
    auto parsed = RunCommand("openssl asn1parse -in " + pem + " 2>&1").out;
    // The identifier inside the signed part and the outer one.
    size_t first = parsed.find(":" + oid), second = parsed.rfind(":" + oid);
    EXPECT_NE(first, std::string::npos) << parsed;
    EXPECT_NE(first, second) << parsed;
  }
  EXPECT_EQ(Count("ca_certs"), 2);
}

TEST_F(TestCertRoutesTest, ExpiredAndConstrainedCertificates) {
  json expired = Create({{"vaild_date", "-1"}});
  ASSERT_EQ(expired["code"], 0) << expired.dump();
  const std::string pem = CertFile("expired", "id = " + std::to_string(expired["data"]["id"].get<int64_t>()));
  EXPECT_NE(RunCommand("openssl x509 -noout -checkend 0 -in " + pem).status, 0);

  json ca = Create({{"is_ca", "true"},
                    {"cert_usage", "other"},
                    {"key_usage", "cert_sign,crl_sign"},
                    {"domains", "Constrained CA"},
                    {"permitted_dns_domains", "*.example.com"},
                    {"permitted_ip_ranges", "192.168.1.0/24"},
                    {"excluded_email_addresses", "bad@example.com"},
                    {"permitted_dns_domains_critical", "true"},
                    {"policy_ids", "2.23.140.1.2.1,1.3.6.1.4.1.44947.1.1.1"},
                    {"issuer_url", "http://127.0.0.1/ca.crt"},
                    {"ocsp_url", "http://127.0.0.1/ocsp"},
                    {"crl_distribution_points", "http://127.0.0.1/ca.crl"}});
  // "Constrained CA" is no domain name: DomainLint keeps it as lower-case text.
  ASSERT_EQ(ca["code"], 0) << ca.dump();
  EXPECT_TRUE(ca["data"]["is_ca"].get<bool>());
  const std::string text = Text(CertFile("ca", "id = " + std::to_string(ca["data"]["id"].get<int64_t>()), true));
  for (const char* want : {"CA:TRUE", "X509v3 Name Constraints: critical", "DNS:.example.com",
                           "IP:192.168.1.0/255.255.255.0", "email:bad@example.com", "Policy: 2.23.140.1.2.1",
                           "Policy: 1.3.6.1.4.1.44947.1.1.1", "OCSP - URI:http://127.0.0.1/ocsp",
                           "CA Issuers - URI:http://127.0.0.1/ca.crt", "URI:http://127.0.0.1/ca.crl"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  // No parent: self-signed, and no test CA was made for it.
  EXPECT_EQ(Sql("SELECT count(*) FROM ca_certs WHERE common_name LIKE 'Tessellock%'")[0][0], 2);

  // Constraints without is_ca are not read.
  json leaf = Create({{"permitted_ip_ranges", "not a network"}});
  EXPECT_EQ(leaf["code"], 0) << leaf.dump();
}

TEST_F(TestCertRoutesTest, RefusalCodes) {
  struct Case {
    std::string name;
    Form form;
    int code;
  } cases[] = {
      {"unknown usage", {{"cert_usage", "server"}}, 1141},
      {"custom usage without key usage", {{"cert_usage", "other"}}, 1142},
      {"custom usage with only commas", {{"cert_usage", "other"}, {"key_usage", ","}}, 1142},
      {"unknown key usage", {{"cert_usage", "other"}, {"key_usage", "digital_signature,Cert_Sign"}}, 1142},
      {"unknown extended usage",
       {{"cert_usage", "other"}, {"key_usage", "digital_signature"}, {"ext_key_usage", "server_auth,web"}},
       1143},
      {"unknown key algorithm", {{"public_algo", "rsa"}}, 1116},
      {"RSA size not allowed", {{"public_length", "1000"}}, 1116},
      {"DSA has no sizes", {{"public_algo", "DSA"}, {"public_length", "1024"}}, 1116},
      {"size not a number", {{"public_length", "2k"}}, 1117},
      {"unknown signature algorithm", {{"sign_algo", "Ed25519"}}, 1144},
      {"unknown hash", {{"sign_hash", "MD5"}}, 1115},
      {"months with a decimal point", {{"vaild_date", "1.5"}}, 1145},
      {"mail without address", {{"cert_usage", "mail"}}, 1146},
      {"web without domains", {{"domains", ""}}, 1147},
      {"domain not UTF-8", {{"domains", "ok.example.com,bad\xff.example.com"}}, 1114},
      {"bad port in URI", {{"uri", "http://host:port/"}}, 1148},
      {"URI without scheme name", {{"uri", "://host/"}}, 1148},
      {"permitted range not CIDR", {{"is_ca", "true"}, {"permitted_ip_ranges", "10.0.0.0/8,10.0.0.1"}}, 1149},
      {"excluded range not CIDR", {{"is_ca", "true"}, {"excluded_ip_ranges", "300.0.0.0/8"}}, 1150},
      {"policy with a trailing comma", {{"policy_ids", "1.2.3,2.5.29.32,"}}, 1151},
      {"policy with a letter", {{"policy_ids", "1.2.x"}}, 1151},
      {"parent not a number", {{"parent_cert_id", "first"}}, 1152},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json r = Create(c.form);
    EXPECT_EQ(r["code"], c.code) << r.dump();
    EXPECT_EQ(r["data"], nullptr);
    EXPECT_NE(r["error"], "");
  }
  EXPECT_EQ(Count("certs"), 0);
  EXPECT_EQ(Count("ca_certs"), 0);
  EXPECT_EQ(Count("keys"), 0);

  // Issuing failures answer 1153 with the failure's own text.
  json no_name = Create({{"domains", ",,"}});
  EXPECT_EQ(no_name["code"], 1153);
  EXPECT_EQ(no_name["error"], "通用名称不可为空");
  EXPECT_EQ(Count("ca_certs"), 0);
  json mismatch = Create({{"sign_algo", "SM2"}, {"sign_hash", "SM3"}});
  EXPECT_EQ(mismatch["code"], 1153);
  EXPECT_EQ(mismatch["error"], "x509: requested SignatureAlgorithm does not match private key type");
  EXPECT_EQ(Count("certs"), 0);
  EXPECT_EQ(Count("ca_certs"), 2) << "the SM2 test CAs made on the way stay";
}

}  // namespace
