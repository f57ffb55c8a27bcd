// The QR-code routes and the phone install server of the running server.
// The server runs in a private network namespace that the test process
// enters first (helper/netns_test_util.h): its LAN address is 10.200.0.2,
// which the phone server listens on and the test reaches with curl from
// inside. Profiles are checked with the openssl command and Python's
// plistlib, PKCS#12 files with openssl pkcs12.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "pkg/helper/netns_test_util.h"
#include "pkg/helper/test_util.h"
#include "tests/server_harness.h"

namespace {

using json = nlohmann::ordered_json;
using namespace tltest;
using helper::testing::kTestLanIP;
using helper::testing::PortHolder;
using helper::testing::RunCommand;

constexpr char kProfilePassword[] = "tewk581nzpsu";
constexpr char kSafari[] =
    "Mozilla/5.0 (iPhone; CPU iPhone OS 16_0 like Mac OS X) AppleWebKit/605.1.15 Version/16.0 Mobile/15E148 "
    "Safari/604.1";

class MobileRoutesTest : public ApiTest {
 protected:
  // Runs once per suite. The static local makes EnterTestNetwork run once per process, so a second
  // suite setup reuses the first result. An empty string means the process is inside the
  // namespace; any other value is the error text, which the assertion prints.
  static void SetUpTestSuite() {
    static const std::string error = helper::testing::EnterTestNetwork();
    ASSERT_EQ(error, "");
  }

  // Every helper below reads and writes through this folder, so reused names such as hint.txt are
  // overwritten by each later fetch.
  std::string Path(const std::string& name) { return (dir_.path() / name).string(); }

  // curl inside the test network; the body goes to file out, the answer is
  // the status code.
  std::string Fetch(const std::string& url, const std::string& out, const std::string& extra = "") {
    // -s silences progress and -o sends the body to the file, so stdout carries only the -w status
    // code. That is "200" on success, or "000" when curl gets no answer within the -m ceiling.
    // --noproxy '*' keeps any proxy setting from taking requests meant for the namespace address.
    // extra is spliced unquoted, so callers pass ready shell text such as "-A '...'".
    return RunCommand("curl -s --noproxy '*' -m " + std::to_string(helper::testing::kWaitCeiling.count()) + " -o " +
                      ShellQuote(Path(out)) + " -w '%{http_code}' " + extra + " " + ShellQuote(url))
        .out;
  }
  std::string Read(const std::string& name) {
    // Binary mode keeps DER and PKCS#12 bytes intact; a missing file leaves the stream failed and
    // the result empty.
    std::ifstream f(Path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  json Envelope(const std::string& url, const std::string& extra = "") {
    // Refusals are expected to come back as HTTP 200 with a JSON code, so a non-200 status is
    // itself a failure.
    std::string status = Fetch(url, "env.json", extra);
    EXPECT_EQ(status, "200") << url;
    // Parsing with exceptions off turns a non-JSON body, such as a profile, into a discarded value
    // instead of throwing.
    return json::parse(Read("env.json"), nullptr, false);
  }
  // Verifies a signed profile with the certificates it carries and writes
  // its content to content; the openssl output on failure.
  std::string Verify(const std::string& der, const std::string& content) {
    // The certificates inside the PKCS#7 become chain.pem, and that same chain then serves as the
    // CA file. This checks that the signature matches the signer it carries, not trust in any
    // outside root. -purpose any skips key-usage checks. The && chain skips verification if
    // extraction fails. der and content are names relative to the folder and are not quoted.
    auto r = RunCommand("cd " + ShellQuote(dir_.path().string()) + " && openssl pkcs7 -inform DER -in " + der +
                        " -print_certs -out chain.pem && openssl smime -verify -inform DER -in " + der +
                        " -CAfile chain.pem -purpose any -out " + content + " 2>&1");
    // Empty on success, so callers write ASSERT_EQ(..., "") and see openssl's output when it
    // fails.
    return r.status == 0 ? "" : r.out;
  }
  std::string Py(const std::string& code, const std::string& args) {
    // args are appended unquoted after the script; stderr is merged, so a Python traceback shows
    // in the failure message. print adds the trailing "\n" that callers' expected strings end
    // with.
    auto r = RunCommand("python3 -c " + ShellQuote(code) + " " + args + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out;
  }
};

TEST_F(MobileRoutesTest, IPhoneAndAndroidFlows) {
  // leaf is the certificate that gets installed and signer signs the profiles; ecc and sm2 serve
  // later as signers or certificates that must be refused.
  const int64_t leaf = CreateTestCert("phone.example.com", "RSA", "2048", "RSA", "SHA256");
  const int64_t signer = CreateTestCert("signer.example.com", "RSA", "2048", "RSA", "SHA256");
  const int64_t ecc = CreateTestCert("ecc.example.com", "ECC", "256", "ECDSA", "SHA256");
  const int64_t sm2 = CreateTestCert("sm2.example.com", "SM2", "256", "SM2", "SM3");
  // A zero id from any of the four makes the product zero and stops the test.
  ASSERT_GT(leaf * signer * ecc * sm2, 0);

  // This query lacks sign_is_ca, and the route answers it with code 1001.
  EXPECT_EQ(Get("/ios/2dcode?id=1&sign_id=2&is_ca=false")["code"], 1001);
  // Holds port 55321 on the LAN address for the rest of the test. The base asserted next uses
  // 55322, so with this port taken the phone server listens one port higher.
  PortHolder agent(kTestLanIP, 55321);
  const std::string q = "/ios/2dcode?sign_is_ca=false&is_ca=false&sign_id=" + std::to_string(signer) +
                        "&id=" + std::to_string(leaf);
  json qr = Get(q);
  ASSERT_EQ(qr["code"], 0) << qr.dump();
  const std::string url = qr["data"];
  const std::string base = std::string("http://") + kTestLanIP + ":55322";
  const std::string prefix = base + "/api/v1/ios/getprofile?ID=" + std::to_string(leaf) +
                             "&IsCA=false&SignID=" + std::to_string(signer) + "&SignIsCA=false&Token=";
  ASSERT_TRUE(url.starts_with(prefix)) << url;
  // The token is the whole tail after Token=, since it is the last parameter; later cases cut or
  // alter it by position.
  const std::string token = url.substr(prefix.size());
  EXPECT_EQ(token.size(), 32u);
  // A second QR request must produce a URL on the same host and port, so the phone server is
  // reused rather than started again elsewhere.
  json again = Get(q);
  EXPECT_TRUE(again["data"].get<std::string>().starts_with(prefix)) << "the same server";

  // A browser other than Safari gets the instruction text; Safari the profile.
  EXPECT_EQ(Fetch(url, "hint.txt", "-A Chrome"), "200");
  // The body is the instruction text followed by a success envelope, so the test checks both ends
  // separately.
  EXPECT_TRUE(Read("hint.txt").starts_with("请按照以下步骤，在Safari内安装：\r\n")) << Read("hint.txt");
  EXPECT_TRUE(Read("hint.txt").ends_with("{\"code\":0,\"data\":null,\"error\":\"\"}")) << Read("hint.txt");
  // Only the Safari user agent gets the DER profile; on failure the body, usually a JSON error, is
  // printed.
  ASSERT_EQ(Fetch(url, "profile.der", std::string("-A '") + kSafari + "'"), "200") << Read("profile.der");
  ASSERT_EQ(Verify("profile.der", "profile.xml"), "");
  // The profile must send the device to regdevice with the same four parameters and the same token
  // as the getprofile URL.
  const std::string reg = base + "/api/v1/ios/regdevice?ID=" + std::to_string(leaf) + "&IsCA=false&SignID=" +
                          std::to_string(signer) + "&SignIsCA=false&Token=" + token;
  // Inside the XML each & is escaped as &amp;, so the raw search looks for the escaped form;
  // plistlib below unescapes it for an exact match.
  EXPECT_NE(Read("profile.xml").find("regdevice?ID=" + std::to_string(leaf) + "&amp;IsCA=false&amp;"),
            std::string::npos);
  EXPECT_EQ(Py("import plistlib,sys; p=plistlib.load(open(sys.argv[1],'rb')); "
               "print(p['PayloadContent']['URL'], p['PayloadType'])",
               Path("profile.xml")),
            reg + " Profile Service\n");

  // A device reply signed under a test device CA.
  const std::string d = ShellQuote(dir_.path().string());
  // Builds a throwaway device CA, a device certificate issued by it, and a plist with PRODUCT and
  // UDID. It then signs the plist as opaque DER PKCS#7 (-nodetach) with the CA certificate
  // included. set -e stops at the first failing step, so only the final status needs checking; the
  // redirects keep openssl chatter out of the output.
  ASSERT_EQ(RunCommand("cd " + d + " && set -e; "
                       "openssl req -x509 -newkey rsa:2048 -nodes -keyout dca.key -out dca.pem -days 2 "
                       "-subj '/CN=Apple iPhone Device CA' >/dev/null 2>&1; "
                       "openssl req -newkey rsa:2048 -nodes -keyout dev.key -out dev.csr -subj '/CN=device' "
                       ">/dev/null 2>&1; "
                       "openssl x509 -req -in dev.csr -CA dca.pem -CAkey dca.key -CAcreateserial -out dev.pem "
                       ">/dev/null 2>&1; "
                       "printf '<plist><dict>\\n<key>PRODUCT</key>\\n<string>iPhone9,1</string>\\n"
                       "<key>UDID</key><string>u-123</string>\\n</dict></plist>' > attrs.xml; "
                       "openssl smime -sign -binary -nodetach -outform DER -in attrs.xml -signer dev.pem "
                       "-inkey dev.key -certfile dca.pem -out reply.der")
                .status,
            0);
  // -D - dumps the response headers to stdout and -o /dev/null drops the body; --data-binary posts
  // the DER bytes unchanged.
  auto head = RunCommand("curl -s --noproxy '*' -m " + std::to_string(helper::testing::kWaitCeiling.count()) +
                         " -D - -o /dev/null --data-binary @" + Path("reply.der") +
                         " -H 'Content-Type: application/pkcs7-signature' " + ShellQuote(reg));
  ASSERT_TRUE(head.out.starts_with("HTTP/1.1 301")) << head.out;
  const auto at = head.out.find("Location: ");
  ASSERT_NE(at, std::string::npos) << head.out;
  const std::string location = head.out.substr(at + 10, head.out.find("\r\n", at) - at - 10);
  ASSERT_TRUE(location.starts_with(base + "/api/v1/ios/cert/install?Data=")) << location;
  // parse_qs percent-decodes the query; latin-1 maps each byte to one code point, so re-encoding
  // as latin-1 gives back the exact bytes. The check shows Data carries the whole signed device
  // reply byte for byte and Token is the QR token.
  EXPECT_EQ(Py("import sys,urllib.parse as u; q=u.parse_qs(u.urlsplit(sys.argv[1]).query, encoding='latin-1'); "
               "print(q['Data'][0].encode('latin-1') == open(sys.argv[2],'rb').read(), q['Token'][0])",
               ShellQuote(location) + " " + Path("reply.der")),
            "True " + token + "\n");

  // Fetched with curl's default user agent, and this route still answers with the signed install
  // profile.
  ASSERT_EQ(Fetch(location, "install.der"), "200") << Read("install.der");
  ASSERT_EQ(Verify("install.der", "install.xml"), "");
  // The first payload entry holds the PKCS#12 bytes and their password; the bytes go to
  // install.p12. The profile's display name is the leaf's common name.
  EXPECT_EQ(Py("import plistlib,sys; p=plistlib.load(open(sys.argv[1],'rb')); q=p['PayloadContent'][0]; "
               "open(sys.argv[2],'wb').write(q['PayloadContent']); print(q['Password'], p['PayloadDisplayName'])",
               Path("install.xml") + " " + Path("install.p12")),
            std::string(kProfilePassword) + " phone.example.com\n");
  // -legacy enables openssl's legacy algorithms so older PKCS#12 ciphers open. -nodes writes the
  // key unencrypted, which makes "PRIVATE KEY" appear in the output.
  auto p12 = RunCommand("openssl pkcs12 -legacy -in " + Path("install.p12") + " -passin pass:" + kProfilePassword +
                        " -nodes 2>&1");
  ASSERT_EQ(p12.status, 0) << p12.out;
  EXPECT_NE(p12.out.find("PRIVATE KEY"), std::string::npos);
  EXPECT_NE(p12.out.find("CN = phone.example.com"), std::string::npos);
  const std::string logs = Sql("SELECT * FROM logs").dump();
  // The log line combines the certificate's common name with the PRODUCT and UDID values taken
  // from the signed device reply.
  EXPECT_NE(logs.find("下载证书安装描述文件(phone.example.com)到iOS设备(iPhone9,1)，用户ID:u-123"), std::string::npos)
      << logs;

  // Android: the PKCS#12 under the URL's password.
  json aqr = Get("/android/2dcode?id=" + std::to_string(leaf) + "&password=pa%20ss&is_ca=false");
  ASSERT_EQ(aqr["code"], 0) << aqr.dump();
  const std::string aurl = aqr["data"];
  // The server re-encodes the space as '+', and the Android URL has no signer parameters but the
  // same base as the iPhone flow.
  ASSERT_TRUE(aurl.starts_with(base + "/api/v1/android/cert/install?ID=" + std::to_string(leaf) +
                               "&IsCA=false&Password=pa+ss&Token="))
      << aurl;
  // This in-app browser user agent gets the instruction text instead of the file.
  EXPECT_EQ(Fetch(aurl, "hint2.txt", "-A 'Mozilla MicroMessenger/8.0'"), "200");
  EXPECT_TRUE(Read("hint2.txt").starts_with("请按照以下步骤，在浏览器内安装")) << Read("hint2.txt");
  ASSERT_EQ(Fetch(aurl, "android.p12"), "200") << Read("android.p12");
  // The file opens with "pa ss", so the '+' in the URL was read back as a space.
  auto ap12 = RunCommand("openssl pkcs12 -legacy -in " + Path("android.p12") + " -passin 'pass:pa ss' -nodes 2>&1");
  ASSERT_EQ(ap12.status, 0) << ap12.out;
  EXPECT_NE(ap12.out.find("CN = phone.example.com"), std::string::npos);
  EXPECT_NE(Sql("SELECT * FROM logs").dump().find("扫码安装证书(phone.example.com)到安卓设备"), std::string::npos);

  // Refusals: no token (1001), a token of other values (1), a non-RSA
  // signing key, an SM2 certificate and a bad id (1).
  auto ios_url = [&](const std::string& id, const std::string& sign_id) {
    json r = Get("/ios/2dcode?id=" + id + "&sign_id=" + sign_id + "&is_ca=false&sign_is_ca=false");
    EXPECT_EQ(r["code"], 0);
    return r["data"].get<std::string>();
  };
  const std::string sa = std::string("-A '") + kSafari + "'";
  // Cutting at &Token= drops the token; on the iPhone URL it is the last parameter, so nothing
  // else is lost. Both URLs answer 1001.
  EXPECT_EQ(Envelope(url.substr(0, url.find("&Token=")), sa)["code"], 1001);
  EXPECT_EQ(Envelope(aurl.substr(0, aurl.find("&Token=")))["code"], 1001);
  std::string other = url;
  // find returns the first match, which is the IsCA parameter after ID, not SignIsCA. The token is
  // unchanged, so code 1 shows it is bound to the parameters it was issued with.
  other.replace(other.find("IsCA=false"), 10, "IsCA=true");
  EXPECT_EQ(Envelope(other, sa)["code"], 1);
  // Overwrites the last four characters of the token, the URL's final parameter, with "0000".
  EXPECT_EQ(Envelope(url.substr(0, url.size() - 4) + "0000", sa)["code"], 1);
  EXPECT_EQ(Envelope(ios_url(std::to_string(leaf), std::to_string(ecc)), sa)["code"], 1) << "ECDSA signer";
  EXPECT_EQ(Envelope(ios_url(std::to_string(leaf), std::to_string(sm2)), sa)["code"], 1) << "SM2 signer";
  EXPECT_EQ(Envelope(ios_url(std::to_string(leaf), "x1"), sa)["code"], 1) << "bad id";
  // For an SM2 certificate, a malformed id and a missing row, the Android QR route still returns a
  // URL, and fetching it gives code 1.
  json sm2qr = Get("/android/2dcode?id=" + std::to_string(sm2) + "&password=p&is_ca=false");
  EXPECT_EQ(Envelope(sm2qr["data"].get<std::string>())["code"], 1) << "SM2 certificate";
  json badqr = Get("/android/2dcode?id=99x&password=p&is_ca=false");
  EXPECT_EQ(Envelope(badqr["data"].get<std::string>())["code"], 1) << "bad id";
  json noneqr = Get("/android/2dcode?id=9999&password=p&is_ca=false");
  EXPECT_EQ(Envelope(noneqr["data"].get<std::string>())["code"], 1) << "no such row";
}

// A phone URL serves only the certificate and keystore it was issued for:
// not a row of its id that holds another certificate, nor the row of the
// same id in another keystore opened since.
TEST_F(MobileRoutesTest, AURLServesOnlyItsCertificateInItsKeystore) {
  auto android_url = [&](int64_t id) {
    json r = Get("/android/2dcode?id=" + std::to_string(id) + "&password=p&is_ca=false");
    EXPECT_EQ(r["code"], 0) << r.dump();
    return r["data"].get<std::string>();
  };
  // The subject of the certificate in the PKCS#12 that url answers.
  auto pkcs12_subject = [&](const std::string& url) {
    if (Fetch(url, "a.p12") != "200") return std::string("no answer");
    auto r = RunCommand("openssl pkcs12 -legacy -in " + Path("a.p12") + " -passin pass:p -nokeys 2>/dev/null | "
                        "openssl x509 -noout -subject");
    return r.status == 0 ? r.out : "not a PKCS#12: " + Read("a.p12");
  };
  const int64_t first = CreateTestCert("first.example.com");
  const std::string url = android_url(first);
  ASSERT_NE(pkcs12_subject(url).find("CN = first.example.com"), std::string::npos);

  // The row no longer holds the certificate the URL was made for.
  const std::string where = " WHERE id = " + std::to_string(first);
  // Replacing the stored hash makes the row stand for another certificate while keeping its id.
  // The refusal, and the success after restoring, show the URL is checked against the hash when
  // fetched.
  const std::string hash = Sql("SELECT hash FROM certs" + where)[0][0];
  Sql("UPDATE certs SET hash = 'AA'" + where);
  EXPECT_EQ(Envelope(url)["code"], 1) << "another certificate under the id";
  Sql("UPDATE certs SET hash = '" + hash + "'" + where);
  ASSERT_NE(pkcs12_subject(url).find("CN = first.example.com"), std::string::npos);

  // Another keystore whose certificate has the same id.
  const std::string second = (dir_.path() / "second.tldb").string();
  // Opening the second keystore must succeed, and the server must answer /health with code 0
  // before the checks continue.
  ASSERT_EQ(Get("/db/open?db=" + second)["code"], 0);
  ASSERT_EQ(Get("/health")["code"], 0);
  keystore_ = second;
  // The first certificate in the fresh keystore gets the same id as first, which the assertion
  // requires so that only the keystore differs.
  ASSERT_EQ(CreateTestCert("other.example.com"), first) << "the case needs the same id";
  // The old URL is refused though its id exists in the open keystore, while a new URL for that id
  // serves the new certificate.
  EXPECT_EQ(Envelope(url)["code"], 1) << "a URL of the keystore opened before";
  EXPECT_NE(pkcs12_subject(android_url(first)).find("CN = other.example.com"), std::string::npos);
}

// The instruction texts and the profile's display texts follow the chosen
// language (here English; the first test shows Chinese).
TEST_F(MobileRoutesTest, PhoneTextsFollowTheChosenLanguage) {
  const int64_t leaf = CreateTestCert("lang.example.com", "RSA", "2048", "RSA", "SHA256");
  ASSERT_GT(leaf, 0);
  // The language route answers 201 on success, and later texts are expected in English.
  json lang = Answer(cli_->Post("/api/v1/language", Headers(), R"({"Language":"en"})", "application/json"));
  ASSERT_EQ(lang["code"], 201) << lang.dump();
  const std::string id = std::to_string(leaf);
  // The same certificate serves as both the installed one and the signer.
  json ios = Get("/ios/2dcode?id=" + id + "&sign_id=" + id + "&is_ca=false&sign_is_ca=false");
  json android = Get("/android/2dcode?id=" + id + "&password=p&is_ca=false");
  ASSERT_EQ(ios["code"], 0);
  ASSERT_EQ(android["code"], 0);
  const std::string envelope = "{\"code\":0,\"data\":null,\"error\":\"\"}";

  ASSERT_EQ(Fetch(ios["data"], "hint.txt", "-A Chrome"), "200");
  // Catalogue maps the Chinese source to its English entry; the whole multi-line text is one
  // entry. The prefix check keeps a catalogue that echoed its input from passing.
  const std::string safari_hint =
      Catalogue("en", "请按照以下步骤，在Safari内安装：\r\n 第一步：右击右上角的按钮。\r\n 第二步：选择在“Safari“浏览器打开。");
  EXPECT_TRUE(safari_hint.starts_with("Follow the steps below to install in Safari")) << safari_hint;
  // The whole body must equal the translated text plus the envelope, with nothing else.
  EXPECT_EQ(Read("hint.txt"), safari_hint + envelope);
  ASSERT_EQ(Fetch(android["data"], "hint.txt", "-A 'Mozilla MicroMessenger/8.0'"), "200");
  EXPECT_EQ(Read("hint.txt"),
            Catalogue("en", "请按照以下步骤，在浏览器内安装：\r\n 第一步：右击右上角的按钮。\r\n 第二步：选择在浏览器打开。") +
                envelope);

  ASSERT_EQ(Fetch(ios["data"], "profile.der", std::string("-A '") + kSafari + "'"), "200") << Read("profile.der");
  ASSERT_EQ(Verify("profile.der", "profile.xml"), "");
  EXPECT_EQ(Py("import plistlib,sys; p=plistlib.load(open(sys.argv[1],'rb')); "
               "print(p['PayloadDisplayName']); print(p['PayloadDescription'])",
               Path("profile.xml")),
            Catalogue("en", "证书安装") + "\n" + Catalogue("en", "实现证书自动安装,设备注册") + "\n");
  // Pins one entry to literal text, so the profile check above does not rest only on Catalogue
  // agreeing with itself.
  EXPECT_EQ(Catalogue("en", "证书安装"), "Certificate installation");
}

}  // namespace
