// The conversion tool routes of the running server: format conversion into
// zip archives, key matching and SM2 envelope decryption. Fixtures are made
// with the openssl command and keytool; what the server writes is opened with
// unzip, 7z, openssl pkcs12 -legacy and keytool.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "pkg/helper/test_util.h"
#include "tests/server_harness.h"

namespace {

using json = nlohmann::json;
using namespace tltest;
using helper::testing::HaveCommand;
using helper::testing::RunCommand;

constexpr char kLeafName[] = "tools.example.com";

// Certificates and keys of the tests, made by the openssl command and
// keytool in the test's folder:
//   ca.pem ca.key         self-signed EC CA
//   leaf.pem leaf.key     RSA leaf "tools.example.com" signed by the CA
//   leaf_enc.key          leaf.key as encrypted PKCS#8, password "keypass"
//   leaf_legacy.key       leaf.key as legacy-encrypted PEM, password "keypass"
//   other.key             an EC key that belongs to nothing
//   src.p12               leaf, key and CA, password "p12pass"
//   src.jks               the same as JKS, password "jkspass"
//   sign.key sign_sec1.pem   an SM2 signing key as PKCS#8 and as SEC 1
//   enc.key               the SM2 encryption key the envelope carries
//   envelope.b64          its GM/T 0009 envelope for sign.key
constexpr char kMakeFixtures[] = R"SH(set -e
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem \
  -subj "/CN=Tools Test CA" -days 30 -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr -subj "/CN=tools.example.com" 2>/dev/null
printf 'subjectAltName=DNS:tools.example.com\nbasicConstraints=CA:FALSE\n' > leaf.ext
openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -extfile leaf.ext -out leaf.pem 2>/dev/null
openssl pkey -in leaf.key -aes256 -passout pass:keypass -out leaf_enc.key
openssl rsa -in leaf.key -aes256 -traditional -passout pass:keypass -out leaf_legacy.key 2>/dev/null
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out other.key
openssl pkcs12 -export -in leaf.pem -inkey leaf.key -certfile ca.pem -passout pass:p12pass -out src.p12
keytool -importkeystore -noprompt -srckeystore src.p12 -srcstoretype PKCS12 -srcstorepass p12pass \
  -destkeystore src.jks -deststoretype JKS -deststorepass jkspass -destkeypass jkspass >/dev/null 2>&1
openssl genpkey -algorithm SM2 -out sign.key
openssl ec -in sign.key -out sign_sec1.pem 2>/dev/null
openssl pkey -in sign.key -pubout -out sign_pub.pem
openssl genpkey -algorithm SM2 -out enc.key
openssl ec -in enc.key -outform DER -out enc_sec1.der 2>/dev/null
openssl pkey -in enc.key -pubout -outform DER -out enc_pub.der
python3 -c 'import sys; d = open("enc_sec1.der", "rb").read(); assert d[5:7] == b"\x04\x20"; sys.stdout.buffer.write(d[7:39])' > enc_priv.bin
printf '00112233445566778899aabbccddeeff' > sym.hex
python3 -c 'import sys; sys.stdout.buffer.write(bytes.fromhex(open("sym.hex").read()))' > sym.bin
openssl enc -sm4-ecb -nopad -K "$(cat sym.hex)" -in enc_priv.bin -out enc_priv.sm4
openssl pkeyutl -encrypt -pubin -inkey sign_pub.pem -in sym.bin -out sym.sm2
python3 - > envelope.b64 <<'EOF'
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
)SH";

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Answer {
  int status = 0;
  json body;
  int code() const { return body.is_object() ? body.value("code", -1) : -1; }
  std::string error() const { return body.is_object() ? body.value("error", "") : ""; }
};

// An upload: field, file name, content.
struct Upload {
  std::string field, filename, content;
};

class ToolsRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"openssl", "keytool", "unzip", "7z", "python3"}) {
      if (!HaveCommand(tool)) GTEST_SKIP() << tool << " is missing: scripts/install-deps.sh installs it";
    }
    auto made = Sh(kMakeFixtures);
    ASSERT_EQ(made.status, 0) << made.out;

    port_ = FreePort();
    server_ = std::make_unique<Server>(std::vector<std::string>{}, Env(dir_, port_), dir_.path() / "server.err");
    ASSERT_EQ(server_->ReadUntilReady().back(), "backendready!!!");
    cli_ = std::make_unique<httplib::Client>(ServerClient(port_));
    // The health route sets a new keystore up under the default password and
    // logs its caller in.
    auto health = cli_->Get("/api/v1/health");
    ASSERT_TRUE(health);
    const std::string set_cookie = health->get_header_value("Set-Cookie");
    cookie_ = set_cookie.substr(0, set_cookie.find(';'));
    ASSERT_NE(Form("/tools/pub_priv_match", {}).code(), 1101) << "cannot log in";
  }

  helper::testing::CommandResult Sh(const std::string& script) {
    return RunCommand("cd " + Quote(dir_.path().string()) + " && sh -c " + Quote(script) + " 2>&1");
  }
  std::string Fixture(const std::string& name) { return ReadFile(dir_.path() / name); }

  httplib::Headers Headers() const {
    return cookie_.empty() ? httplib::Headers{} : httplib::Headers{{"Cookie", cookie_}};
  }
  static Answer Read(const httplib::Result& res) {
    EXPECT_TRUE(res);
    if (!res) return {};
    EXPECT_EQ(res->status, 200) << res->body;
    return {res->status, json::parse(res->body, nullptr, false)};
  }
  // A URL-encoded form.
  Answer Form(const std::string& path, const httplib::Params& form, const std::string& query = "") {
    return Read(cli_->Post("/api/v1" + path + query, Headers(), form));
  }
  // The form's fields as one JSON object.
  Answer Json(const std::string& path, const httplib::Params& form) {
    json body = json::object();
    for (const auto& [k, v] : form) body[k] = v;
    return Read(cli_->Post("/api/v1" + path, Headers(), body.dump(), "application/json"));
  }
  // A multipart form of fields and files.
  Answer Multipart(const std::string& path, const httplib::Params& form, const std::vector<Upload>& files,
                   const std::string& query = "") {
    httplib::MultipartFormDataItems items;
    for (const auto& [k, v] : form) items.push_back({k, v, "", ""});
    for (const auto& f : files) items.push_back({f.field, f.content, f.filename, "application/octet-stream"});
    return Read(cli_->Post("/api/v1" + path + query, Headers(), items));
  }

  // The one file in folder.
  fs::path OnlyFile(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(folder)) files.push_back(e.path());
    EXPECT_EQ(files.size(), 1u) << folder;
    return files.empty() ? fs::path() : files.front();
  }

  // The public key of a certificate or key file, as openssl derives it.
  std::string CertPublicKey(const fs::path& pem) {
    auto r = RunCommand("openssl x509 -in " + Quote(pem.string()) + " -noout -pubkey 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out;
  }
  std::string KeyPublicKey(const fs::path& pem) {
    auto r = RunCommand("openssl pkey -in " + Quote(pem.string()) + " -pubout 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out;
  }
  // The private key as openssl prints it.
  std::string KeyText(const fs::path& pem) {
    auto r = RunCommand("openssl pkey -in " + Quote(pem.string()) + " -noout -text 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out;
  }

  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<Server> server_;
  std::unique_ptr<httplib::Client> cli_;
  std::string cookie_;
};

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Every conversion writes one archive, mode 0600, named after the leaf, into
// the folder named; what it holds opens in the outside tools, and its key
// belongs to the leaf.
TEST_F(ToolsRoutesTest, ConvertWritesOneArchiveTheOutsideToolsOpen) {
  const std::string leaf = Fixture("leaf.pem"), ca = Fixture("ca.pem"), key = Fixture("leaf.key");
  const std::string chain = leaf + ca;
  const std::string n = kLeafName;
  const std::set<std::string> pem_entries = {"nginx/" + n + "_cert_chain.pem", "nginx/" + n + "_key.key",
                                             "apache/" + n + "_cert.pem", "apache/" + n + "_chain.pem",
                                             "apache/" + n + "_key.key"};
  struct Case {
    const char* name;
    httplib::Params form;          // file_path is added
    std::vector<Upload> uploads;   // sent as multipart when not empty
    std::set<std::string> entries; // entry names of the archive
    std::string zip_password;      // of the archive's entries
    bool as_json = false;          // the form sent as a JSON object
  } cases[] = {
      {"pasted PEM chain to PEM", {{"src_format", "pem"}, {"dst_format", "pem"}, {"type", "paste"}, {"cert", chain}, {"key", key}},
       {}, pem_entries, ""},
      {"pasted PEM to PEM in an encrypted archive",
       {{"src_format", "pem"}, {"dst_format", "pem"}, {"type", "paste"}, {"cert", chain}, {"key", key},
        {"encode_password", "zippass"}},
       {}, pem_entries, "zippass"},
      {"pasted PEM to PEM in an archive with a long password",
       {{"src_format", "pem"}, {"dst_format", "pem"}, {"type", "paste"}, {"cert", chain}, {"key", key},
        {"encode_password", "a zip password longer than any small-string buffer"}},
       {}, pem_entries, "a zip password longer than any small-string buffer"},
      {"pasted PEM as JSON", {{"src_format", "pem"}, {"dst_format", "pem"}, {"type", "paste"}, {"cert", chain}, {"key", key}},
       {}, pem_entries, "", true},
      {"encrypted PKCS#8 key to PKCS#12",
       {{"src_format", "pem"}, {"dst_format", "pfx"}, {"type", "paste"}, {"cert", chain}, {"key", Fixture("leaf_enc.key")},
        {"decode_password", "keypass"}, {"encode_password", "outpass"}},
       {}, {n + ".pfx", "readme.txt"}, ""},
      {"legacy-encrypted key to JKS",
       {{"src_format", "pem"}, {"dst_format", "jks"}, {"type", "paste"}, {"cert", chain},
        {"key", Fixture("leaf_legacy.key")}, {"decode_password", "keypass"}, {"encode_password", "outpass"},
        {"alias", "Server"}},
       {}, {n + ".jks", "readme.txt"}, ""},
      {"uploaded PEM files, one file per certificate",
       {{"src_format", "pem"}, {"dst_format", "pem"}, {"type", "upload"}},
       {{"cert_file", "leaf.pem", leaf}, {"cert_file", "ca.pem", ca}, {"key_file", "leaf.key", key}}, pem_entries, ""},
      {"uploaded PKCS#12 to JKS",
       {{"src_format", "pfx"}, {"dst_format", "jks"}, {"type", "upload"}, {"decode_password", "p12pass"},
        {"encode_password", "outpass"}, {"alias", "server"}},
       {{"cert_file", "src.p12", Fixture("src.p12")}, {"key_file", "ignored.key", Fixture("other.key")}},
       {n + ".jks", "readme.txt"}, ""},
      {"uploaded JKS to PKCS#12",
       {{"src_format", "jks"}, {"dst_format", "pfx"}, {"type", "upload"}, {"decode_password", "jkspass"},
        {"encode_password", "outpass"}},
       {{"cert_file", "src.jks", Fixture("src.jks")}}, {n + ".pfx", "readme.txt"}, ""},
      {"uploaded JKS to PEM", {{"src_format", "jks"}, {"dst_format", "pem"}, {"type", "upload"}, {"decode_password", "jkspass"}},
       {{"cert_file", "src.jks", Fixture("src.jks")}}, pem_entries, ""},
  };
  int i = 0;
  for (Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const fs::path out = dir_.path() / ("out" + std::to_string(i));
    const fs::path x = dir_.path() / ("x" + std::to_string(i++));
    fs::create_directory(out);
    tc.form.emplace("file_path", out.string());
    Answer a = tc.as_json ? Json("/tools/cert_convert", tc.form)
               : tc.uploads.empty() ? Form("/tools/cert_convert", tc.form)
                                    : Multipart("/tools/cert_convert", tc.form, tc.uploads);
    ASSERT_EQ(a.code(), 0) << a.body.dump();
    EXPECT_TRUE(a.body["data"].is_null()) << a.body.dump();

    const fs::path archive = OnlyFile(out);
    EXPECT_TRUE(std::regex_match(archive.filename().string(), std::regex(R"(tools-example-com[-_][0-9]{10}\.zip)")))
        << archive;
    struct stat st {};
    ASSERT_EQ(::stat(archive.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto listing = RunCommand("unzip -Z1 " + Quote(archive.string()));
    ASSERT_EQ(listing.status, 0) << listing.out;
    std::set<std::string> names;
    for (size_t at = 0, nl; (nl = listing.out.find('\n', at)) != std::string::npos; at = nl + 1) {
      names.insert(listing.out.substr(at, nl - at));
    }
    EXPECT_EQ(names, tc.entries);

    // 7z extracts, with the password where there is one; unzip refuses a
    // wrong one.
    if (!tc.zip_password.empty()) {
      EXPECT_NE(RunCommand("unzip -o -P wrong " + Quote(archive.string()) + " -d " + Quote((x / "w").string()) +
                           " >/dev/null 2>&1").status,
                0);
    }
    auto extracted = RunCommand("7z x -y -p" + Quote(tc.zip_password) + " -o" + Quote(x.string()) + " " +
                                Quote(archive.string()) + " 2>&1");
    ASSERT_EQ(extracted.status, 0) << extracted.out;

    const std::string want_pub = CertPublicKey(dir_.path() / "leaf.pem");
    if (tc.entries.contains(n + ".pfx")) {
      auto p12 = RunCommand("openssl pkcs12 -legacy -in " + Quote((x / (n + ".pfx")).string()) +
                            " -passin pass:outpass -nodes -out " + Quote((x / "all.pem").string()) + " 2>&1");
      ASSERT_EQ(p12.status, 0) << p12.out;
      const std::string all = ReadFile(x / "all.pem");
      EXPECT_EQ(Count(all, "-----BEGIN CERTIFICATE-----"), 2u);
      EXPECT_EQ(KeyPublicKey(x / "all.pem"), want_pub);
      EXPECT_EQ(CertPublicKey(x / "all.pem"), want_pub) << "the leaf comes first";
    } else if (tc.entries.contains(n + ".jks")) {
      const std::string jks = Quote((x / (n + ".jks")).string());
      auto list = RunCommand("keytool -list -v -storetype JKS -keystore " + jks + " -storepass outpass 2>&1");
      ASSERT_EQ(list.status, 0) << list.out;
      EXPECT_NE(list.out.find("Alias name: server"), std::string::npos) << list.out;
      EXPECT_NE(list.out.find("PrivateKeyEntry"), std::string::npos) << list.out;
      EXPECT_NE(list.out.find("Certificate chain length: 2"), std::string::npos) << list.out;
      // The key entry, moved to PKCS#12 by keytool, belongs to the leaf.
      const std::string p12 = Quote((x / "moved.p12").string());
      auto moved = RunCommand("keytool -importkeystore -noprompt -srcstoretype JKS -srckeystore " + jks +
                              " -srcstorepass outpass -destkeystore " + p12 +
                              " -deststoretype PKCS12 -deststorepass outpass 2>&1 && openssl pkcs12 -legacy -in " +
                              p12 + " -passin pass:outpass -nodes -nocerts -out " +
                              Quote((x / "moved.key").string()) + " 2>&1");
      ASSERT_EQ(moved.status, 0) << moved.out;
      EXPECT_EQ(KeyPublicKey(x / "moved.key"), want_pub);
    } else {
      const std::string chain_pem = ReadFile(x / "nginx" / (n + "_cert_chain.pem"));
      EXPECT_EQ(Count(chain_pem, "-----BEGIN CERTIFICATE-----"), 2u);
      EXPECT_EQ(CertPublicKey(x / "apache" / (n + "_cert.pem")), want_pub);
      EXPECT_EQ(CertPublicKey(x / "apache" / (n + "_chain.pem")), CertPublicKey(dir_.path() / "ca.pem"));
      EXPECT_EQ(KeyPublicKey(x / "nginx" / (n + "_key.key")), want_pub);
      EXPECT_EQ(KeyPublicKey(x / "apache" / (n + "_key.key")), want_pub);
    }
  }
}

// A second conversion of the same certificate within the same second, in
// the same folder, replaces the archive of that name.
TEST_F(ToolsRoutesTest, ConvertReplacesAnEarlierArchive) {
  const fs::path out = dir_.path() / "out";
  httplib::Params form = {{"src_format", "pem"}, {"dst_format", "pem"}, {"type", "paste"},
                          {"cert", Fixture("leaf.pem")}, {"file_path", out.string()}};
  // The name holds the second of the conversion: a pair of conversions that
  // falls on two seconds is tried again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    fs::remove_all(out);
    fs::create_directory(out);
    ASSERT_EQ(Form("/tools/cert_convert", form).code(), 0);
    const fs::path first = OnlyFile(out);
    std::ofstream(first, std::ios::binary) << "stale";
    ::chmod(first.c_str(), 0644);
    ASSERT_EQ(Form("/tools/cert_convert", form).code(), 0);
    if (std::distance(fs::directory_iterator(out), fs::directory_iterator()) == 1) break;
  }
  const fs::path archive = OnlyFile(out);
  EXPECT_NE(ReadFile(archive), "stale");
  struct stat st {};
  ASSERT_EQ(::stat(archive.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A certificate alone gives the PEM files without a key.
  auto listing = RunCommand("unzip -Z1 " + Quote(archive.string()));
  EXPECT_EQ(listing.status, 0) << listing.out;
  EXPECT_EQ(Count(listing.out, ".key"), 0u) << listing.out;
}

// Each failure answers its code, and no file is written.
TEST_F(ToolsRoutesTest, ConvertRefusals) {
  const std::string chain = Fixture("leaf.pem") + Fixture("ca.pem"), key = Fixture("leaf.key");
  const fs::path out = dir_.path() / "out";
  fs::create_directory(out);
  const std::string missing = (dir_.path() / "no-such-folder").string();
  struct Case {
    const char* name;
    httplib::Params form;
    bool multipart;
    std::vector<Upload> uploads;
    int code;
    std::string error;  // the English text of the code, in the default Chinese
  } cases[] = {
      {"target all is not offered",
       {{"src_format", "pem"}, {"dst_format", "all"}, {"type", "paste"}, {"cert", chain}, {"key", key}, {"file_path", out}},
       false, {}, 1000, "参数错误"},
      {"no folder",
       {{"src_format", "pem"}, {"dst_format", "pem"}, {"type", "paste"}, {"cert", chain}, {"key", key}}, false, {}, 1000, ""},
      {"unknown source format",
       {{"src_format", "der"}, {"dst_format", "pem"}, {"type", "paste"}, {"cert", chain}, {"file_path", out}}, false, {},
       1000, ""},
      {"unknown type",
       {{"src_format", "pem"}, {"dst_format", "pem"}, {"type", "url"}, {"cert", chain}, {"file_path", out}}, false, {},
       1000, ""},
      {"upload without a multipart form",
       {{"src_format", "pem"}, {"dst_format", "pem"}, {"type", "upload"}, {"cert", chain}, {"file_path", out}}, false,
       {}, 1103, ""},
      {"PKCS#12 target without a password",
       {{"src_format", "pem"}, {"dst_format", "pfx"}, {"type", "paste"}, {"cert", chain}, {"key", key}, {"file_path", out}},
       false, {}, 1239, ""},
      {"JKS target without an alias",
       {{"src_format", "pem"}, {"dst_format", "jks"}, {"type", "paste"}, {"cert", chain}, {"key", key},
        {"encode_password", "outpass"}, {"file_path", out}},
       false, {}, 1238, ""},
      {"wrong PKCS#12 password",
       {{"src_format", "pfx"}, {"dst_format", "pem"}, {"type", "upload"}, {"decode_password", "wrong"}, {"file_path", out}},
       true, {{"cert_file", "src.p12", Fixture("src.p12")}}, 1102, ""},
      {"wrong JKS password",
       {{"src_format", "jks"}, {"dst_format", "pem"}, {"type", "upload"}, {"decode_password", "wrong"}, {"file_path", out}},
       true, {{"cert_file", "src.jks", Fixture("src.jks")}}, 1102, ""},
      {"wrong key password",
       {{"src_format", "pem"}, {"dst_format", "pem"}, {"type", "paste"}, {"cert", chain}, {"key", Fixture("leaf_enc.key")},
        {"decode_password", "wrong"}, {"file_path", out}},
       false, {}, 1102, ""},
      {"key of another certificate",
       {{"src_format", "pem"}, {"dst_format", "pem"}, {"type", "paste"}, {"cert", chain}, {"key", Fixture("other.key")},
        {"file_path", out}},
       false, {}, 1237, ""},
      {"upload of no file at all",
       {{"src_format", "pem"}, {"dst_format", "pem"}, {"type", "upload"}, {"file_path", out}}, true, {}, 1167, ""},
      {"a key without a certificate",
       {{"src_format", "pem"}, {"dst_format", "pem"}, {"type", "paste"}, {"key", key}, {"file_path", out}}, false, {},
       1167, ""},
      {"folder that does not exist",
       {{"src_format", "pem"}, {"dst_format", "pem"}, {"type", "paste"}, {"cert", chain}, {"key", key},
        {"file_path", missing}},
       false, {}, 1, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Answer a = tc.multipart ? Multipart("/tools/cert_convert", tc.form, tc.uploads) : Form("/tools/cert_convert", tc.form);
    EXPECT_EQ(a.code(), tc.code) << a.body.dump();
    EXPECT_TRUE(a.body["data"].is_null()) << a.body.dump();
    EXPECT_FALSE(a.error().empty()) << a.body.dump();
    if (!tc.error.empty()) {
      EXPECT_EQ(a.error(), tc.error);
    }
    EXPECT_TRUE(fs::is_empty(out));
  }
  EXPECT_FALSE(fs::exists(missing));
}

// Rewrites DER files: every INTEGER equal to argv[2] (in a walk that enters
// constructed values and OCTET STRINGs that hold DER) becomes argv[3]; with
// argv[4] "last" only the last one. Enclosing lengths are recomputed.
constexpr char kPatchIterations[] = R"PY(
import sys
def enc_len(n):
    if n < 0x80: return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(b)]) + b
def parse(d):
    out, i = [], 0
    while i < len(d):
        t = d[i]; i += 1
        if t & 0x1f == 0x1f or i >= len(d): raise ValueError
        n = d[i]; i += 1
        if n & 0x80:
            k = n & 0x7f
            if k == 0 or k > 4: raise ValueError
            n = int.from_bytes(d[i:i + k], "big"); i += k
        if i + n > len(d): raise ValueError
        out.append((t, d[i:i + n])); i += n
    return out
old, new, mode = int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
def walk(d, pick, seen):
    out = b""
    for t, c in parse(d):
        if t == 0x02 and int.from_bytes(c, "big", signed=True) == old:
            if pick(seen[0]): c = new.to_bytes((new.bit_length() + 8) // 8, "big")
            seen[0] += 1
        elif t & 0x20:
            c = walk(c, pick, seen)
        elif t == 0x04:
            mark = seen[0]
            try: c = walk(c, pick, seen)
            except ValueError: seen[0] = mark
        out += bytes([t]) + enc_len(len(c)) + c
    return out
data = open(sys.argv[1], "rb").read()
count = [0]
walk(data, lambda i: False, count)
assert count[0] > 0, "no such count"
last = count[0] - 1
open(sys.argv[1], "wb").write(walk(data, (lambda i: i == last) if mode == "last" else (lambda i: True), [0]))
)PY";

// Outside keys and PKCS#12 files whose key derivation asks for 3x10^14
// iterations (days of work) are refused at once with the conversion's
// decode error: encrypted PKCS#8 (PBES2 and PBES1), a PKCS#12 MAC, and the
// PBES2 key bag and encrypted certificates of a PKCS#12 without a MAC.
TEST_F(ToolsRoutesTest, ConvertRefusesHugeKeyDerivationCounts) {
  const std::string huge = "300000000000000";
  auto made = Sh(
      "set -e\n"
      "openssl pkcs8 -topk8 -in leaf.key -v2 aes-256-cbc -iter 2049 -passout pass:keypass -outform DER -out pbes2.der\n"
      "openssl pkcs8 -topk8 -in leaf.key -v1 PBE-SHA1-3DES -iter 2049 -passout pass:keypass -outform DER -out pbes1.der\n"
      "openssl pkcs12 -export -in leaf.pem -inkey leaf.key -iter 2049 -passout pass:p12pass -out mac.p12\n"
      "openssl pkcs12 -export -in leaf.pem -inkey leaf.key -iter 2049 -nomac -passout pass:p12pass -out bags.p12\n"
      "cp mac.p12 mac_ok.p12\n");
  ASSERT_EQ(made.status, 0) << made.out;
  struct Patch {
    const char* file;
    const char* which;
  } patches[] = {{"pbes2.der", "all"}, {"pbes1.der", "all"}, {"mac.p12", "last"}, {"bags.p12", "all"}};
  for (const Patch& p : patches) {
    auto r = Sh("python3 -c " + Quote(kPatchIterations) + " " + p.file + " 2049 " + huge + " " + p.which);
    ASSERT_EQ(r.status, 0) << p.file << ": " << r.out;
  }
  for (const char* f : {"pbes2", "pbes1"}) {
    auto r = Sh(std::string("openssl base64 -in ") + f + ".der > " + f + ".b64");
    ASSERT_EQ(r.status, 0) << r.out;
  }
  auto pem = [&](const std::string& name) {
    return "-----BEGIN ENCRYPTED PRIVATE KEY-----\n" + Fixture(name + ".b64") + "-----END ENCRYPTED PRIVATE KEY-----\n";
  };
  const std::string chain = Fixture("leaf.pem") + Fixture("ca.pem");
  const fs::path out = dir_.path() / "out";
  fs::create_directory(out);
  // A fault would keep the request busy for days: a short read time-out
  // turns it into a failure.
  cli_->set_read_timeout(helper::testing::kWaitCeiling);
  struct Case {
    const char* name;
    httplib::Params form;
    std::vector<Upload> uploads;
  } cases[] = {
      {"PKCS#8 with PBES2",
       {{"src_format", "pem"}, {"dst_format", "pem"}, {"type", "paste"}, {"cert", chain}, {"key", pem("pbes2")},
        {"decode_password", "keypass"}, {"file_path", out}},
       {}},
      {"PKCS#8 with PBES1",
       {{"src_format", "pem"}, {"dst_format", "pem"}, {"type", "paste"}, {"cert", chain}, {"key", pem("pbes1")},
        {"decode_password", "keypass"}, {"file_path", out}},
       {}},
      {"PKCS#12 MAC",
       {{"src_format", "pfx"}, {"dst_format", "pem"}, {"type", "upload"}, {"decode_password", "p12pass"},
        {"file_path", out}},
       {{"cert_file", "mac.p12", Fixture("mac.p12")}}},
      {"PKCS#12 bags without a MAC",
       {{"src_format", "pfx"}, {"dst_format", "pem"}, {"type", "upload"}, {"decode_password", "p12pass"},
        {"file_path", out}},
       {{"cert_file", "bags.p12", Fixture("bags.p12")}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Answer a = tc.uploads.empty() ? Form("/tools/cert_convert", tc.form)
                                  : Multipart("/tools/cert_convert", tc.form, tc.uploads);
    EXPECT_EQ(a.code(), 1167) << a.body.dump();
    EXPECT_TRUE(fs::is_empty(out));
  }
  // The same file with its usual count converts.
  Answer ok = Multipart("/tools/cert_convert",
                        {{"src_format", "pfx"}, {"dst_format", "pem"}, {"type", "upload"},
                         {"decode_password", "p12pass"}, {"file_path", out}},
                        {{"cert_file", "mac_ok.p12", Fixture("mac_ok.p12")}});
  EXPECT_EQ(ok.code(), 0) << ok.body.dump();
}

TEST_F(ToolsRoutesTest, MatchTellsWhetherTheKeyBelongsToTheCertificate) {
  const std::string leaf = Fixture("leaf.pem"), key = Fixture("leaf.key"), other = Fixture("other.key");
  struct Case {
    const char* name;
    httplib::Params form;
    std::vector<Upload> uploads;  // sent as multipart when not empty
    int code;
    json data;
    std::string error_has;
  } cases[] = {
      {"matching pair", {{"cert_pem", leaf}, {"key_pem", key}}, {}, 0, true, ""},
      {"chain and key", {{"cert_pem", leaf + Fixture("ca.pem")}, {"key_pem", key}}, {}, 0, true, ""},
      {"another key", {{"cert_pem", leaf}, {"key_pem", other}}, {}, 0, false, ""},
      {"files instead of fields", {}, {{"cert_url", "leaf.pem", leaf}, {"key_url", "leaf.key", key}}, 0, true, ""},
      {"field and file", {{"cert_pem", leaf}}, {{"key_url", "other.key", other}}, 0, false, ""},
      {"two keys", {{"cert_pem", leaf}, {"key_pem", key + other}}, {}, 1193, nullptr,
       "匹配失败原因: 上传私钥文件格式错误！"},
      {"no certificate block", {{"cert_pem", "not a certificate"}, {"key_pem", key}}, {}, 1193, nullptr,
       "匹配失败原因: 上传证书文件格式错误！"},
      {"no key", {{"cert_pem", leaf}}, {}, 1000, nullptr, ""},
      {"no key in a multipart form", {{"cert_pem", leaf}}, {{"cert_url", "leaf.pem", leaf}}, 1000, nullptr, ""},
      {"nothing", {}, {}, 1000, nullptr, ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Answer a = tc.uploads.empty() ? Form("/tools/pub_priv_match", tc.form)
                                  : Multipart("/tools/pub_priv_match", tc.form, tc.uploads);
    EXPECT_EQ(a.code(), tc.code) << a.body.dump();
    EXPECT_EQ(a.body["data"], tc.data) << a.body.dump();
    if (!tc.error_has.empty()) {
      EXPECT_EQ(a.error(), tc.error_has);
    }
  }
}

// from "orvinta" sets the keystore's flag that shows the certificate
// application menu; nothing else changes.
TEST_F(ToolsRoutesTest, MatchFromTheFreeServiceShowsTheApplyMenu) {
  auto flag = [&] {
    auto r = cli_->Get("/api/v1/heartbeat", Headers());
    EXPECT_TRUE(r);
    json body = r ? json::parse(r->body, nullptr, false) : json();
    return body.is_object() && body["data"].is_object() ? body["data"].value("show_cert_apply_menu", false) : false;
  };
  EXPECT_FALSE(flag());
  const httplib::Params form = {{"cert_pem", Fixture("leaf.pem")}, {"key_pem", Fixture("leaf.key")}};
  EXPECT_EQ(Form("/tools/pub_priv_match", form, "?from=elsewhere").body["data"], true);
  EXPECT_FALSE(flag());
  EXPECT_EQ(Form("/tools/pub_priv_match", form, "?from=orvinta").body["data"], true);
  EXPECT_TRUE(flag());
}

// Both routes open the envelope into the encryption key; refusals answer
// 1234 with the reason in the text.
TEST_F(ToolsRoutesTest, GMKeyDecryptOpensTheEnvelope) {
  const std::string sign = Fixture("sign.key"), sec1 = Fixture("sign_sec1.pem"), envelope = Fixture("envelope.b64");
  ASSERT_TRUE(sec1.starts_with("-----BEGIN SM2 PRIVATE KEY-----")) << sec1;
  const std::string want = KeyText(dir_.path() / "enc.key");
  struct Case {
    const char* name;
    httplib::Params form;
    bool multipart;
    std::vector<Upload> uploads;
    int code;
    std::string error;
  } cases[] = {
      {"pasted PKCS#8 signing key", {{"type", "paste"}, {"sign_key", sign}, {"enc_key", envelope}}, false, {}, 0, ""},
      {"pasted SEC 1 signing key", {{"type", "paste"}, {"sign_key", sec1}, {"enc_key", envelope}}, false, {}, 0, ""},
      {"uploaded files", {{"type", "upload"}, {"sign_key", "ignored"}}, true,
       {{"sign_key_file", "sign.key", sign}, {"enc_key_file", "enc.b64", envelope}}, 0, ""},
      {"no type", {{"sign_key", sign}, {"enc_key", envelope}}, false, {}, 1000, ""},
      {"unknown type", {{"type", "file"}, {"sign_key", sign}, {"enc_key", envelope}}, false, {}, 1000, ""},
      {"upload without files", {{"type", "upload"}, {"sign_key", sign}, {"enc_key", envelope}}, false, {}, 1103, ""},
      {"upload without the envelope file", {{"type", "upload"}}, true, {{"sign_key_file", "sign.key", sign}}, 1103, ""},
      {"signing key not PEM", {{"type", "paste"}, {"sign_key", "not pem"}, {"enc_key", envelope}}, false, {}, 1234,
       "国密私钥解密失败: failed to decode sign key"},
      {"signing key not SM2", {{"type", "paste"}, {"sign_key", Fixture("leaf.key")}, {"enc_key", envelope}}, false, {},
       1234, "国密私钥解密失败: x509: failed to parse SM2 private key"},
      {"somebody else's signing key", {{"type", "paste"}, {"sign_key", Fixture("enc.key")}, {"enc_key", envelope}}, false,
       {}, 1234, ""},
      {"envelope not base64", {{"type", "paste"}, {"sign_key", sign}, {"enc_key", "!!"}}, false, {}, 1234, ""},
  };
  for (const char* route : {"/tools/gm_key_decrypt", "/tools/cfca_gm_key_decrypt"}) {
    for (const Case& tc : cases) {
      SCOPED_TRACE(std::string(route) + ": " + tc.name);
      Answer a = tc.multipart ? Multipart(route, tc.form, tc.uploads) : Form(route, tc.form);
      ASSERT_EQ(a.code(), tc.code) << a.body.dump();
      if (tc.code != 0) {
        EXPECT_TRUE(a.body["data"].is_null());
        if (tc.error.empty()) {
          EXPECT_TRUE(a.error().starts_with(tc.code == 1234 ? "国密私钥解密失败: " : "")) << a.error();
        } else {
          EXPECT_EQ(a.error(), tc.error);
        }
        continue;
      }
      const std::string pem = a.body["data"].value("private_key", "");
      EXPECT_TRUE(pem.starts_with("-----BEGIN PRIVATE KEY-----")) << pem.substr(0, 40);
      const fs::path got = dir_.path() / "got.pem";
      std::ofstream(got, std::ios::binary) << pem;
      EXPECT_EQ(KeyText(got), want);
    }
  }
}

TEST_F(ToolsRoutesTest, ToolsNeedALogin) {
  cookie_.clear();
  for (const char* route :
       {"/tools/cert_convert", "/tools/pub_priv_match", "/tools/gm_key_decrypt", "/tools/cfca_gm_key_decrypt"}) {
    EXPECT_EQ(Form(route, {{"type", "paste"}}).code(), 1101) << route;
  }
}

}  // namespace
