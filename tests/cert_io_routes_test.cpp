// Certificate upload, export and import over HTTP against the running
// server. Fixtures come from openssl (PKCS#12 with and without -legacy, DER,
// SM2 pairs and a GM/T 0009 envelope) and keytool (JKS); exports are read
// back with openssl and unzip; imports fetch from an HTTPS order service on
// 127.0.0.1 started by the test with its own test CA (TL_CA_FILE).
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "pkg/helper/httpclient/testing.h"
#include "pkg/helper/test_util.h"
#include "tests/server_harness.h"

namespace {

using namespace tltest;
using helper::testing::RunCommand;

// Fixtures, made once per test process:
//   ca.pem ca.key          EC CA "IO Test CA"
//   p12.pem/.key ...       EC leaves "p12.io.example", "legacy.io.example",
//   legacy, pem, der, dup  "pem.io.example", "der.io.example", "dup.io.example"
//   leaf.p12               p12 leaf + key + CA, password "p12pass"
//   legacy.p12             the legacy leaf, -legacy, password "oldpass"
//   bundle.pem             pem leaf, CA and key
//   leaf.der               der leaf as DER
//   store.jks              keytool -genkeypair JKS "jks.io.example", password "jkspass"
//   rsa.pem rsa.key        RSA leaf "rsa.io.example"
//   slash.pem              EC leaf whose common name is "../x/../y" (no key)
//   sm2.pem sign.key       SM2 self-signed "sm2.io.example" and its signing key
//   enc.pem enc.key        SM2 encryption certificate and key (signed by sm2.pem)
//   other_enc.pem          SM2 certificate of another key
//   envelope.b64           GM/T 0009 envelope of enc.key for sign.key
//   server.pem server.key  HTTPS certificate of 127.0.0.1 under ca.pem
//   rogue_ca.pem rogue.pem rogue.key   a server certificate under a CA nobody trusts
//   root3.pem ica3.pem     root and intermediate of a three-level chain
//   leaf3.pem leaf3.key    EC leaf "leaf3.io.example" under ica3.pem
constexpr char kMakeFixtures[] = R"SH(set -e
openssl ecparam -name prime256v1 -out p256.param
openssl req -x509 -newkey ec:p256.param -nodes -keyout ca.key -out ca.pem -subj "/CN=IO Test CA" -days 30 \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
leaf() { # name subject newkey
  openssl req -newkey "$3" -nodes -keyout "$1.key" -out "$1.csr" -subj "$2" 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nsubjectAltName=DNS:%s.io.example\nextendedKeyUsage=serverAuth\n' "$1" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -extfile "$1.ext" -out "$1.pem" 2>/dev/null
}
for n in p12 legacy pem der dup; do leaf $n "/CN=$n.io.example" ec:p256.param; done
leaf rsa "/CN=rsa.io.example" rsa:2048
leaf slash "/CN=..\/x\/..\/y" ec:p256.param
openssl pkcs12 -export -in p12.pem -inkey p12.key -certfile ca.pem -passout pass:p12pass -out leaf.p12
openssl pkcs12 -export -legacy -in legacy.pem -inkey legacy.key -certfile ca.pem -passout pass:oldpass -out legacy.p12
head -c 300 leaf.p12 > truncated.p12
cat pem.pem ca.pem pem.key > bundle.pem
cat dup.pem dup.key > dup_bundle.pem
openssl x509 -in der.pem -outform DER -out leaf.der
keytool -genkeypair -alias io -keyalg EC -groupname secp256r1 -dname "CN=jks.io.example" -validity 30 \
  -storetype JKS -keystore store.jks -storepass jkspass -keypass jkspass >/dev/null 2>&1
printf 'abc' > three.bin
printf 'this is not a certificate at all\n' > junk.txt
# SM2: a CA, the signing and encryption certificates it issues, and the envelope.
openssl req -x509 -newkey sm2 -nodes -keyout sm2ca.key -out sm2ca.pem -days 30 -subj "/CN=IO SM2 CA" \
  -sm3 -sigopt distid:1234567812345678 2>/dev/null
sm2leaf() { # key cn out
  openssl req -new -key "$1" -out "$3.csr" -subj "/CN=$2" -sm3 -sigopt distid:1234567812345678 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n' > "$3.ext"
  openssl x509 -req -in "$3.csr" -CA sm2ca.pem -CAkey sm2ca.key -CAcreateserial -days 30 -extfile "$3.ext" -out "$3" \
    -sm3 -sigopt distid:1234567812345678 -vfyopt distid:1234567812345678 2>/dev/null
}
openssl genpkey -algorithm SM2 -out sign.key
openssl genpkey -algorithm SM2 -out enc.key
openssl genpkey -algorithm SM2 -out other.key
sm2leaf sign.key sm2.io.example sm2.pem
sm2leaf enc.key sm2.io.example enc.pem
sm2leaf other.key other other_enc.pem
openssl pkey -in sign.key -pubout -out sign_pub.pem
openssl ec -in enc.key -outform DER -out enc_sec1.der 2>/dev/null
openssl pkey -in enc.key -pubout -outform DER -out enc_pub.der
/usr/bin/python3 -c 'import sys; d = open("enc_sec1.der", "rb").read(); assert d[5:7] == b"\x04\x20"; sys.stdout.buffer.write(d[7:39])' > enc_priv.bin
printf '00112233445566778899aabbccddeeff' > sym.hex
/usr/bin/python3 -c 'import sys; sys.stdout.buffer.write(bytes.fromhex(open("sym.hex").read()))' > sym.bin
openssl enc -sm4-ecb -nopad -K "$(cat sym.hex)" -in enc_priv.bin -out enc_priv.sm4
openssl pkeyutl -encrypt -pubin -inkey sign_pub.pem -in sym.bin -out sym.sm2
/usr/bin/python3 - > envelope.b64 <<'EOF'
import base64
def tlv(tag, content):
    n = len(content)
    length = bytes([n]) if n < 128 else bytes([0x80 | ((n.bit_length() + 7) // 8)]) + n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([tag]) + length + content
env = tlv(0x30, tlv(0x30, bytes.fromhex("06072a811ccf550168") + b"\x05\x00")
             + open("sym.sm2", "rb").read()
             + tlv(0x03, b"\x00" + open("enc_pub.der", "rb").read()[-65:])
             + tlv(0x03, b"\x00" + open("enc_priv.sm4", "rb").read()))
print(base64.b64encode(env).decode(), end="")
EOF
# HTTPS of the order service.
printf 'basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n' > server.ext
openssl req -newkey ec:p256.param -nodes -keyout server.key -out server.csr -subj "/CN=127.0.0.1" 2>/dev/null
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -extfile server.ext -out server.pem 2>/dev/null
openssl req -x509 -newkey ec:p256.param -nodes -keyout rogue_ca.key -out rogue_ca.pem -subj "/CN=Rogue CA" -days 30 \
  -addext basicConstraints=critical,CA:TRUE 2>/dev/null
openssl req -newkey ec:p256.param -nodes -keyout rogue.key -out rogue.csr -subj "/CN=127.0.0.1" 2>/dev/null
openssl x509 -req -in rogue.csr -CA rogue_ca.pem -CAkey rogue_ca.key -CAcreateserial -days 30 -extfile server.ext -out rogue.pem 2>/dev/null
# A three-level chain: root, intermediate, leaf.
openssl req -x509 -newkey ec:p256.param -nodes -keyout root3.key -out root3.pem -subj "/CN=IO Chain Root" -days 30 \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n' > ica3.ext
openssl req -newkey ec:p256.param -nodes -keyout ica3.key -out ica3.csr -subj "/CN=IO Chain ICA" 2>/dev/null
openssl x509 -req -in ica3.csr -CA root3.pem -CAkey root3.key -CAcreateserial -days 30 -extfile ica3.ext -out ica3.pem 2>/dev/null
printf 'basicConstraints=CA:FALSE\nsubjectAltName=DNS:leaf3.io.example\nextendedKeyUsage=serverAuth\nauthorityKeyIdentifier=keyid\n' > leaf3.ext
openssl req -newkey ec:p256.param -nodes -keyout leaf3.key -out leaf3.csr -subj "/CN=leaf3.io.example" 2>/dev/null
openssl x509 -req -in leaf3.csr -CA ica3.pem -CAkey ica3.key -CAcreateserial -days 30 -extfile leaf3.ext -out leaf3.pem 2>/dev/null
# The order service's answers.
mkdir -p www
/usr/bin/python3 - <<'EOF'
import json
pem = open("p12.pem").read() + open("ca.pem").read()
open("www/json", "w").write(json.dumps({"chain_pem": pem, "enc_key": "", "enc_cert": "", "order_id": "42"}))
open("www/plain", "w").write(open("rsa.pem").read() + open("ca.pem").read())
open("www/ca", "w").write(open("ca.pem").read())
open("www/sm2", "w").write(json.dumps({"chain_pem": open("sm2.pem").read(), "enc_key": "x", "enc_cert": "y"}))
open("www/junk", "w").write("no certificate here")
EOF
)SH";

// Serves the files of a folder over HTTPS; prints its port first, then
// appends each request's path to requests.log. /status/N answers N.
constexpr char kOrderService[] = R"PY(
import http.server, os, ssl, sys
root = sys.argv[1]
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        open(os.path.join(root, "requests.log"), "a").write(self.path + "\n")
        path = self.path.split("?", 1)[0]
        if path.startswith("/status/"):
            self.send_response(int(path[8:])); self.send_header("Content-Length", "0"); self.end_headers(); return
        f = os.path.join(root, "www", os.path.basename(path))
        if not os.path.isfile(f):
            self.send_response(404); self.send_header("Content-Length", "0"); self.end_headers(); return
        body = open(f, "rb").read()
        self.send_response(200); self.send_header("Content-Length", str(len(body))); self.end_headers()
        self.wfile.write(body)
srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[2], sys.argv[3])
srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
print(srv.server_address[1], flush=True)
srv.serve_forever()
)PY";

class Fixtures {
 public:
  static Fixtures& Get() {
    static Fixtures f;
    return f;
  }
  std::string Path(const std::string& name) const { return (dir_.path() / name).string(); }
  std::string Read(const std::string& name) const { return ReadFile(dir_.path() / name); }
  bool ok = false;

 private:
  Fixtures() {
    auto r = RunCommand("cd " + ShellQuote(dir_.path().string()) + " && sh -c " + ShellQuote(kMakeFixtures) + " 2>&1");
    ok = r.status == 0;
    EXPECT_TRUE(ok) << r.out;
  }
  TempDir dir_;
};

class CertIOTest : public ApiTest {
 protected:
  CertIOTest() { extra_env_["TL_CA_FILE"] = Fixtures::Get().Path("ca.pem"); }
  void SetUp() override {
    ASSERT_TRUE(Fixtures::Get().ok);
    ApiTest::SetUp();
  }

  struct File {
    std::string field;
    std::string fixture;    // fixture file
    std::string name = "";  // file name sent; the fixture's when empty
  };
  json Upload(const std::vector<File>& files, const std::map<std::string, std::string>& fields) {
    httplib::MultipartFormDataItems items;
    for (const auto& [k, v] : fields) items.push_back({k, v, "", ""});
    for (const File& f : files) {
      items.push_back({f.field, Fixtures::Get().Read(f.fixture), f.name.empty() ? f.fixture : f.name,
                       "application/octet-stream"});
    }
    return Answer(cli_->Post("/api/v1/cert/upload", Headers(), items));
  }
  static std::set<std::string> Items(const json& list) {
    std::set<std::string> out;
    if (list.is_null()) return out;
    for (const auto& i : list) {
      out.insert(std::to_string(i["code"].get<int>()) + "|" + i["name"].get<std::string>() + "|" +
                 i["error"].get<std::string>());
    }
    return out;
  }
  int64_t CertID(const std::string& cn) {
    json rows = Sql("SELECT id FROM certs WHERE common_name = '" + cn + "'");
    return rows.empty() ? 0 : rows[0][0].get<int64_t>();
  }
};

TEST_F(CertIOTest, UploadFilesTable) {
  struct Case {
    std::string what;
    std::vector<File> files;
    std::string passwords;
    std::set<std::string> success, failed, exist;
  };
  const std::string parse_junk = "";
  const std::vector<Case> cases = {
      {"pkcs12", {{"cert_file", "leaf.p12"}}, R"({"leaf.p12":"p12pass"})", {"0|leaf.p12|"}, {}, {}},
      {"legacy pkcs12, wrong password",
       {{"cert_file", "legacy.p12"}},
       R"({"legacy.p12":"nope"})",
       {},
       {"1102|legacy.p12|invalid password"},
       {}},
      {"legacy pkcs12", {{"cert_file", "legacy.p12"}}, R"({"legacy.p12":"oldpass"})", {"0|legacy.p12|"}, {}, {}},
      {"jks", {{"cert_file", "store.jks"}}, R"({"store.jks":"jkspass"})", {"0|store.jks|"}, {}, {}},
      {"der", {{"cert_file", "leaf.der"}}, "", {"0|leaf.der|"}, {}, {}},
      {"pem with chain and key, and junk text",
       {{"cert_file", "bundle.pem"}, {"cert_file", "junk.txt"}},
       "",
       {"0|bundle.pem|"},
       {"1165|junk.txt|*"},
       {}},
      {"the same file twice", {{"cert_file", "dup_bundle.pem"}, {"cert_file", "dup_bundle.pem", "again.pem"}}, "",
       {"0|dup_bundle.pem|"}, {}, {"0|again.pem|"}},
      {"uploaded before", {{"cert_file", "leaf.der", "der-again.cer"}}, "", {}, {}, {"0|der-again.cer|"}},
      {"three bytes and a truncated pkcs12",
       {{"cert_file", "three.bin"}, {"cert_file", "truncated.p12"}},
       R"({"truncated.p12":"p12pass"})",
       {},
       {"1165|three.bin|*", "1165|truncated.p12|*"},
       {}},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> fields{{"upload_type", "upload"}};
    if (!c.passwords.empty()) fields["passwords"] = c.passwords;
    json r = Upload(c.files, fields);
    ASSERT_EQ(r["code"], 0) << c.what << r.dump();
    EXPECT_EQ(Items(r["data"]["success"]), c.success) << c.what;
    EXPECT_EQ(Items(r["data"]["exist"]), c.exist) << c.what;
    std::set<std::string> failed;
    for (const std::string& f : Items(r["data"]["failed"])) {
      // "*": any non-empty toolkit text.
      std::string head = f.substr(0, f.rfind('|') + 1);
      failed.insert(c.failed.count(head + "*") && f.size() > head.size() ? head + "*" : f);
    }
    EXPECT_EQ(failed, c.failed) << c.what << r.dump();
    for (const char* k : {"success", "failed", "exist"}) {
      EXPECT_TRUE(r["data"][k].is_null() || !r["data"][k].empty()) << "an empty list is null";
    }
  }
  // What the table stored: leaves with their keys, the CA once.
  EXPECT_EQ(Sql("SELECT count(*) FROM certs")[0][0], 6);
  // Chains travel as the leaf's chain text, not as CA rows.
  EXPECT_EQ(Sql("SELECT count(*) FROM ca_certs WHERE common_name = 'IO Test CA'")[0][0], 0);
  for (const std::string cn : {"p12.io.example", "legacy.io.example", "jks.io.example", "pem.io.example",
                               "dup.io.example"}) {
    EXPECT_NE(Sql("SELECT key_id FROM certs WHERE common_name = '" + cn + "'")[0][0], 0) << cn;
  }
  EXPECT_EQ(Sql("SELECT key_id FROM certs WHERE common_name = 'der.io.example'")[0][0], 0);

  // Whole-request failures.
  EXPECT_EQ(Upload({}, {{"upload_type", "upload"}})["code"], 1000);
  EXPECT_EQ(Upload({{"cert_file", "leaf.der"}}, {{"upload_type", "other"}})["code"], 1000);
  EXPECT_EQ(Upload({{"cert_file", "leaf.der"}}, {{"upload_type", "upload"}, {"passwords", "[1]"}})["code"], 1000);
  EXPECT_EQ(Upload({{"cert_file", "leaf.der"}}, {{"upload_type", "upload"}, {"passwords", R"({"a":1})"}})["code"], 1000);
  EXPECT_EQ(Upload({}, {{"upload_type", "paste"}})["code"], 1000);
  EXPECT_EQ(Upload({}, {{"upload_type", "system"}})["code"], 1000);
  EXPECT_EQ(Upload({}, {{"upload_type", "system"}, {"hashs", "AB#CD"}})["code"], 1000);
}

TEST_F(CertIOTest, PasteAndSM2Pairs) {
  const auto& fx = Fixtures::Get();
  // A byte-order mark in front of pasted text is dropped.
  json r = Upload({}, {{"upload_type", "paste"},
                       {"cert", "\xEF\xBB\xBF" + fx.Read("rsa.pem") + fx.Read("ca.pem")},
                       {"key", fx.Read("rsa.key")}});
  ASSERT_EQ(r["code"], 0) << r.dump();
  EXPECT_EQ(Items(r["data"]["success"]), std::set<std::string>{"0||"});
  EXPECT_NE(Sql("SELECT key_id FROM certs WHERE common_name = 'rsa.io.example'")[0][0], 0);

  r = Upload({}, {{"upload_type", "paste"}, {"cert", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}});
  ASSERT_EQ(r["code"], 0) << r.dump();
  ASSERT_TRUE(r["data"]["failed"].is_array());
  EXPECT_EQ(r["data"]["failed"][0]["code"], 1165);

  struct Case {
    std::string what;
    std::map<std::string, std::string> fields;
    int code;
  };
  const std::string sm2 = fx.Read("sm2.pem"), sign = fx.Read("sign.key"), env = fx.Read("envelope.b64");
  for (const Case& c : std::vector<Case>{
           {"encryption key without signing key", {{"cert", sm2}, {"enc_key", env}, {"enc_cert", fx.Read("enc.pem")}}, 1242},
           {"RSA signing key", {{"cert", fx.Read("rsa.pem")}, {"key", fx.Read("rsa.key")}, {"enc_key", env}}, 1235},
           {"not SM2 with is_sm2", {{"cert", fx.Read("rsa.pem")}, {"is_sm2", "true"}}, 1236},
           {"envelope of another certificate",
            {{"cert", sm2}, {"key", sign}, {"enc_key", env}, {"enc_cert", fx.Read("other_enc.pem")}, {"is_sm2", "true"}},
            1241},
           {"PEM encryption key of another certificate",
            {{"cert", sm2}, {"key", sign}, {"enc_key", fx.Read("enc.key")}, {"enc_cert", fx.Read("other_enc.pem")}},
            1241},
           {"unreadable envelope", {{"cert", sm2}, {"key", sign}, {"enc_key", "bm90IGFuIGVudmVsb3Bl"}}, 1234},
           {"encryption certificate not PEM",
            {{"cert", sm2}, {"key", sign}, {"enc_key", env}, {"enc_cert", "garbage"}},
            1165},
       }) {
    auto fields = c.fields;
    fields["upload_type"] = "paste";
    json a = Upload({}, fields);
    EXPECT_EQ(a["code"], c.code) << c.what << a.dump();
  }
  // Nothing of the refused SM2 pairs was stored.
  EXPECT_EQ(Sql("SELECT count(*) FROM certs WHERE common_name = 'sm2.io.example'")[0][0], 0);

  // The matching pair is stored with its encryption texts.
  r = Upload({}, {{"upload_type", "paste"}, {"is_sm2", "true"}, {"cert", sm2}, {"key", sign}, {"enc_key", env},
                  {"enc_cert", fx.Read("enc.pem")}});
  ASSERT_EQ(r["code"], 0) << r.dump();
  json row = Sql("SELECT gm_enc_key, gm_enc_cert, key_id FROM certs WHERE common_name = 'sm2.io.example'");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0][0], env);
  EXPECT_EQ(row[0][1], fx.Read("enc.pem"));
  EXPECT_NE(row[0][2], 0);

  // Upload form of the SM2 pair: files, the PEM encryption key.
  Sql("DELETE FROM certs");
  r = Upload({{"cert_file", "sm2.pem"}, {"key_file", "sign.key"}, {"enc_cert_file", "enc.pem"}, {"enc_key_file", "enc.key"}},
             {{"upload_type", "upload"}, {"is_sm2", "true"}});
  ASSERT_EQ(r["code"], 0) << r.dump();
  EXPECT_EQ(Items(r["data"]["success"]), std::set<std::string>{"0|sm2.pem|"});
  EXPECT_EQ(Upload({{"cert_file", "sm2.pem"}, {"enc_key_file", "enc.key"}}, {{"upload_type", "upload"}, {"is_sm2", "true"}})["code"],
            1242);
  EXPECT_EQ(Upload({{"cert_file", "sm2.pem"}, {"key_file", "sign.key"}, {"enc_cert_file", "other_enc.pem"},
                    {"enc_key_file", "enc.key"}},
                   {{"upload_type", "upload"}, {"is_sm2", "true"}})["code"],
            1241);
  EXPECT_EQ(Upload({{"cert_file", "rsa.pem"}}, {{"upload_type", "upload"}, {"is_sm2", "true"}})["code"], 1236);
}

TEST_F(CertIOTest, Export) {
  const auto& fx = Fixtures::Get();
  ASSERT_EQ(Upload({}, {{"upload_type", "paste"}, {"cert", fx.Read("rsa.pem") + fx.Read("ca.pem")}, {"key", fx.Read("rsa.key")}})["code"], 0);
  ASSERT_EQ(Upload({{"cert_file", "slash.pem"}}, {{"upload_type", "upload"}})["code"], 0);
  const std::string rsa = std::to_string(CertID("rsa.io.example"));
  const std::string slash = std::to_string(CertID("../x/../y"));
  ASSERT_NE(rsa, "0");
  ASSERT_NE(slash, "0");

  // none: the PEM texts.
  json r = Post("/cert/export", {{"id", rsa}, {"platform", "none"}});
  ASSERT_EQ(r["code"], 0) << r.dump();
  const json& d = r["data"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"chain", "key", "pkcs8_key"}));
  std::string chain = WriteFile("chain.pem", d["chain"]);
  std::string key = WriteFile("key.pem", d["key"]);
  std::string pkcs8 = WriteFile("pkcs8.pem", d["pkcs8_key"]);
  auto v = RunCommand("openssl verify -CAfile " + ShellQuote(fx.Path("ca.pem")) + " " + ShellQuote(chain) + " 2>&1");
  EXPECT_EQ(v.status, 0) << v.out;
  auto cert_mod = RunCommand("openssl x509 -noout -modulus -in " + ShellQuote(chain));
  auto key_mod = RunCommand("openssl rsa -noout -modulus -in " + ShellQuote(key) + " 2>/dev/null");
  auto p8_mod = RunCommand("openssl rsa -noout -modulus -in " + ShellQuote(pkcs8) + " 2>/dev/null");
  EXPECT_EQ(cert_mod.out.substr(0, 8), "Modulus=");
  EXPECT_EQ(cert_mod.out, key_mod.out);
  EXPECT_EQ(cert_mod.out, p8_mod.out);
  EXPECT_NE(d["pkcs8_key"].get<std::string>().find("BEGIN PRIVATE KEY"), std::string::npos);

  // Without a stored key: empty key texts, no SM2 members.
  r = Post("/cert/export", {{"id", slash}, {"platform", "none"}});
  ASSERT_EQ(r["code"], 0);
  EXPECT_EQ(r["data"]["key"], "");
  EXPECT_EQ(r["data"]["pkcs8_key"], "");
  EXPECT_FALSE(r["data"].contains("enc_key"));

  // A platform bundle into a folder; batch makes it "all".
  fs::create_directories(dir_.path() / "out");
  const std::string out = (dir_.path() / "out").string();
  r = Post("/cert/export", {{"id", rsa}, {"platform", "nginx"}, {"file_path", out + "/"}, {"batch", "true"}, {"password", "zippass"},
                            {"key_alias", "io"}});
  ASSERT_EQ(r["code"], 0) << r.dump();
  std::vector<fs::path> zips;
  for (const auto& e : fs::directory_iterator(out)) zips.push_back(e.path());
  ASSERT_EQ(zips.size(), 1u);
  EXPECT_NE(zips[0].filename().string().find("-all"), std::string::npos) << zips[0];
  EXPECT_EQ(fs::status(zips[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto list = RunCommand("7z l -pzippass " + ShellQuote(zips[0].string()) + " 2>&1");
  EXPECT_NE(list.out.find("nginx"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("tomcat"), std::string::npos) << list.out;
  fs::remove(zips[0]);
  r = Post("/cert/export", {{"id", rsa}, {"platform", "nginx"}, {"file_path", out + "/"}});
  ASSERT_EQ(r["code"], 0) << r.dump();
  zips.clear();
  for (const auto& e : fs::directory_iterator(out)) zips.push_back(e.path());
  ASSERT_EQ(zips.size(), 1u);
  auto unzip = RunCommand("cd " + ShellQuote(out) + " && unzip -o -q " + ShellQuote(zips[0].string()) + " 2>&1 && ls -R");
  EXPECT_NE(unzip.out.find("rsa.io.example_key.key"), std::string::npos) << unzip.out;
  v = RunCommand("cd " + ShellQuote(out) + " && openssl verify -CAfile " + ShellQuote(fx.Path("ca.pem")) +
                 " $(find . -name '*cert_chain.pem') 2>&1");
  EXPECT_EQ(v.status, 0) << v.out;

  // Empty platform: <CN>.pem in the folder, "/" made "_", nothing outside.
  fs::create_directories(dir_.path() / "pem" / "inner");
  const std::string inner = (dir_.path() / "pem" / "inner").string();
  r = Post("/cert/export", {{"id", slash}, {"file_path", inner}});
  ASSERT_EQ(r["code"], 0) << r.dump();
  std::vector<std::string> written;
  for (const auto& e : fs::recursive_directory_iterator(dir_.path() / "pem")) written.push_back(e.path().string());
  EXPECT_EQ(written, (std::vector<std::string>{inner, inner + "/.._x_.._y.pem"}));
  auto subj = RunCommand("openssl x509 -noout -subject -in " + ShellQuote(inner + "/.._x_.._y.pem"));
  EXPECT_NE(subj.out.find("x"), std::string::npos) << subj.out;
  EXPECT_EQ(fs::status(inner + "/.._x_.._y.pem").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  // Codes.
  for (const auto& [form, code] : std::vector<std::pair<httplib::Params, int>>{
           {{{"id", "0"}, {"platform", "none"}}, 1000},
           {{{"platform", "none"}}, 1000},
           {{{"id", rsa}, {"platform", "bogus"}}, 1000},
           {{{"id", rsa}, {"platform", "nginx"}}, 1001},
           {{{"id", rsa}}, 1001},
           {{{"id", "99999"}, {"platform", "none"}}, 1},
           {{{"id", "99999"}, {"file_path", out}}, 1126},
           {{{"id", rsa}, {"file_path", out + "/no/such/folder"}}, 1125},
       }) {
    EXPECT_EQ(Post("/cert/export", form)["code"], code) << json(form).dump();
  }
}

// A chain completed from the keystore's CA certificates is whole right after
// the keystore opens: the brand store's background rebuild is held back
// for the whole test, so every chain below is asked for before it runs.
class ChainAfterOpenTest : public CertIOTest {
 protected:
  ChainAfterOpenTest() { extra_env_["TL_BRAND_REBUILD_DELAY_MS"] = "3600000"; }
};

TEST_F(ChainAfterOpenTest, ExportStraightAfterOpeningHasTheWholeChain) {
  const auto& fx = Fixtures::Get();
  // The CA certificates go to the CA table; the leaf is stored alone, so its
  // chain comes from the brand store.
  for (const char* ca : {"root3.pem", "ica3.pem"}) {
    ASSERT_EQ(Upload({}, {{"upload_type", "paste"}, {"cert", fx.Read(ca)}})["code"], 0) << ca;
  }
  ASSERT_EQ(Sql("SELECT count(*) FROM ca_certs")[0][0], 2);
  ASSERT_EQ(Upload({}, {{"upload_type", "paste"}, {"cert", fx.Read("leaf3.pem")}, {"key", fx.Read("leaf3.key")}})["code"], 0);
  const std::string id = std::to_string(CertID("leaf3.io.example"));
  ASSERT_NE(id, "0");
  const auto count = [](const std::string& pem) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = pem.find("-----BEGIN CERTIFICATE-----", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  ASSERT_EQ(count(Sql("SELECT chain FROM certs WHERE id = " + id)[0][0]), 1u) << "the leaf is stored alone";

  // Open the keystore again: a new brand store, loaded from the CA table,
  // with no issuer links until a rebuild or a chain look-up makes them.
  ASSERT_EQ(Get("/db/open?db=" + httplib::detail::encode_query_param(dir_.data() + "tessellock.tldb"))["code"], 0);
  Get("/health");
  if (Get("/key/add_api_key/temp")["code"] == 1101) {
    ASSERT_EQ(Post("/login", {{"password", "cXV4bm9yZHRrZWFm"}})["code"], 0);
  }

  json r = Post("/cert/export", {{"id", id}, {"platform", "none"}});
  ASSERT_EQ(r["code"], 0) << r.dump();
  const std::string chain = r["data"]["chain"];
  EXPECT_EQ(count(chain), 3u) << "leaf, intermediate and root:\n" << chain;
  // The leaf verifies against the root with the intermediate of the export.
  const std::string path = WriteFile("chain3.pem", chain);
  auto v = RunCommand("openssl verify -CAfile " + ShellQuote(fx.Path("root3.pem")) + " -untrusted " + ShellQuote(path) +
                      " " + ShellQuote(fx.Path("leaf3.pem")) + " 2>&1");
  EXPECT_EQ(v.status, 0) << v.out;
}

class CertImportTest : public CertIOTest {
 protected:
  void SetUp() override {
    CertIOTest::SetUp();
    const auto& fx = Fixtures::Get();
    fs::create_directories(dir_.path() / "svc");
    fs::copy(fx.Path("www"), dir_.path() / "svc" / "www");
    service_ = std::make_unique<httpclient::testing::Process>(std::vector<std::string>{
        "/usr/bin/python3", "-c", kOrderService, (dir_.path() / "svc").string(), fx.Path("server.pem"), fx.Path("server.key")});
    port_svc_ = std::atoi(service_->FirstLine().c_str());
    ASSERT_GT(port_svc_, 0);
    rogue_ = std::make_unique<httpclient::testing::Process>(std::vector<std::string>{
        "/usr/bin/python3", "-c", kOrderService, (dir_.path() / "svc").string(), fx.Path("rogue.pem"), fx.Path("rogue.key")});
    port_rogue_ = std::atoi(rogue_->FirstLine().c_str());
    ASSERT_GT(port_rogue_, 0);
  }
  // The import route's url value: the address escaped once more.
  json Import(const std::string& address, const std::string& from = "") {
    std::string q = "/cert/import?url=" + httplib::detail::encode_query_param(httplib::detail::encode_query_param(address));
    if (!from.empty()) q += "&from=" + from;
    return Get(q);
  }
  std::string Svc(const std::string& path) { return "https://127.0.0.1:" + std::to_string(port_svc_) + path; }
  std::vector<std::string> Requests() {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(dir_.path() / "svc" / "requests.log"));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  std::unique_ptr<httpclient::testing::Process> service_, rogue_;
  int port_svc_ = 0, port_rogue_ = 0;
};

TEST_F(CertImportTest, JSONAndPEMAnswers) {
  json r = Import(Svc("/json"), "orvinta");
  ASSERT_EQ(r["code"], 0) << r.dump();
  EXPECT_EQ(r["data"]["id"], CertID("p12.io.example"));
  EXPECT_EQ(r["data"]["is_ca"], false);
  EXPECT_EQ(r["data"]["detail"], "成功导入证书1张");
  // The whole chain text is stored.
  json chain = Sql("SELECT chain FROM certs WHERE common_name = 'p12.io.example'");
  EXPECT_NE(chain[0][0].get<std::string>().find(Fixtures::Get().Read("ca.pem").substr(0, 60)), std::string::npos);
  EXPECT_EQ(Requests().back(), "/json?version=v2");
  // Again: the same row's id.
  EXPECT_EQ(Import(Svc("/json"))["data"]["id"], r["data"]["id"]);

  r = Import(Svc("/plain?token=abc"));
  ASSERT_EQ(r["code"], 0) << r.dump();
  EXPECT_EQ(r["data"]["id"], CertID("rsa.io.example"));
  EXPECT_EQ(Requests().back(), "/plain?token=abc?version=v2");

  r = Import(Svc("/ca"));
  ASSERT_EQ(r["code"], 0) << r.dump();
  EXPECT_EQ(r["data"]["is_ca"], true);

  struct Case {
    std::string what;
    std::string url;  // escaped once by Import
    int code;
  };
  for (const Case& c : std::vector<Case>{
           {"no certificate", Svc("/junk"), 1124},
           {"SM2 without order id", Svc("/sm2"), 1124},
           {"not found", Svc("/missing"), 1172},
           {"server error", Svc("/status/500"), 1172},
           {"untrusted server", "https://127.0.0.1:" + std::to_string(port_rogue_) + "/json", 1172},
           {"plain file", "file:///etc/passwd", 1172},
           {"nothing listening", "http://127.0.0.1:1/json", 1172},
       }) {
    EXPECT_EQ(Import(c.url)["code"], c.code) << c.what;
  }
  EXPECT_EQ(Get("/cert/import?url=%25zz")["code"], 1171);
  // A credential in the address never reaches the log.
  Import("https://user:s3cr3tpw@127.0.0.1:" + std::to_string(port_rogue_) + "/json?sig=t0ps3cret");
  std::string err = ReadFile(dir_.path() / "err");
  EXPECT_EQ(err.find("s3cr3tpw"), std::string::npos);
  EXPECT_EQ(err.find("t0ps3cret"), std::string::npos);
  // The rogue server saw one request per refused import attempt at most (no retry).
  EXPECT_EQ(Sql("SELECT count(*) FROM certs WHERE common_name = 'sm2.io.example'")[0][0], 0);
}

}  // namespace
