/*
 * Tests the phone-profile code against independent tools. Plain cases cover escaping and
 * device-value extraction. Random replies are checked against Python's re, and 4 MiB replies check
 * that extraction finishes. Signing, the install profile and install status are checked with the
 * openssl command and Python's plistlib, using keys made once per suite in a temporary directory.
 */
#include "internal/tlcore/mobile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "config/config.h"
#include "pkg/helper/certutil/cert.h"
#include "pkg/helper/certutil/key.h"
#include "pkg/helper/certutil/pem.h"
#include "pkg/helper/test_util.h"

namespace tlcore {
namespace {

namespace fs = std::filesystem;
using helper::testing::RunCommand;

std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& p, std::string_view data) {
  std::ofstream f(p, std::ios::binary);
  f << data;
}

// A root CA, an intermediate and a leaf made by the openssl command, loaded
// as a signing bundle.
class MobileSignTest : public ::testing::Test {
 protected:
  // The keys are made once for the suite (RSA generation is the slow part).
  static void SetUpTestSuite() {
    // The process id in the name keeps concurrent test processes from sharing files.
    dir_ = fs::temp_directory_path() / ("tl_mobile_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    const std::string d = dir_.string();
    // set -e stops at the first failing command so the assertion below catches it. The leaf's CN
    // holds <, & and > to exercise escaping, and the EC key serves the refusal test. Both private
    // keys are also written as DER for ParsePrivateKey.
    std::string script =
        "cd " + d + " && set -e; "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -out root.pem -days 2 -subj '/CN=Test Root' "
        "-addext basicConstraints=critical,CA:true >/dev/null 2>&1; "
        "openssl req -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr -subj '/CN=signer <&> one' "
        ">/dev/null 2>&1; "
        "openssl x509 -req -in leaf.csr -CA root.pem -CAkey root.key -CAcreateserial -out leaf.pem -days 2 "
        ">/dev/null 2>&1; "
        "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.key >/dev/null 2>&1; "
        "openssl pkey -in leaf.key -outform DER -out leaf.der; openssl pkey -in ec.key -outform DER -out ec.der";
    ASSERT_EQ(RunCommand(script).status, 0);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }
  void SetUp() override { bundle_ = Load("leaf.der"); }

  // LeafCert is the leaf and Chain holds only the root, because adding the signer already includes
  // the leaf; Cert holds both.
  CertChainKey Load(const std::string& key_file) {
    CertChainKey b;
    auto leaf = certutil::DecodeCertPEM(ReadFile(dir_ / "leaf.pem"));
    auto root = certutil::DecodeCertPEM(ReadFile(dir_ / "root.pem"));
    EXPECT_EQ(leaf.size(), 1u);
    EXPECT_EQ(root.size(), 1u);
    b.LeafCert = leaf.at(0);
    b.Chain = {root.at(0)};
    b.Cert = {leaf.at(0), root.at(0)};
    auto key = certutil::ParsePrivateKey(ReadFile(dir_ / key_file));
    EXPECT_TRUE(key.has_value());
    // A failed parse is recorded by EXPECT_TRUE and leaves PrivateKey unset, so the test goes on
    // and fails later.
    if (key) b.PrivateKey = *key;
    return b;
  }

  static inline fs::path dir_;
  CertChainKey bundle_;
};

TEST(MobileProfileTest, XMLEscapeCoversTheFiveEntities) {
  EXPECT_EQ(XMLEscape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
  EXPECT_EQ(XMLEscape("plain"), "plain");
}

TEST(MobileProfileTest, DeviceInfoFollowsThePattern) {
  struct Case {
    std::string reply, product, udid;
  };
  // Case 2: the value runs to the last "</string>" on the line. Case 3: the '>' of <other>
  // precedes "<string>", so there is no match. Case 4: an empty value fails .+. In the \xc3 case
  // any byte but '>' may sit between key and tag, and \r ends the value.
  const Case cases[] = {
      {"<key>PRODUCT</key>\n\t<string>iPhone9,1</string>\n<key>UDID</key><string>abc</string>", "iPhone9,1", "abc"},
      {"<key>UDID</key> <string>x</string> tail</string>\n", "", "x</string> tail"},
      {"<key>PRODUCT</key><other>no</other><string>y</string>", "", ""},
      {"<key>PRODUCT</key><string></string>", "", ""},
      {"nothing here", "", ""},
      // Bytes that are not UTF-8 are matched like any other.
      {"<key>UDID</key><string>\xff\xfe</string>", "", "\xff\xfe"},
      {"<key>UDID</key>\xc3<string>u</string>\r\n", "", "u"},
  };
  for (const auto& c : cases) {
    auto info = GetDeviceInfo(c.reply);
    EXPECT_EQ(info.product, c.product) << c.reply;
    EXPECT_EQ(info.udid, c.udid) << c.reply;
  }
}

// Python's re module, a backtracking matcher with the same leftmost-first
// rules, is the independent judge of the first match.
TEST(MobileProfileTest, DeviceInfoAgreesWithPythonsRe) {
  const std::vector<std::string> pieces = {"<key>UDID</key>", "<key>PRODUCT</key>", "<string>", "</string>", "\n",
                                           "\r",  ">", "<", " ", "x", "iPhone9,1", "\xff", "<key>UDIDX</key>"};
  // The fixed seed gives the same 300 replies on every run, each made of 1 to 14 pieces.
  std::mt19937 rng(107);
  std::vector<std::string> replies;
  for (int i = 0; i < 300; ++i) {
    std::string r;
    for (int k = 0, n = 1 + static_cast<int>(rng() % 14); k < n; ++k) r += pieces[rng() % pieces.size()];
    replies.push_back(r);
  }
  // Each argument is "x" plus hex, and h[1:] drops the x. Results come back as hex, or "-" when
  // there is no match.
  const std::string script =
      "import re, sys\n"
      "for h in sys.argv[1:]:\n"
      "    b = bytes.fromhex(h[1:])\n"
      "    out = []\n"
      "    for k in (b'PRODUCT', b'UDID'):\n"
      "        m = re.search(b'<key>' + k + b'</key>[^>]*?<string>(.+)</string>', b)\n"
      "        out.append(m.group(1).hex() if m else '-')\n"
      "    print(' '.join(out))\n";
  helper::testing::TempDir dir;
  WriteFile(dir.path() / "re.py", script);
  std::string cmd = "python3 " + (dir.path() / "re.py").string();
  for (const std::string& r : replies) cmd += " x" + helper::testing::ToHex(r);
  auto py = RunCommand(cmd);
  ASSERT_EQ(py.status, 0) << "python3 is needed";
  std::istringstream lines(py.out);
  for (const std::string& r : replies) {
    std::string product, udid;  // hexadecimal, "-" for no match
    ASSERT_TRUE(lines >> product >> udid);
    // No match and an empty result can share the empty string, because .+ never matches nothing.
    if (product == "-") product.clear();
    if (udid == "-") udid.clear();
    const DeviceInfo info = GetDeviceInfo(r);
    EXPECT_EQ(helper::testing::ToHex(info.product), product) << helper::testing::ToHex(r);
    EXPECT_EQ(helper::testing::ToHex(info.udid), udid) << helper::testing::ToHex(r);
  }
}

// Replies built to make a matcher go over the same bytes again and again:
// 4 MiB of them, where a second pass per match attempt would take hours.
TEST(MobileProfileTest, DeviceInfoOfLongRepliesIsFound) {
  const auto repeat = [](std::string_view piece, std::size_t bytes) {
    std::string out;
    while (out.size() < bytes) out += piece;
    return out;
  };
  // 4u << 20 is 4,194,304 bytes.
  constexpr std::size_t kSize = 4u << 20;
  struct Case {
    std::string reply, udid;
  };
  // In the third case 23 is the length of "<key>UDID</key><string>", so the value starts after the
  // first key's tag. In the fourth, the \r after each key puts the next key's '>' first, so only
  // the last key matches, with "z". In the fifth, the value is every copy but one, the last copy
  // serving as the closing tag.
  const Case cases[] = {
      {repeat("<key>UDID</key>", kSize), ""},
      {repeat("<key>UDID</key><string>", kSize), ""},
      // The first key holds the match: its value runs to the last "</string>".
      {repeat("<key>UDID</key><string>", kSize) + "abc</string>",
       repeat("<key>UDID</key><string>", kSize).substr(23) + "abc"},
      {repeat("<key>UDID</key>\r", kSize) + "<string>z</string>", "z"},
      {"<key>UDID</key><string>" + repeat("</string>", kSize) + "\n", repeat("</string>", kSize).substr(9)},
  };
  for (const Case& c : cases) {
    const std::string got = GetDeviceInfo(c.reply).udid;
    // Comparing with == and printing only sizes and the first 60 bytes keeps a failure from
    // dumping megabytes.
    EXPECT_TRUE(got == c.udid) << got.size() << " bytes, not " << c.udid.size() << ": " << got.substr(0, 60);
  }
}

TEST_F(MobileSignTest, SignedProfileVerifiesWithTheChainAndParses) {
  // The URL's & must appear as &amp; in the document and as & again after plistlib reads it.
  MobileRegDeviceInfo info{.URL = "http://10.0.0.1:55322/api/v1/ios/regdevice?ID=1&IsCA=false",
                           .DisplayName = "证书安装",
                           .PayloadUUID = "u-1",
                           .PayloadDescription = "d <x>"};
  std::string profile = ExecuteMobileProfile(info);
  EXPECT_NE(profile.find("?ID=1&amp;IsCA=false"), std::string::npos);
  auto der = SignMobileConfig(profile, bundle_);
  ASSERT_TRUE(der.has_value()) << der.error().message();
  WriteFile(dir_ / "p.der", *der);
  const std::string d = dir_.string();
  // -CAfile root.pem verifies the signature and the leaf's chain. -out writes the attached
  // content, which must equal the unsigned profile byte for byte.
  auto v = RunCommand("cd " + d +
                      " && openssl smime -verify -inform DER -in p.der -CAfile root.pem -out content.xml 2>&1");
  ASSERT_EQ(v.status, 0) << v.out;
  EXPECT_EQ(ReadFile(dir_ / "content.xml"), profile);
  auto py = RunCommand("python3 -c 'import plistlib,sys; p=plistlib.load(open(sys.argv[1],\"rb\")); "
                       "print(p[\"PayloadContent\"][\"URL\"]); print(p[\"PayloadType\"]); "
                       "print(p[\"PayloadDescription\"]); print(p[\"PayloadContent\"][\"Challenge\"])' " +
                       d + "/content.xml");
  ASSERT_EQ(py.status, 0);
  EXPECT_EQ(py.out, info.URL + "\nProfile Service\nd <x>\nb'base64-encoded'\n");
  auto asn = RunCommand("openssl asn1parse -inform DER -in " + d + "/p.der");
  // asn1parse must show the relabelled signature algorithm, the SHA-1 digest and the signingTime
  // attribute.
  EXPECT_NE(asn.out.find("sha1WithRSAEncryption"), std::string::npos);
  EXPECT_NE(asn.out.find(":sha1"), std::string::npos);
  EXPECT_NE(asn.out.find("signingTime"), std::string::npos);
}

TEST_F(MobileSignTest, InstallProfileCarriesAPKCS12UnderThePassword) {
  // The PKCS#12 goes in as base64; Python writes the decoded payload back to a file so openssl can
  // open it.
  auto pfx = EncodeToPFX(bundle_, config::MobileProfilePassword());
  ASSERT_TRUE(pfx.has_value());
  ConfigData data{.Password = config::MobileProfilePassword(),
                  .CertName = kMobileCertName,
                  .CertData = certutil::pem::Base64Encode(*pfx),
                  .CommonName = CertCommonName(bundle_.LeafCert.get()),
                  .PayloadUUID1 = "a",
                  .PayloadUUID2 = "b"};
  EXPECT_EQ(data.CommonName, "signer <&> one");
  WriteFile(dir_ / "ci.xml", ExecuteMobileCertInstall(data));
  const std::string d = dir_.string();
  auto py = RunCommand("python3 -c 'import plistlib,sys; p=plistlib.load(open(sys.argv[1],\"rb\")); "
                       "q=p[\"PayloadContent\"][0]; open(sys.argv[2],\"wb\").write(q[\"PayloadContent\"]); "
                       "print(q[\"Password\"], p[\"PayloadDisplayName\"], p[\"PayloadRemovalDisallowed\"])' " +
                       d + "/ci.xml " + d + "/x.p12");
  ASSERT_EQ(py.status, 0);
  // The printed password must equal the expected literal, the CN must survive escaping unchanged,
  // and removal must be allowed.
  EXPECT_EQ(py.out, "tewk581nzpsu signer <&> one False\n");
  // The extracted payload must open under that password and show both a private key and the root,
  // so the chain travels inside the PKCS#12.
  auto open = RunCommand("openssl pkcs12 -legacy -in " + d + "/x.p12 -passin pass:tewk581nzpsu -nodes 2>&1");
  ASSERT_EQ(open.status, 0) << open.out;
  EXPECT_NE(open.out.find("PRIVATE KEY"), std::string::npos);
  EXPECT_NE(open.out.find("CN = Test Root"), std::string::npos);
}

TEST_F(MobileSignTest, NonRSAKeyIsRefused) {
  CertChainKey ec = Load("ec.der");
  EXPECT_FALSE(SignMobileConfig("x", ec).has_value());
}

// reply.der is signed by a device certificate whose issuer has the device-CA common name and
// includes that issuer. reply2.der is signed by the bundle leaf, so its certificate set holds the
// leaf.
TEST_F(MobileSignTest, InstallStatusFromTheDeviceReply) {
  const std::string d = dir_.string();
  ASSERT_EQ(RunCommand("cd " + d + " && set -e; "
                       "openssl req -x509 -newkey rsa:2048 -nodes -keyout dca.key -out dca.pem -days 2 "
                       "-subj '/CN=Apple iPhone Device CA' >/dev/null 2>&1; "
                       "openssl req -newkey rsa:2048 -nodes -keyout dev.key -out dev.csr -subj '/CN=device' "
                       ">/dev/null 2>&1; "
                       "openssl x509 -req -in dev.csr -CA dca.pem -CAkey dca.key -CAcreateserial -out dev.pem "
                       ">/dev/null 2>&1; printf '<plist/>' > attrs.xml; "
                       "openssl smime -sign -binary -nodetach -outform DER -in attrs.xml -signer dev.pem "
                       "-inkey dev.key -certfile dca.pem -out reply.der; "
                       "openssl smime -sign -binary -nodetach -outform DER -in attrs.xml -signer leaf.pem "
                       "-inkey leaf.key -out reply2.der")
                .status,
            0);
  const std::string fp = CertFingerprintSHA1(bundle_.LeafCert.get());
  EXPECT_EQ(fp.size(), 40u);
  EXPECT_EQ(CheckInstallStatus(ReadFile(dir_ / "reply.der"), fp), "DownloadSuccessful");
  EXPECT_EQ(CheckInstallStatus(ReadFile(dir_ / "reply2.der"), fp), "InstallSuccessful");
  // A fingerprint that matches nothing still gives DownloadSuccessful through the issuer
  // certificate.
  EXPECT_EQ(CheckInstallStatus(ReadFile(dir_ / "reply.der"), std::string(40, '0')), "DownloadSuccessful");
  // Bytes that are not DER PKCS#7 give an empty status.
  EXPECT_EQ(CheckInstallStatus("not pkcs7", fp), "");
}

}  // namespace
}  // namespace tlcore
