// The certificate routes of the running server: lists with usage masks,
// search, sort and paging, detail, tags, the trash, the issuer and signer
// lists, clone, the certificates of a CSR and the calendar reminder.
// Certificates are made with the openssl command (expired and near-expiry
// ones with Python's cryptography) and stored through the keystore core by
// the cert_seed tool; the stored issuers and chains are checked with
// openssl verify, the reminder file with Python's icalendar.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/helper/test_util.h"
#include "tests/server_harness.h"

namespace {

using namespace tltest;
using helper::testing::RunCommand;

// Fixtures made in one folder for the whole suite:
//   root.pem/.key       RSA root CA "Seed Root CA"
//   inter.pem/.key      RSA CA "Seed Issuing CA" under the root
//   rsa.pem             RSA server leaf "rsa.test.example" + inter + root + its key
//   mail.pem            ECDSA e-mail leaf "mail.test.example" (no key)
//   code.pem            ECDSA code-signing leaf "code.test.example" + its key
//   ecca.pem            ECDSA CA "Seed EC CA" with its key
//   sm2ca.pem           SM2 CA "Seed SM2 CA" with its key
//   sm2.pem             SM2 server leaf "sm2.test.example" + its key
//   soon.pem            EC leaf "soon, test; example" that expires in 3 days
//   expired.pem         EC leaf that expired yesterday
//   crlf.pem            EC leaf whose common name holds a line break
constexpr char kMakeFixtures[] = R"SH(set -e
ext() { printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\nsubjectAltName=DNS:%s\nextendedKeyUsage=%s\n' "$1" "$2" > "$1.ext"; }
caext='basicConstraints=critical,CA:TRUE'
openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.crt -days 60 -subj "/CN=Seed Root CA" \
  -addext "$caext" -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout inter.key -out inter.csr -subj "/CN=Seed Issuing CA" 2>/dev/null
printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n' > ca.ext
openssl x509 -req -in inter.csr -CA root.crt -CAkey root.key -CAcreateserial -days 50 -extfile ca.ext -out inter.crt 2>/dev/null
leaf() { # name cn eku newkey signer
  openssl req -newkey "$3" -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$2" 2>/dev/null
  ext "$2" "$4"
  openssl x509 -req -in "$1.csr" -CA "$5.crt" -CAkey "$5.key" -CAcreateserial -days 40 -extfile "$2.ext" -out "$1.crt" 2>/dev/null
}
leaf rsa rsa.test.example rsa:2048 serverAuth,clientAuth inter
)SH";

// The EC parameters the leaf helper needs are made first; kept apart so the
// script above stays readable.
constexpr char kMakeFixtures2[] = R"SH(set -e
ext() { printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\nsubjectAltName=DNS:%s\nextendedKeyUsage=%s\n' "$1" "$2" > "$1.ext"; }
openssl ecparam -name prime256v1 -out p256.param
ecleaf() { # name cn eku
  openssl req -newkey ec:p256.param -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$2" 2>/dev/null
  ext "$2" "$3"
  openssl x509 -req -in "$1.csr" -CA inter.crt -CAkey inter.key -CAcreateserial -days 40 -extfile "$2.ext" -out "$1.crt" 2>/dev/null
}
ecleaf mail mail.test.example emailProtection
ecleaf code code.test.example codeSigning
openssl req -x509 -newkey ec:p256.param -nodes -keyout ecca.key -out ecca.crt -days 60 -subj "/CN=Seed EC CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl req -x509 -newkey sm2 -nodes -keyout sm2ca.key -out sm2ca.crt -days 60 -subj "/CN=Seed SM2 CA" \
  -sm3 -sigopt distid:1234567812345678 \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl req -new -newkey sm2 -nodes -keyout sm2.key -out sm2.csr -subj "/CN=sm2.test.example" \
  -sm3 -sigopt distid:1234567812345678 2>/dev/null
ext sm2.test.example serverAuth
openssl x509 -req -in sm2.csr -CA sm2ca.crt -CAkey sm2ca.key -CAcreateserial -days 40 -extfile sm2.test.example.ext \
  -sm3 -sigopt distid:1234567812345678 -vfyopt distid:1234567812345678 -out sm2.crt 2>/dev/null
cat rsa.crt inter.crt root.crt rsa.key > rsa.pem
cat mail.crt inter.crt > mail.pem
cat code.crt code.key > code.pem
cat root.crt root.key > root.pem
cat inter.crt inter.key > inter.pem
cat ecca.crt ecca.key > ecca.pem
cat sm2ca.crt sm2ca.key > sm2ca.pem
cat sm2.crt sm2.key > sm2.pem
/usr/bin/python3 - <<'EOF'
import datetime
from cryptography import x509
from cryptography.x509.oid import NameOID
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
now = datetime.datetime.now(datetime.timezone.utc)
def make(name, cn, start, end):
    key = ec.generate_private_key(ec.SECP256R1())
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])
    cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(start).not_valid_after(end)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=False)
            .add_extension(x509.ExtendedKeyUsage([x509.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .sign(key, hashes.SHA256()))
    open(name + ".pem", "wb").write(cert.public_bytes(serialization.Encoding.PEM))
make("soon", "soon, test; example", now - datetime.timedelta(days=10), now + datetime.timedelta(days=3))
make("expired", "expired.test.example", now - datetime.timedelta(days=10), now - datetime.timedelta(days=1))
make("crlf", "crlf.test\r\nATTENDEE:mailto:x@example", now - datetime.timedelta(days=1), now + datetime.timedelta(days=20))
EOF
)SH";

// A single folder of fixture files for the whole test program, built on first use. Every test
// reads the same files through Path, and SetUp refuses to go on when ok is false.
class Fixtures {
 public:
  // The function-local static is built on the first call only, so both fixture scripts run at most
  // once per process, however many tests ask for them.
  static Fixtures& Get() {
    static Fixtures f;
    return f;
  }
  // Joins a file name onto the fixture folder. Callers use the .pem bundles for seeding and the
  // bare .crt files when they need the leaf alone.
  std::string Path(const std::string& name) const { return (dir_.path() / name).string(); }
  // True only when both scripts exited with status 0. A script that stops half way through (set
  // -e) leaves ok false, even though some of its files are already written.
  bool ok = false;

 private:
  // The two scripts must run in this order. The second one signs its EC leaves with inter.crt and
  // inter.key, and concatenates rsa.crt and root.crt, all of which the first one makes.
  Fixtures() {
    // The 2>&1 merges openssl's error output into r.out, so a failing step shows up in the EXPECT
    // message below.
    auto r1 = RunCommand("cd " + ShellQuote(dir_.path().string()) + " && sh -c " + ShellQuote(kMakeFixtures) + " 2>&1");
    auto r2 = RunCommand("cd " + ShellQuote(dir_.path().string()) + " && sh -c " + ShellQuote(kMakeFixtures2) + " 2>&1");
    // r2 runs even when r1 has failed, so the output of both scripts is printed on failure.
    ok = r1.status == 0 && r2.status == 0;
    EXPECT_TRUE(ok) << r1.out << r2.out;
  }
  // Lives as long as the static Fixtures object, so the files stay on disk for every test of the
  // run.
  TempDir dir_;
};

// Each test's server has a fake document opener: it records its arguments
// and fails while the file "opener_fails" exists.
class CertRoutesTest : public ApiTest {
 protected:
  // The opener script appends two lines per call to opener.log beside it: the argument count, then
  // the first argument. It exits 3 while opener_fails exists, and 0 otherwise. CalendarReminder
  // reads the log two lines at a time.
  CertRoutesTest() {
    opener_ = WriteFile("opener.sh",
                        "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" >> \"$(dirname \"$0\")/opener.log\"\n"
                        "[ -e \"$(dirname \"$0\")/opener_fails\" ] && exit 3\nexit 0\n");
    ::chmod(opener_.c_str(), 0755);
    // Created before the server starts, so that TMPDIR names an existing folder. CalendarReminder
    // counts the "tl-" folders the server makes in it.
    fs::create_directories(dir_.path() / "tmp");
    // Assigns the whole map and so replaces earlier entries. MissingOpenerTest changes
    // TL_DOC_OPENER in its own constructor, which runs after this one, so its value wins.
    extra_env_ = {{"TL_DOC_OPENER", opener_}, {"TMPDIR", (dir_.path() / "tmp").string()}};
  }
  // The fixture check comes before ApiTest::SetUp. A fatal failure returns early, no server is
  // started, and googletest skips the test body.
  void SetUp() override {
    ASSERT_TRUE(Fixtures::Get().ok);
    ApiTest::SetUp();
  }

  // Stores the fixture files through the core; returns their leaf row ids.
  std::map<std::string, int64_t> Seed(const std::vector<std::string>& names) {
    // Runs the cert_seed tool against this test's own database and resource folder, with the store
    // command followed by the fixture files.
    std::string cmd = "TL_DB_PATH=" + ShellQuote(dir_.data()) + " TL_RESOURCE_PATH=" +
                      ShellQuote((dir_.path() / "res").string()) + " " + ShellQuote(Binary() + "_cert_seed") + " store";
    // The files are passed in the order of names. The id parsing below relies on that order to
    // pair each id with its name.
    for (const auto& n : names) cmd += " " + ShellQuote(Fixtures::Get().Path(n + ".pem"));
    // Output and errors are merged so the EXPECTs below can show everything on failure.
    auto r = RunCommand(cmd + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    // Pairs ids with names by position. For names {"root", "rsa"} and output lines "id:3" and then
    // "id:7", the result is root=3 and rsa=7.
    std::map<std::string, int64_t> ids;
    std::istringstream in(r.out);
    std::size_t next = 0;
    // The loop stops once every name has an id. Any further "id:" lines in the output are ignored.
    for (std::string line; std::getline(in, line) && next < names.size();) {
      // This is a prefix test for "id:". std::atoll reads the digits after the three-character
      // prefix and gives 0 when the text there is not a number.
      if (line.rfind("id:", 0) == 0) ids[names[next++]] = std::atoll(line.c_str() + 3);
    }
    // A short count fails the test, but the map is still returned. A name without an id then reads
    // as 0 through operator[] in the caller.
    EXPECT_EQ(next, names.size()) << r.out;
    return ids;
  }

  // Collects the common_name of each entry of "certs" in the server's order. Tests wrap it in
  // Sorted when the order does not matter.
  std::vector<std::string> Names(const json& list) {
    std::vector<std::string> out;
    // The "certs" member is expected to exist. On a refused request, data is null, and callers
    // check the code before calling this.
    for (const auto& c : list["certs"]) out.push_back(c["common_name"]);
    return out;
  }
  std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  // Returns the body as text, not parsed. DetailShapeAndCodes needs the raw text to find duplicate
  // keys, because a parsed object holds each key only once. A failed request gives an empty
  // string, and json::parse then throws.
  std::string RawGet(const std::string& path) {
    auto res = cli_->Get("/api/v1" + path, Headers());
    return res ? res->body : "";
  }
  // The stored DER of a row as PEM, written to a file of the test's folder.
  std::string StoredPEM(const std::string& table, int64_t id, const std::string& name) {
    // hex() carries the BLOB through the JSON answer as text, and FromHex turns it back into raw
    // bytes. The public_key column is then read by openssl x509 as a DER certificate.
    json rows = Sql("SELECT hex(public_key) FROM " + table + " WHERE id = " + std::to_string(id));
    // Expects exactly one row. rows[0] below assumes this holds.
    EXPECT_EQ(rows.size(), 1u);
    std::string der = helper::testing::FromHex(rows[0][0].get<std::string>());
    std::string der_path = WriteFile(name + ".der", der);
    std::string pem_path = (dir_.path() / (name + ".pem")).string();
    // openssl converts the DER to PEM so that openssl verify can read it like the fixture files.
    // The PEM is written next to the DER in the test's folder.
    auto r = RunCommand("openssl x509 -inform DER -in " + ShellQuote(der_path) + " -out " + ShellQuote(pem_path) + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    return pem_path;
  }

  // Switches the server's language through a JSON body. The callers expect code 201 from it.
  json Language(const std::string& lang) {
    return Answer(cli_->Post("/api/v1/language", Headers(), "{\"language\":\"" + lang + "\"}", "application/json"));
  }

  // Path of the fake opener script in the test's folder, written by the constructor.
  std::string opener_;
};

// The eight bundles that are not time-sensitive. They seed four CAs (root, inter, ecca, sm2ca) and
// four leaves (rsa, mail, code, sm2). The soon, expired and crlf files are left to
// CalendarReminder.
const std::vector<std::string> kAll = {"root", "inter", "ecca", "sm2ca", "rsa", "mail", "code", "sm2"};

TEST_F(CertRoutesTest, ListMasksSearchSortAndPaging) {
  Seed(kAll);
  struct Case {
    std::string query;
    int code;
    // These must already be in sorted order, because the answer is compared after Sorted.
    std::vector<std::string> names;  // sorted
  };
  const std::vector<std::string> cas = {"Seed EC CA", "Seed Issuing CA", "Seed Root CA", "Seed SM2 CA"};
  // Only a lowercase value counts: cert_type=WEB is refused with 1000, and is_ca=TRUE lists the
  // leaves as if is_ca were absent. web picks rsa (serverAuth,clientAuth) and sm2 (serverAuth).
  // The CAs have no extendedKeyUsage, and all four of them match web.
  for (const Case& c : std::vector<Case>{
           {"", 0, {"code.test.example", "mail.test.example", "rsa.test.example", "sm2.test.example"}},
           {"&cert_type=all", 0, {"code.test.example", "mail.test.example", "rsa.test.example", "sm2.test.example"}},
           {"&cert_type=web", 0, {"rsa.test.example", "sm2.test.example"}},
           {"&cert_type=mail", 0, {"mail.test.example"}},
           {"&cert_type=code", 0, {"code.test.example"}},
           {"&cert_type=doc", 0, {}},
           {"&cert_type=client", 1000, {}},
           {"&cert_type=WEB", 1000, {}},
           {"&is_ca=true&cert_type=client", 1000, {}},
           {"&is_ca=true&cert_type=web", 0, cas},
           {"&is_ca=true", 0, cas},
           {"&is_ca=TRUE", 0, {"code.test.example", "mail.test.example", "rsa.test.example", "sm2.test.example"}},
           {"&key=ail.test", 0, {"mail.test.example"}},
           {"&key=Issuing&is_ca=true", 0, {"Seed Issuing CA"}},
           {"&key=no-such-text", 0, {}},
       }) {
    // One page of 10 is enough to hold every seeded row, so count and names can be compared in
    // full.
    json r = Get("/cert/list?page=1&pagesize=10" + c.query);
    ASSERT_EQ(r["code"], c.code) << c.query << r.dump();
    // A refused request must carry null data, not an empty list.
    if (c.code != 0) {
      EXPECT_TRUE(r["data"].is_null());
      continue;
    }
    EXPECT_EQ(r["data"]["count"], c.names.size()) << c.query;
    ASSERT_TRUE(r["data"]["certs"].is_array()) << c.query << r.dump();
    EXPECT_EQ(Sorted(Names(r["data"])), c.names) << c.query;
  }

  // Paging is checked first.
  for (const std::string q : {"page=0&pagesize=10", "page=1", "page=x&pagesize=1&cert_type=client"}) {
    // The third query joins a bad page with a cert_type that alone gives 1000. The answer is 1110,
    // which shows page checking wins. A missing pagesize is refused like page=0.
    EXPECT_EQ(Get("/cert/list?" + q)["code"], 1110) << q;
  }
  json p1 = Get("/cert/list?page=1&pagesize=3&order_by=common_name&order=asc");
  // Uppercase ASC is accepted for the sort direction, unlike the uppercase values refused for
  // cert_type.
  json p2 = Get("/cert/list?page=2&pagesize=3&order_by=common_name&order=ASC");
  // count is the total number of matching rows (4), not the size of this page (3).
  EXPECT_EQ(p1["data"]["count"], 4);
  EXPECT_EQ(Names(p1["data"]), (std::vector<std::string>{"code.test.example", "mail.test.example", "rsa.test.example"}));
  EXPECT_EQ(Names(p2["data"]), (std::vector<std::string>{"sm2.test.example"}));
  json desc = Get("/cert/list?page=1&pagesize=10&order_by=common_name&order=desc");
  EXPECT_EQ(Names(desc["data"]),
            (std::vector<std::string>{"sm2.test.example", "rsa.test.example", "mail.test.example", "code.test.example"}));
  // An unknown column or direction lists newest first, as without a sort.
  json newest = Get("/cert/list?page=1&pagesize=10");
  // The third value carries SQL in the column name. It must give the same data as no sort at all,
  // and the later count of 4 shows the certs table is still there.
  for (const std::string q : {"order_by=no_such_column&order=asc", "order_by=common_name&order=up",
                              "order_by=common_name;DROP TABLE certs&order=asc"}) {
    EXPECT_EQ(Get("/cert/list?page=1&pagesize=10&" + q)["data"], newest["data"]) << q;
  }
  EXPECT_EQ(Get("/cert/list?page=1&pagesize=10&cert_type=all")["data"]["count"], 4);
}

TEST_F(CertRoutesTest, DetailShapeAndCodes) {
  auto ids = Seed({"root", "inter", "rsa"});
  // The rsa leaf has inter and root stored with it, so the detail has a full row to show.
  std::string body = RawGet("/cert/detail?id=" + std::to_string(ids["rsa"]));
  json r = json::parse(body);
  ASSERT_EQ(r["code"], 0) << body;
  const json& d = r["data"];
  // Every key once: the certificate's own keys first, the row's after them.
  std::vector<std::string> keys;
  // Collects the keys in the order the parsed object gives them back.
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  std::set<std::string> unique(keys.begin(), keys.end());
  EXPECT_EQ(unique.size(), keys.size());
  // Searches the raw body for each key twice. A second match after the first means the server
  // wrote that key twice, which the parsed object cannot show.
  for (const std::string k : {"\"not_before\":", "\"not_after\":", "\"sign_algo\":", "\"pub_len\":", "\"brand_name\":"}) {
    std::size_t first = body.find(k);
    ASSERT_NE(first, std::string::npos) << k;
    EXPECT_EQ(body.find(k, first + 1), std::string::npos) << k << " twice";
  }
  EXPECT_EQ(keys.front(), "subject");
  // The row's own keys, which must close the object in exactly this order after the certificate's
  // keys.
  const std::vector<std::string> own = {"id",          "not_before",   "not_after",    "pub_len",     "sign_algo",
                                        "brand_name",  "cert_type",    "key_usage",    "ext_key_usage", "key_id",
                                        "access_at",   "access_count", "last_cert_id", "create_at",   "tag",
                                        "is_test",     "private_key_exist"};
  ASSERT_GE(keys.size(), own.size());
  // Compares only the last own.size() keys. The certificate's keys before them can vary in number.
  EXPECT_EQ(std::vector<std::string>(keys.end() - own.size(), keys.end()), own);
  EXPECT_EQ(d["id"], ids["rsa"]);
  EXPECT_EQ(d["subject"]["common_name"], "rsa.test.example") << d["subject"].dump();
  EXPECT_EQ(d["pub_len"], "2048 bits");
  // rsa.pem carries the leaf's private key, so this must be true and key_id must not be 0.
  EXPECT_TRUE(d["private_key_exist"].get<bool>());
  EXPECT_NE(d["key_id"], 0);
  EXPECT_EQ(d["sans"], "rsa.test.example");
  // The value 2 bit must be set for this leaf made with serverAuth and clientAuth. Other bits may
  // also be set.
  EXPECT_EQ(d["cert_type"].get<int>() & 2, 2);
  // The display form of the validity, checked against openssl's dates.
  auto end = RunCommand("openssl x509 -noout -enddate -dateopt iso_8601 -in " +
                        ShellQuote(Fixtures::Get().Path("rsa.crt")));
  // openssl prints "notAfter=" (9 characters) and then an ISO date. substr(9, 19) keeps
  // "YYYY-MM-DD HH:MM:SS" and drops the zone suffix, which is the form not_after must have.
  EXPECT_EQ(d["not_after"].get<std::string>(), end.out.substr(9, 19)) << end.out;

  // With is_ca=true the id is looked up among the CA rows, where root was stored.
  json ca = Get("/cert/detail?is_ca=true&id=" + std::to_string(ids["root"]));
  ASSERT_EQ(ca["code"], 0);
  EXPECT_TRUE(ca["data"]["is_ca"].get<bool>());
  EXPECT_EQ(ca["data"]["subject"]["common_name"], "Seed Root CA");

  // A missing id, zero, a non-number and a fraction are all refused as bad input with 1111.
  for (const std::string q : {"", "?id=0", "?id=x", "?id=1.5"}) EXPECT_EQ(Get("/cert/detail" + q)["code"], 1111) << q;
  EXPECT_EQ(Get("/cert/detail?id=99999")["code"], 1);
  json missing = Get("/cert/detail?id=99999");
  // The default language is zh, so the error text is the zh catalogue entry for code 1.
  EXPECT_EQ(missing["error"], Catalogue("zh", "1"));
}

TEST_F(CertRoutesTest, TagFromTheFormOnly) {
  auto ids = Seed({"root", "mail"});
  const std::string leaf = std::to_string(ids["mail"]);
  // id and tags travel in the form body. The answer 201 is checked, and then the stored column.
  EXPECT_EQ(Post("/cert/tag", {{"id", leaf}, {"tags", "prod,mail"}})["code"], 201);
  // The tags text is stored exactly as sent, commas included.
  EXPECT_EQ(Sql("SELECT tags FROM certs WHERE id = " + leaf)[0][0], "prod,mail");
  // An is_ca field in the form sends the tag to the ca_certs table instead of certs.
  EXPECT_EQ(Post("/cert/tag", {{"id", std::to_string(ids["root"])}, {"tags", "anchor"}, {"is_ca", "true"}})["code"], 201);
  EXPECT_EQ(Sql("SELECT tags FROM ca_certs WHERE id = " + std::to_string(ids["root"]))[0][0], "anchor");
  // The search finds tags.
  EXPECT_EQ(Get("/cert/list?page=1&pagesize=10&key=prod")["data"]["count"], 1);
  // id in the query, not the form: refused.
  auto res = cli_->Post("/api/v1/cert/tag?id=" + leaf + "&tags=x", Headers(), "", "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body)["code"], 1111);
  // An empty id counts as missing. A negative id is refused like zero.
  for (const std::string id : {"0", "-1", "x", ""}) EXPECT_EQ(Post("/cert/tag", {{"id", id}, {"tags", "t"}})["code"], 1111);
  EXPECT_EQ(Sql("SELECT tags FROM certs WHERE id = " + leaf)[0][0], "prod,mail");
}

TEST_F(CertRoutesTest, TrashRoundTripOnBothTables) {
  auto ids = Seed({"root", "inter", "rsa", "mail"});
  // is_ca is the query suffix for the table, id is the row moved around, and other is the table's
  // second row used to test emptying the trash.
  struct Table {
    std::string is_ca;
    int64_t id;
    int64_t other;
  };
  // Two rounds: leaves (rsa, mail) and CAs (inter, root). Seeding root, inter, rsa and mail leaves
  // exactly two rows in each table, which the counts 1 and 2 below depend on.
  for (const Table& t : std::vector<Table>{{"", ids["rsa"], ids["mail"]}, {"&is_ca=true", ids["inter"], ids["root"]}}) {
    const std::string id = std::to_string(t.id);
    // Deleting from the list moves the row to the trash with 202. The list then shows the one row
    // left.
    EXPECT_EQ(Delete("/cert/delete?id=" + id + t.is_ca)["code"], 202) << t.is_ca;
    json trash = Get("/trash/cert/list?page=1&pagesize=10" + t.is_ca);
    ASSERT_EQ(trash["code"], 0);
    EXPECT_EQ(trash["data"]["count"], 1);
    EXPECT_EQ(trash["data"]["certs"][0]["id"], t.id);
    EXPECT_EQ(Get("/cert/list?page=1&pagesize=10" + t.is_ca)["data"]["count"], 1);
    // Put back uses GET and answers 203. Afterwards the list holds both rows again and the trash
    // is empty.
    EXPECT_EQ(Get("/trash/cert/put_back?id=" + id + t.is_ca)["code"], 203);
    EXPECT_EQ(Get("/cert/list?page=1&pagesize=10" + t.is_ca)["data"]["count"], 2);
    json empty_trash = Get("/trash/cert/list?page=1&pagesize=10" + t.is_ca);
    EXPECT_EQ(empty_trash["data"]["count"], 0);
    EXPECT_TRUE(empty_trash["data"]["certs"].is_array());
    // Delete for good, then the same id again answers 202.
    EXPECT_EQ(Delete("/cert/delete?id=" + id + t.is_ca)["code"], 202);
    EXPECT_EQ(Delete("/trash/cert/delete?id=" + id + t.is_ca)["code"], 202);
    EXPECT_EQ(Delete("/trash/cert/delete?id=" + id + t.is_ca)["code"], 202);
    EXPECT_EQ(Get("/trash/cert/list?page=1&pagesize=10" + t.is_ca)["data"]["count"], 0);
    // Empty removes what is in the trash of that table only.
    EXPECT_EQ(Delete("/cert/delete?id=" + std::to_string(t.other) + t.is_ca)["code"], 202);
    // x=1 gives the query string a first parameter, so the "&is_ca=true" suffix has something to
    // follow.
    EXPECT_EQ(Delete("/trash/cert/empty?x=1" + t.is_ca)["code"], 202);
    EXPECT_EQ(Get("/trash/cert/list?page=1&pagesize=10" + t.is_ca)["data"]["count"], 0);
    // After the other row is trashed and the trash emptied, neither list nor trash holds a row of
    // this table.
    EXPECT_EQ(Get("/cert/list?page=1&pagesize=10" + t.is_ca)["data"]["count"], 0);
  }
  // Missing rows and bad ids.
  EXPECT_EQ(Delete("/cert/delete?id=99999")["code"], 1);
  // A missing CA row answers 1 on put back, just as a missing leaf does on delete.
  EXPECT_EQ(Get("/trash/cert/put_back?id=99999&is_ca=true")["code"], 1);
  for (const std::string path : {"/cert/delete", "/trash/cert/delete"}) {
    // A missing, zero or non-number id is refused with 1111 on both delete routes.
    for (const std::string q : {"", "?id=0", "?id=z"}) EXPECT_EQ(Delete(path + q)["code"], 1111) << path << q;
  }
  EXPECT_EQ(Get("/trash/cert/put_back?id=0")["code"], 1111);
  // Page checking applies to the trash list too.
  EXPECT_EQ(Get("/trash/cert/list?page=0&pagesize=1")["code"], 1110);
  // The activity log records the moves.
  json log = Sql("SELECT count(*) FROM logs");
  // The two rounds send fourteen move requests, some of them on rows already gone. Only more than
  // six log rows are required.
  EXPECT_GT(log[0][0].get<int>(), 6);
}

TEST_F(CertRoutesTest, IssuerListAndStoredChainVerify) {
  auto ids = Seed(kAll);
  struct Case {
    std::string algo;
    std::vector<std::string> names;
  };
  // sign_algo must match exactly: "rsa" finds nothing, and an empty value gives an empty list. A
  // quoted OR clause also gives an empty list rather than every row. Leaves such as
  // rsa.test.example are not listed, only CAs.
  for (const Case& c : std::vector<Case>{{"RSA", {"Seed Issuing CA", "Seed Root CA"}},
                                         {"ECDSA", {"Seed EC CA"}},
                                         {"SM2", {"Seed SM2 CA"}},
                                         {"", {}},
                                         {"rsa", {}},
                                         {"RSA' OR '1'='1", {}}}) {
    // Encoding the value lets quotes, spaces and '=' reach the server as one parameter.
    json r = Get("/cert/ca/issuer?sign_algo=" + httplib::detail::encode_query_param(c.algo));
    ASSERT_EQ(r["code"], 0) << c.algo;
    EXPECT_EQ(r["data"]["count"], c.names.size()) << c.algo;
    EXPECT_TRUE(r["data"]["certs"].is_array());
    EXPECT_EQ(Sorted(Names(r["data"])), c.names) << c.algo;
  }
  // The stored issuers verify the stored leaf.
  json rsa = Get("/cert/ca/issuer?sign_algo=RSA");
  std::map<std::string, std::string> pem;
  for (const auto& c : rsa["data"]["certs"]) {
    EXPECT_TRUE(c["private_key_exist"].get<bool>());
    EXPECT_TRUE(c["is_ca"].get<bool>());
    // Each stored CA is written out as PEM under a name chosen from its common name, for openssl
    // verify below.
    pem[c["common_name"]] = StoredPEM("ca_certs", c["id"], c["common_name"] == "Seed Root CA" ? "root_s" : "inter_s");
  }
  std::string leaf = StoredPEM("certs", ids["rsa"], "leaf_s");
  // The stored root is the trust anchor and the stored issuing CA is the intermediate. Passing
  // shows the bytes in the database are the real certificates and that they link.
  auto v = RunCommand("openssl verify -CAfile " + ShellQuote(pem["Seed Root CA"]) + " -untrusted " +
                      ShellQuote(pem["Seed Issuing CA"]) + " " + ShellQuote(leaf) + " 2>&1");
  EXPECT_EQ(v.status, 0) << v.out;
  // The chain text stored with the leaf: leaf, issuing CA, root.
  json chain = Sql("SELECT chain FROM certs WHERE id = " + std::to_string(ids["rsa"]));
  std::string chain_path = WriteFile("chain_s.pem", chain[0][0].get<std::string>());
  // grep -c prints the number of lines holding the marker. "3\n" means the leaf, the issuing CA
  // and the root are all in the stored text.
  auto count = RunCommand("grep -c 'BEGIN CERTIFICATE' " + ShellQuote(chain_path));
  EXPECT_EQ(count.out, "3\n");
  // The chain file serves both as the pool of intermediates and as the certificate to check,
  // against the stored root.
  v = RunCommand("openssl verify -CAfile " + ShellQuote(pem["Seed Root CA"]) + " -untrusted " + ShellQuote(chain_path) +
                 " " + ShellQuote(chain_path) + " 2>&1");
  EXPECT_EQ(v.status, 0) << v.out;

  // Signers: RSA certificates with a key, end-entity first, then CAs.
  json sign = Get("/cert/sign/list");
  ASSERT_EQ(sign["code"], 0) << sign.dump();
  ASSERT_TRUE(sign["data"].contains("sign_cert_list"));
  const json& list = sign["data"]["sign_cert_list"];
  EXPECT_EQ(list["count"], 3);
  auto names = Names(list);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], "rsa.test.example");
  // The end-entity comes first. The order of the two CAs after it is not fixed, so they are
  // compared sorted.
  EXPECT_EQ(Sorted({names[1], names[2]}), (std::vector<std::string>{"Seed Issuing CA", "Seed Root CA"}));
}

TEST_F(CertRoutesTest, CloneAndCSRRelatedCertificates) {
  auto ids = Seed({"root", "inter", "rsa", "mail"});
  const std::string id = std::to_string(ids["rsa"]);
  // rsa.pem carries its private key, so the stored row must have a key id.
  const int64_t key_id = Sql("SELECT key_id FROM certs WHERE id = " + id)[0][0];
  ASSERT_NE(key_id, 0);
  struct Case {
    std::string flag;
    int64_t priv_key_id;
  };
  // Only the exact text "true" reuses the old key and returns its id. "TRUE", "1" and an empty
  // value all give 0.
  for (const Case& c : std::vector<Case>{{"true", key_id}, {"TRUE", 0}, {"1", 0}, {"", 0}}) {
    json r = Get("/cert/clone?id=" + id + "&use_old_key=" + c.flag);
    ASSERT_EQ(r["code"], 0) << r.dump();
    const json& m = r["data"];
    std::vector<std::string> keys;
    for (const auto& [k, v] : m.items()) keys.push_back(k);
    // The whole key list is compared, so an added, missing or reordered field fails the test. The
    // spellings are the API's own.
    EXPECT_EQ(keys, (std::vector<std::string>{"common_name", "originization", "originization_unit", "province",
                                              "locality", "country", "sans", "email", "sign_hash", "key_algo",
                                              "key_strength", "ocsp_must_staple", "cert_id", "priv_key_id"}));
    EXPECT_EQ(m["common_name"], "rsa.test.example");
    // sans comes back as an array here, while the detail route gives it as text.
    EXPECT_EQ(m["sans"], json::array({"rsa.test.example"}));
    EXPECT_EQ(m["key_algo"], "RSA");
    EXPECT_EQ(m["key_strength"], 2048);
    EXPECT_EQ(m["ocsp_must_staple"], false);
    EXPECT_EQ(m["cert_id"], ids["rsa"]);
    EXPECT_EQ(m["priv_key_id"], c.priv_key_id) << c.flag;
  }
  // A missing, zero or non-number id is refused with 1111. A missing row answers 1.
  for (const std::string q : {"", "?id=0", "?id=x"}) EXPECT_EQ(Get("/cert/clone" + q)["code"], 1111) << q;
  EXPECT_EQ(Get("/cert/clone?id=99999")["code"], 1);

  // Certificates of a CSR: none stored with one, so an empty page.
  json r = Get("/csr/related_cert?page=1&pagesize=10&csr_id=5");
  ASSERT_EQ(r["code"], 0);
  EXPECT_EQ(r["data"]["count"], 0);
  EXPECT_TRUE(r["data"]["certs"].is_array());
  // The csr_id is set straight in the database so the route has a row to find.
  Sql("UPDATE certs SET csr_id = 5 WHERE id = " + std::to_string(ids["mail"]));
  r = Get("/csr/related_cert?page=1&pagesize=10&csr_id=5");
  EXPECT_EQ(r["data"]["count"], 1);
  EXPECT_EQ(Names(r["data"]), std::vector<std::string>{"mail.test.example"});
  EXPECT_EQ(Get("/csr/related_cert?page=1&pagesize=10&csr_id=0")["code"], 1111);
  EXPECT_EQ(Get("/csr/related_cert?page=1&pagesize=10")["code"], 1111);
  // page=0 together with a bad csr_id answers 1110, so paging is checked before the csr_id.
  EXPECT_EQ(Get("/csr/related_cert?page=0&pagesize=10&csr_id=x")["code"], 1110);
}

// The reminder file: parsed by icalendar; prints the line count, whether a
// final LF is there, DTSTART, DTEND, the summary, the description and the
// UIDs of the event and its alarms.
constexpr char kReadCalendar[] = R"PY(
import sys, json, icalendar
raw = open(sys.argv[1], "rb").read()
cal = icalendar.Calendar.from_ical(raw)
ev = [c for c in cal.walk("VEVENT")][0]
alarms = [c for c in ev.walk("VALARM")]
print(json.dumps({
  "lines": len(raw.split(b"\n")), "crs": raw.count(b"\r"), "final_lf": raw.endswith(b"\n"),
  "dtstart": ev.decoded("DTSTART").strftime("%Y%m%dT%H%M%SZ"),
  "dtend": ev.decoded("DTEND").strftime("%Y%m%dT%H%M%SZ"),
  "summary": str(ev["SUMMARY"]), "description": str(ev["DESCRIPTION"]), "uid": str(ev["UID"]),
  "alarm_uids": [str(a["UID"]) for a in alarms], "actions": [str(a["ACTION"]) for a in alarms],
  "attendee": "ATTENDEE" in ev,
}))
)PY";

TEST_F(CertRoutesTest, CalendarReminder) {
  // The three time-sensitive files are seeded with the RSA chain. The expired one is used only for
  // the refusal near the end.
  auto ids = Seed({"root", "inter", "rsa", "soon", "expired", "crlf"});
  const fs::path log = dir_.path() / "opener.log";
  // The folders the server made in TMPDIR, recognised by their "tl-" prefix. Each successful or
  // failed opener call adds one.
  auto folders = [&] {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_.path() / "tmp")) {
      if (e.path().filename().string().rfind("tl-", 0) == 0) out.push_back(e.path());
    }
    return out;
  };
  // Two lines per opener call: the argument count, then the path.
  auto recorded = [&] {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(log));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  };
  // The certificate's notAfter shifted by a number of days, as YYYYMMDD, worked out with Python's
  // cryptography independently of the server.
  auto expected_date = [&](const std::string& pem, int days) {
    auto r = RunCommand("/usr/bin/python3 -c " +
                        ShellQuote("import sys, datetime; from cryptography import x509; "
                                   "c = x509.load_pem_x509_certificate(open(sys.argv[1], 'rb').read()); "
                                   "print((c.not_valid_after + datetime.timedelta(days=int(sys.argv[2]))).strftime('%Y%m%d'))") +
                        " " + ShellQuote(Fixtures::Get().Path(pem)) + " " + std::to_string(days));
    EXPECT_EQ(r.status, 0);
    return r.out.substr(0, 8);
  };

  struct Case {
    std::string name;
    std::string pem;
    std::string cn_in_text;
  };
  int calls = 0;
  for (const Case& c : std::vector<Case>{{"rsa", "rsa.crt", "rsa.test.example"},
                                         {"soon", "soon.pem", "soon, test; example"},
                                         {"crlf", "crlf.pem", "crlf.testATTENDEE:mailto:x@example"}}) {
    json r = Get("/cert/return_alert?id=" + std::to_string(ids[c.name]));
    ASSERT_EQ(r["code"], 0) << c.name << r.dump();
    EXPECT_EQ(r["data"], Catalogue("zh", "即将使用系统默认日历程序打开"));
    ++calls;
    auto lines = recorded();
    // Each call so far has added exactly two lines, so the latest pair sits at 2*calls-2 and
    // 2*calls-1.
    ASSERT_EQ(lines.size(), 2u * calls);
    EXPECT_EQ(lines[2 * calls - 2], "1") << "one argument";
    const std::string file = lines[2 * calls - 1];
    EXPECT_EQ(fs::path(file).filename(), "event.ics");
    EXPECT_EQ(fs::path(file).parent_path().parent_path(), dir_.path() / "tmp");
    EXPECT_EQ(fs::path(file).parent_path().filename().string().rfind("tl-", 0), 0u);
    auto read = RunCommand("/usr/bin/python3 -c " + ShellQuote(kReadCalendar) + " " + ShellQuote(file) + " 2>&1");
    ASSERT_EQ(read.status, 0) << read.out;
    json cal = json::parse(read.out);
    // With no final LF, splitting on LF gives exactly the line count (28). crs 0 means every line
    // ends with LF alone.
    EXPECT_EQ(cal["lines"], 28);
    EXPECT_EQ(cal["crs"], 0);
    EXPECT_FALSE(cal["final_lf"].get<bool>());
    // If the certificate ends on day D, the event starts on D−7 at 10:00:00 UTC and ends on D+7 at
    // 23:59:00 UTC.
    EXPECT_EQ(cal["dtstart"], expected_date(c.pem, -7) + "T100000Z");
    EXPECT_EQ(cal["dtend"], expected_date(c.pem, 7) + "T235900Z");
    EXPECT_EQ(cal["summary"], "证书到期提醒");
    EXPECT_EQ(cal["description"], "您的证书(" + c.cn_in_text + ")即将到期，请您及时续期，以免影响您的正常使用。");
    // Both alarms reuse the event's UID.
    EXPECT_EQ(cal["alarm_uids"], json::array({cal["uid"], cal["uid"]}));
    EXPECT_EQ(cal["actions"], json::array({"AUDIO", "DISPLAY"}));
    EXPECT_FALSE(cal["attendee"].get<bool>());
    std::string text = ReadFile(file);
    // The X-WR-ALARMUID line is checked in the raw text because of its exact form, with a space
    // after the colon.
    EXPECT_NE(text.find("\nX-WR-ALARMUID: "), std::string::npos);
  }
  // Twice the same certificate: two folders, two different events.
  ASSERT_EQ(Get("/cert/return_alert?id=" + std::to_string(ids["rsa"]))["code"], 0);
  auto lines = recorded();
  // lines[1] is the first rsa file. The latest one differs even though the certificate is the
  // same.
  EXPECT_NE(ReadFile(lines[1]), ReadFile(lines.back()));
  const std::size_t made = folders().size();
  // Three calls in the loop plus the repeat give four folders, one per call.
  EXPECT_EQ(made, 4u);

  // English texts follow the language.
  ASSERT_EQ(Language("en")["code"], 201);
  ASSERT_EQ(Get("/cert/return_alert?id=" + std::to_string(ids["rsa"]))["code"], 0);
  auto en = RunCommand("/usr/bin/python3 -c " + ShellQuote(kReadCalendar) + " " + ShellQuote(recorded().back()) + " 2>&1");
  EXPECT_EQ(json::parse(en.out)["summary"], "Certificate expiration reminder");
  // Switching back to zh keeps the later Catalogue("zh", ...) checks valid.
  ASSERT_EQ(Language("zh")["code"], 201);

  // Expired: 1140 and no file; ids checked first; a missing row is 1.
  EXPECT_EQ(Get("/cert/return_alert?id=" + std::to_string(ids["expired"]))["code"], 1140);
  for (const std::string q : {"?id=0", "?id=-2", "?id=x", ""}) EXPECT_EQ(Get("/cert/return_alert" + q)["code"], 1111) << q;
  EXPECT_EQ(Get("/cert/return_alert?id=99999")["code"], 1);
  // Only the English call added a folder. The expired certificate, the bad ids and the missing row
  // made none.
  EXPECT_EQ(folders().size(), made + 1);

  // A failing opener: 1163, the folder stays.
  WriteFile("opener_fails", "");
  json failed = Get("/cert/return_alert?id=" + std::to_string(ids["rsa"]));
  EXPECT_EQ(failed["code"], 1163);
  EXPECT_EQ(failed["error"], Catalogue("zh", "1163"));
  // The failed call still made its folder and left it in place.
  EXPECT_EQ(folders().size(), made + 2);
}

// An opener that is not there answers 1163.
class MissingOpenerTest : public CertRoutesTest {
 protected:
  // Runs after the CertRoutesTest constructor, so this path replaces the script. TMPDIR is left as
  // the base constructor set it.
  MissingOpenerTest() { extra_env_["TL_DOC_OPENER"] = (dir_.path() / "no-such-opener").string(); }
};

TEST_F(MissingOpenerTest, Answers1163) {
  // soon still has three days left, so the request gets past the expiry check and fails only when
  // the opener cannot be run.
  auto ids = Seed({"soon"});
  EXPECT_EQ(Get("/cert/return_alert?id=" + std::to_string(ids["soon"]))["code"], 1163);
}

}  // namespace
