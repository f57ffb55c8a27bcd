// The routes of the user's identity store over HTTP against an NSS database
// made by the test with NSS's own tools (certutil, pk12util), with openssl
// making the certificates and the PKCS#12 files.
#include <gtest/gtest.h>

#include <algorithm>

#include "pkg/token/softhsm_testutil.h"
#include "server_harness.h"

namespace {

using tltest::ShellQuote;

class SysCertTest : public tltest::ApiTest {
 protected:
  // Left empty so the fixture does not start the server before a test has chosen its database;
  // each test calls Start itself, after any setup that the server must see.
  void SetUp() override {}

  // Starts the server on the NSS database nssdb ("sql:" + folder).
  void Start(const std::string& nssdb) {
    // The variable is set before ApiTest::SetUp is called. The token test likewise adds its own
    // extra_env_ entries before it calls Start.
    extra_env_["TL_NSSDB"] = nssdb;
    ApiTest::SetUp();
  }

  // 2>&1 folds the tool's stderr into out, so the EXPECT in Sh prints the error text on failure,
  // and searches over certutil listings see both streams.
  helper::testing::CommandResult Run(const std::string& cmd) { return helper::testing::RunCommand(cmd + " 2>&1"); }
  // A failing command is only a non-fatal EXPECT failure, so the output is still returned and the
  // test goes on.
  std::string Sh(const std::string& cmd) {
    auto r = Run(cmd);
    EXPECT_EQ(r.status, 0) << cmd << "\n" << r.out;
    return r.out;
  }
  // Every file lives in the test's own temporary folder, dir_.
  std::string P(const std::string& name) { return (dir_.path() / name).string(); }
  // The "sql:" prefix makes NSS open the folder as its SQLite database format.
  std::string DB() { return "sql:" + P("nssdb"); }

  // A fresh database; with password it is protected by it (locked).
  void MakeDB(const std::string& password = "") {
    std::filesystem::create_directories(P("nssdb"));
    // With no password the database gets --empty-password. Otherwise the password goes through a
    // file with a trailing newline, passed to certutil by -f.
    if (password.empty()) {
      Sh("certutil -N --empty-password -d " + ShellQuote(DB()));
    } else {
      WriteFile("dbpass", password + "\n");
      Sh("certutil -N -f " + ShellQuote(P("dbpass")) + " -d " + ShellQuote(DB()));
    }
  }

  // A CA and a leaf it signs (files <name>.pem, <name>.key).
  void MakeChain() {
    // The root is self-signed with a critical CA:TRUE basic constraint, so openssl can use it to
    // sign the leaf below.
    Sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + ShellQuote(P("ca.key")) + " -out " +
       ShellQuote(P("ca.pem")) + " -subj '/CN=Store Test Root' -days 30 -addext basicConstraints=critical,CA:TRUE");
    Sh("openssl req -newkey rsa:2048 -nodes -keyout " + ShellQuote(P("leaf.key")) + " -out " +
       ShellQuote(P("leaf.csr")) + " -subj /CN=leaf.store.test");
    WriteFile("leaf.ext", "basicConstraints=CA:FALSE\nsubjectAltName=DNS:leaf.store.test\n");
    // The leaf is signed by ca.pem/ca.key. -CAcreateserial writes a serial file next to the CA.
    // The extfile adds CA:FALSE and the SAN leaf.store.test, which is the common name the later
    // SQL lookups use.
    Sh("openssl x509 -req -in " + ShellQuote(P("leaf.csr")) + " -CA " + ShellQuote(P("ca.pem")) + " -CAkey " +
       ShellQuote(P("ca.key")) + " -CAcreateserial -days 20 -extfile " + ShellQuote(P("leaf.ext")) + " -out " +
       ShellQuote(P("leaf.pem")));
  }
  // The leaf with its CA and key imported into the database by pk12util.
  void ImportIdentity() {
    // The bundle carries the key, the leaf named "leaf" and the CA through -certfile. pk12util
    // reads it with p12pass and uses -K '' as the database password, which matches the
    // empty-password database made by MakeDB().
    Sh("openssl pkcs12 -export -inkey " + ShellQuote(P("leaf.key")) + " -in " + ShellQuote(P("leaf.pem")) +
       " -certfile " + ShellQuote(P("ca.pem")) + " -name leaf -passout pass:p12pass -out " + ShellQuote(P("leaf.p12")));
    Sh("pk12util -i " + ShellQuote(P("leaf.p12")) + " -d " + ShellQuote(DB()) + " -W p12pass -K ''");
  }
  std::string Fingerprint(const std::string& pem) {
    // openssl prints a line such as "SHA1 Fingerprint=AB:CD:...". The text after '=' is kept, and
    // colons and the newline are removed, so "AB:CD:EF\n" becomes "ABCDEF", in the uppercase hex
    // that openssl prints.
    std::string out = Sh("openssl x509 -noout -fingerprint -sha1 -in " + ShellQuote(P(pem)));
    out = out.substr(out.find('=') + 1);
    out.erase(std::remove_if(out.begin(), out.end(), [](char ch) { return ch == ':' || ch == '\n'; }), out.end());
    return out;
  }
  json UploadSystem(const std::string& hashs) {
    // Several fingerprints may be passed in the single hashs field, joined by '#' (see the test
    // below).
    httplib::MultipartFormDataItems items = {{"upload_type", "system", "", ""}, {"hashs", hashs, "", ""}};
    return Answer(cli_->Post("/api/v1/cert/upload", Headers(), items));
  }
  // Stores a new self-signed CA certificate with its key in the CA table and
  // returns its row id: a certificate whose chain is complete without a
  // store of CAs.
  std::string StoreSelfSignedCA(const std::string& cn) {
    // The files self.pem and self.key are rewritten on every call. The certificate is pasted
    // together with its key.
    Sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + ShellQuote(P("self.key")) + " -out " +
       ShellQuote(P("self.pem")) + " -subj " + ShellQuote("/CN=" + cn) +
       " -days 30 -addext basicConstraints=critical,CA:TRUE");
    httplib::MultipartFormDataItems items = {{"upload_type", "paste", "", ""},
                                             {"cert", tltest::ReadFile(P("self.pem")), "", ""},
                                             {"key", tltest::ReadFile(P("self.key")), "", ""}};
    json stored = Answer(cli_->Post("/api/v1/cert/upload", Headers(), items));
    EXPECT_EQ(stored["code"], 0) << stored.dump();
    // Returns "" unless exactly one CA row has this common name, so a second call with the same cn
    // yields no id. Callers assert that the result is not empty.
    json rows = Sql("SELECT id FROM ca_certs WHERE common_name = '" + cn + "'");
    return rows.size() == 1 ? std::to_string(rows[0][0].get<int64_t>()) : "";
  }
  // Stores a certificate (pasted PEM with its key) and returns its row id.
  std::string StorePasted(const std::string& cert_pem, const std::string& key_pem, const std::string& cn) {
    httplib::MultipartFormDataItems items = {
        {"upload_type", "paste", "", ""}, {"cert", cert_pem, "", ""}, {"key", key_pem, "", ""}};
    json r = Answer(cli_->Post("/api/v1/cert/upload", Headers(), items));
    EXPECT_EQ(r["code"], 0) << r.dump();
    // If several rows match, the id of the first row returned is used.
    json rows = Sql("SELECT id FROM certs WHERE common_name = '" + cn + "'");
    return rows.empty() ? "" : std::to_string(rows[0][0].get<int64_t>());
  }
};

TEST_F(SysCertTest, IdentityIsListedAndUploadedIntoTheKeystore) {
  MakeDB();
  MakeChain();
  // A certificate without key is no identity and stays out of the listing.
  Sh("certutil -A -d " + ShellQuote(DB()) + " -n other -t ,, -i " + ShellQuote(P("ca.pem")));
  Start(DB());
  json empty = Get("/cert/syscert/list");
  ASSERT_EQ(empty["code"], 0) << empty.dump();
  EXPECT_EQ(empty["data"], json::array());
  // At this point the leaf is not in the database at all, so its fingerprint matches nothing.
  EXPECT_EQ(UploadSystem(Fingerprint("leaf.pem"))["code"], 1000) << "nothing matches";

  ImportIdentity();
  json list = Get("/cert/syscert/list");
  ASSERT_EQ(list["code"], 0) << list.dump();
  ASSERT_EQ(list["data"].size(), 1u) << list.dump();
  const std::string fp = Fingerprint("leaf.pem");
  EXPECT_EQ(list["data"][0]["sha1"], fp);
  EXPECT_NE(list["data"][0]["subject"].dump().find("leaf.store.test"), std::string::npos) << list.dump();
  EXPECT_NE(list["data"][0]["issuer"].dump().find("Store Test Root"), std::string::npos) << list.dump();

  std::string lower = fp;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  // The same fingerprint in lowercase must be rejected.
  EXPECT_EQ(UploadSystem(lower)["code"], 1000) << "fingerprints compare exactly";

  // Listed twice: exported once, with its chain and key.
  json up = UploadSystem(fp + "#" + fp);
  ASSERT_EQ(up["code"], 0) << up.dump() << tltest::ReadFile(P("err"));
  EXPECT_EQ(up["data"]["success"].dump(), R"([{"code":0,"name":"leaf.store.test","error":""}])");
  EXPECT_EQ(Sql("SELECT count(*) FROM certs WHERE common_name = 'leaf.store.test'")[0][0], 1);
  // The stored row holds the key and the chain read from the store.
  json row = Sql("SELECT chain, key_id FROM certs WHERE common_name = 'leaf.store.test'");
  ASSERT_EQ(row.size(), 1u);
  const std::string ca_pem = tltest::ReadFile(P("ca.pem"));
  // Takes the first 64 base64 characters after the PEM header line of the CA. Finding them in the
  // stored chain shows that the CA came from the store along with the leaf.
  const std::string ca_line = ca_pem.substr(ca_pem.find('\n') + 1, 64);
  EXPECT_NE(row[0][0].get<std::string>().find(ca_line), std::string::npos) << row.dump();
  // A key_id other than 0 shows that the private key was stored with the row.
  EXPECT_NE(row[0][1], 0);
  json again = UploadSystem(fp);
  // A second upload of a fingerprint already stored is reported under "exist" rather than
  // "success".
  EXPECT_EQ(again["data"]["exist"].dump(), R"([{"code":0,"name":"leaf.store.test","error":""}])") << again.dump();
}

TEST_F(SysCertTest, StoredCertificateIsInstalledWithChainAndKey) {
  MakeDB();
  MakeChain();
  Start(DB());
  // The CA first (a CA certificate row), then the leaf with its key.
  httplib::MultipartFormDataItems ca_items = {{"upload_type", "paste", "", ""},
                                              {"cert", tltest::ReadFile(P("ca.pem")), "", ""}};
  // The CA is pasted without a key, so that the leaf's chain can be completed from the CA table.
  ASSERT_EQ(Answer(cli_->Post("/api/v1/cert/upload", Headers(), ca_items))["code"], 0);
  const std::string leaf = StorePasted(tltest::ReadFile(P("leaf.pem")), tltest::ReadFile(P("leaf.key")),
                                       "leaf.store.test");
  ASSERT_FALSE(leaf.empty());

  // Each case pairs a form with the code it must return. The non-numeric id "abc" and the id "0"
  // both give 1111. The leaf without is_ca gives 1001, and an unknown id gives 1208.
  struct Case {
    httplib::Params form;
    int code;
  } cases[] = {
      {{{"cert_id", "abc"}}, 1111},
      {{{"cert_id", "0"}, {"is_ca", "false"}}, 1111},
      {{{"cert_id", leaf}}, 1001},
      {{{"cert_id", leaf}, {"is_ca", "true"}}, 1208},  // no such row in the CA table
      {{{"cert_id", "999"}, {"is_ca", "false"}}, 1208},
  };
  // The value of the first form field is printed to identify a failing case.
  for (const Case& c : cases) EXPECT_EQ(Post("/cert/one/install", c.form)["code"], c.code) << c.form.begin()->second;
  // None of the refused requests may leave the leaf in the database.
  EXPECT_EQ(Sh("certutil -L -d " + ShellQuote(DB())).find("leaf.store.test"), std::string::npos);

  // is_ca "True" must not act like the lowercase "true" above, which looked in the CA table and
  // failed. Here the leaf is found as an ordinary certificate and installed.
  json r = Post("/cert/one/install", {{"cert_id", leaf}, {"is_ca", "True"}});
  ASSERT_EQ(r["code"], 0) << r.dump() << tltest::ReadFile(P("err"));
  EXPECT_EQ(r["data"], "安装证书成功！");
  const std::string listed = Sh("certutil -L -d " + ShellQuote(DB()));
  EXPECT_NE(listed.find("leaf.store.test"), std::string::npos) << listed;
  EXPECT_NE(listed.find("Store Test Root"), std::string::npos) << listed;
  // certutil -K lists private keys, with /dev/null as the password file for the empty database
  // password.
  EXPECT_NE(Sh("certutil -K -d " + ShellQuote(DB()) + " -f /dev/null").find("leaf.store.test"), std::string::npos);
  // Exporting the identity back to PKCS#12 and reading it with openssl proves that the key was
  // installed and is paired with the leaf.
  Sh("pk12util -o " + ShellQuote(P("out.p12")) + " -n leaf.store.test -d " + ShellQuote(DB()) + " -W outpass -K ''");
  const std::string back = Sh("openssl pkcs12 -in " + ShellQuote(P("out.p12")) + " -passin pass:outpass -nodes");
  EXPECT_NE(back.find("PRIVATE KEY"), std::string::npos);
  EXPECT_NE(back.find("subject=CN = leaf.store.test"), std::string::npos) << back;
  // The server lists what it installed.
  json list = Get("/cert/syscert/list");
  ASSERT_EQ(list["code"], 0) << list.dump();
  ASSERT_EQ(list["data"].size(), 1u) << list.dump();
  // Only the leaf is listed: the CA was installed without a key.
  EXPECT_EQ(list["data"][0]["sha1"], Fingerprint("leaf.pem"));
}

// A self-signed CA certificate of the CA table with its key: its chain holds
// nothing above it, so only the identity is installed.
TEST_F(SysCertTest, LeafWithoutChainInstallsOnlyTheIdentity) {
  MakeDB();
  Start(DB());
  const std::string id = StoreSelfSignedCA("Alone Store CA");
  ASSERT_NE(id, "");
  json r = Post("/cert/one/install", {{"cert_id", id}, {"is_ca", "true"}});
  ASSERT_EQ(r["code"], 0) << r.dump() << tltest::ReadFile(P("err"));
  const std::string listed = Sh("certutil -L -d " + ShellQuote(DB()));
  EXPECT_NE(listed.find("Alone Store CA"), std::string::npos) << listed;
  // The count of 5 is four header lines plus one certificate, so nothing besides the self-signed
  // CA was added.
  EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 5) << "a header of four lines and one certificate:\n"
                                                                << listed;
  EXPECT_NE(Sh("certutil -K -d " + ShellQuote(DB()) + " -f /dev/null").find("Alone Store CA"), std::string::npos);
}

TEST_F(SysCertTest, MissingDatabaseAnswersTheFailureCodes) {
  // The configured folder does not exist, and the server must not create it (checked at the end).
  Start("sql:" + P("no-such-db"));
  EXPECT_EQ(Get("/cert/syscert/list")["code"], 1);
  json up = UploadSystem("AB");
  EXPECT_EQ(up["code"], 1) << up.dump();
  // The NSS error text is passed through in the answer's error field.
  EXPECT_EQ(up["error"], "OSStatus(-8174): security library: bad database.");
  const std::string id = [&] {
    Sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + ShellQuote(P("m.key")) + " -out " +
       ShellQuote(P("m.pem")) + " -subj /CN=missing.store.test -days 30 -addext basicConstraints=CA:FALSE");
    return StorePasted(tltest::ReadFile(P("m.pem")), tltest::ReadFile(P("m.key")), "missing.store.test");
  }();
  // The lookup by id works, but the install still answers 1208.
  EXPECT_EQ(Post("/cert/one/install", {{"cert_id", id}, {"is_ca", "false"}})["code"], 1208);
  // A certificate whose chain is complete reaches the store, which refuses it.
  const std::string ca = StoreSelfSignedCA("Refused Store CA");
  EXPECT_EQ(Post("/cert/one/install", {{"cert_id", ca}, {"is_ca", "true"}})["code"], 1208);
  EXPECT_NE(tltest::ReadFile(P("err")).find(
                "installcert err : Import cert to KeyChain fail: OSStatus(-8174): security library: bad database."),
            std::string::npos)
      << tltest::ReadFile(P("err"));
  EXPECT_FALSE(std::filesystem::exists(P("no-such-db"))) << "a configured database is never created";
}

TEST_F(SysCertTest, LockedDatabaseAnswersTheFailureCodes) {
  // The database is protected by a password, and the server is given none.
  MakeDB("db-secret");
  Start(DB());
  EXPECT_EQ(Get("/cert/syscert/list")["code"], 1);
  json up = UploadSystem("AB");
  EXPECT_EQ(up["code"], 1) << up.dump();
  EXPECT_EQ(up["error"], "OSStatus(-8177): The security password entered is incorrect.");
  Sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + ShellQuote(P("l.key")) + " -out " +
     ShellQuote(P("l.pem")) + " -subj /CN=locked.store.test -days 30 -addext basicConstraints=CA:FALSE");
  const std::string id = StorePasted(tltest::ReadFile(P("l.pem")), tltest::ReadFile(P("l.key")), "locked.store.test");
  EXPECT_EQ(Post("/cert/one/install", {{"cert_id", id}, {"is_ca", "false"}})["code"], 1208);
  const std::string err = tltest::ReadFile(P("err"));
  // The error log must contain neither the database password nor any private key material.
  EXPECT_EQ(err.find("db-secret"), std::string::npos);
  EXPECT_EQ(err.find("PRIVATE KEY"), std::string::npos);
}

// The "system" type of the token upload: the store's identity written to a
// SoftHSM2 token.
TEST_F(SysCertTest, TokenUploadWritesTheIdentity) {
  // The SoftHSM2 configuration and token live in the test's folder. Both environment entries are
  // set before Start, so the server sees them.
  token::testing::SoftHSM hsm{dir_.path() / "hsm"};
  ASSERT_TRUE(hsm.Init());
  const long slot = hsm.InitToken("Store Token");
  ASSERT_GE(slot, 0);
  extra_env_["SOFTHSM2_CONF"] = hsm.conf();
  extra_env_["TL_PKCS11_MODULE"] = token::testing::kSoftHSMModule;
  MakeDB();
  MakeChain();
  ImportIdentity();
  Start(DB());
  auto upload = [&](const std::string& fp, const std::string& pin) {
    return Post("/token/cert/upload", {{"upload_type", "system"}, {"token_slotid", std::to_string(slot)},
                                       {"token_label", "from-store"}, {"token_passwd", pin}, {"cert", fp}});
  };
  const std::string fp = Fingerprint("leaf.pem");
  // An empty fingerprint gives 1000.
  EXPECT_EQ(upload("", token::testing::kUserPIN)["code"], 1000);
  // Changing the first two hex characters to "00" keeps the format of the fingerprint while
  // matching nothing in the store. The answer carries code 1210 and no data.
  json none = upload("00" + fp.substr(2), token::testing::kUserPIN);
  EXPECT_EQ(none["code"], 1210) << none.dump();
  EXPECT_TRUE(none["data"].is_null());
  // A wrong PIN is refused with the same 1210 as an unmatched fingerprint.
  EXPECT_EQ(upload(fp, "wrong-pin")["code"], 1210);
  json r = upload(fp, token::testing::kUserPIN);
  ASSERT_EQ(r["code"], 0) << r.dump();
  EXPECT_EQ(r["data"]["msg"], "成功导入证书1张");
  EXPECT_EQ(r["data"]["detail"].dump(), R"({"cert":["leaf.store.test"]})");
  // The tool logs in with the user PIN and lists the token's objects (-O), to show that the
  // certificate and its RSA private key both arrived.
  auto objects = hsm.Tool("--slot " + std::to_string(slot) + " --login --pin " + token::testing::kUserPIN + " -O");
  EXPECT_NE(objects.out.find("subject:    DN: CN=leaf.store.test"), std::string::npos) << objects.out;
  EXPECT_NE(objects.out.find("Private Key Object; RSA"), std::string::npos) << objects.out;
}

}  // namespace
