/*
 * Tests the format converter end to end: each target's file list and names, zip archives and their
 * encryption, keystores without a key, SM2 PKCS#12, every source format, and file names taken from
 * the common name. Results are checked by running openssl, keytool, 7z and unzip on the output
 * written into temporary folders; tests that need keytool skip when it is absent.
 */
#include "pkg/helper/certutil/bundle.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/helper/certutil/convert.h"
#include "pkg/helper/certutil/convert_test_util.h"
#include "pkg/helper/test_util.h"

namespace certutil {
namespace {

using testing::Fixture;
using testing::Keytool;
using testing::Material;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Tests that call keytool skip themselves when this returns false.
bool HaveKeytool() { return helper::testing::HaveCommand("keytool"); }

// Writes every file under dir, folders made as needed.
void WriteAll(const TempDir& dir, const std::vector<FileContent>& files) {
  for (const FileContent& f : files) {
    // FileName is relative, so joining it under the temporary folder recreates the bundle's folder
    // layout.
    std::filesystem::path p = dir.path() / f.FileName;
    std::filesystem::create_directories(p.parent_path());
    WriteFile(p, f.FileData);
  }
}

// The file names in output order, so whole lists can be compared at once.
std::vector<std::string> Names(const std::vector<FileContent>& files) {
  std::vector<std::string> names;
  for (const FileContent& f : files) names.push_back(f.FileName);
  return names;
}

// Builds a converter with one PEM input named in.pem; the caller's strings are moved in and zip
// sets ToZip.
CertConverter Job(const std::string& pem, std::string dst, std::string alias, std::string password, bool zip = false) {
  CertConverter c;
  c.SrcFormat = "pem";
  c.Files = {{"in.pem", pem}};
  c.DstFormat = std::move(dst);
  c.JksAlias = std::move(alias);
  c.EncodePassword = std::move(password);
  c.ToZip = zip;
  return c;
}

// The public key of the leaf, as openssl prints it.
std::string LeafPub(const TempDir& dir, const std::string& cert_file) {
  // Comparing this output with the public key derived from an output key checks that the key
  // belongs to the leaf.
  return testing::Run(dir, "openssl x509 -in '" + cert_file + "' -pubkey -noout");
}

// Target "all": nine files in order; outside tools read each, and the key
// in every form belongs to the leaf.
TEST(Bundle, AllTargetsReadByOutsideTools) {
  if (!HaveKeytool()) GTEST_SKIP() << "keytool (Java 17) is not installed: run scripts/install-deps.sh";
  for (const char* kind : {"rsa", "ec"}) {
    SCOPED_TRACE(kind);
    const Material& m = Fixture(kind);
    // The input is leaf, CA and key in one PEM text, in that order.
    auto out = Job(m.leaf_pem + m.ca_pem + m.leaf_key_pem, "all", "My.Server", "export pw").Convert();
    ASSERT_TRUE(out.has_value()) << out.error().message();
    const std::vector<std::string> want = {
        "nginx/leaf.example_cert_chain.pem", "apache/leaf.example_cert.pem", "apache/leaf.example_chain.pem",
        "nginx/leaf.example_key.key",        "apache/leaf.example_key.key",  "tomcat/leaf.example.jks",
        "tomcat/readme.txt",                 "iis/leaf.example.pfx",         "iis/readme.txt",
    };
    ASSERT_EQ(Names(*out), want);
    // The nginx chain file is leaf then CA exactly as given, while the apache files hold the leaf
    // and the CA apart.
    EXPECT_EQ((*out)[0].FileData, m.leaf_pem + m.ca_pem);
    EXPECT_EQ((*out)[1].FileData, m.leaf_pem);
    EXPECT_EQ((*out)[2].FileData, m.ca_pem);
    // Both key files must carry the same bytes.
    EXPECT_EQ((*out)[3].FileData, (*out)[4].FileData);
    // No output file, readme included, may contain the export password as plain text.
    for (const FileContent& f : *out) EXPECT_EQ(f.FileData.find("export pw"), std::string::npos) << f.FileName;
    // Only the JKS readme shows the alias; the PKCS#12 readme has no alias line at all.
    EXPECT_NE((*out)[6].FileData.find(" Alias: My.Server\n"), std::string::npos);
    EXPECT_EQ((*out)[8].FileData.find("Alias"), std::string::npos);

    TempDir dir;
    WriteAll(dir, *out);
    const std::string pub = LeafPub(dir, "apache/leaf.example_cert.pem");
    ASSERT_FALSE(pub.empty());
    EXPECT_EQ(testing::Run(dir, "openssl pkey -in nginx/leaf.example_key.key -pubout"), pub);
    // PKCS#12 in the legacy profile: openssl needs -legacy and finds key and
    // leaf together.
    const std::string p12 = "openssl pkcs12 -legacy -in iis/leaf.example.pfx -passin 'pass:export pw' ";
    // stderr is merged into the captured text so the -info lines can be searched.
    std::string info = testing::Run(dir, p12 + "-info -nodes 2>&1");
    // Both legacy PBE schemes must appear, each with 2048 iterations.
    EXPECT_NE(info.find("pbeWithSHA1And40BitRC2-CBC, Iteration 2048"), std::string::npos) << info;
    EXPECT_NE(info.find("pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2048"), std::string::npos) << info;
    // The key and the client certificate pulled from the PKCS#12 must both yield the leaf's public
    // key.
    EXPECT_EQ(testing::Run(dir, p12 + "-nocerts -nodes | openssl pkey -pubout"), pub);
    EXPECT_EQ(testing::Run(dir, p12 + "-clcerts -nokeys | openssl x509 -pubkey -noout"), pub);
    EXPECT_NE(testing::Run(dir, p12 + "-cacerts -nokeys").find("BEGIN CERTIFICATE"), std::string::npos);
    // JKS: keytool lists the key entry under the lower-case alias with the
    // whole chain, and hands the key over to PKCS#12.
    std::string list = Keytool(dir, "-list -v -keystore tomcat/leaf.example.jks -storepass 'export pw'");
    // The expected alias is the lower-case form of My.Server.
    EXPECT_NE(list.find("Alias name: my.server"), std::string::npos) << list;
    EXPECT_NE(list.find("PrivateKeyEntry"), std::string::npos);
    // A chain length of 2 means the leaf and the CA both sit under the key entry.
    EXPECT_NE(list.find("Certificate chain length: 2"), std::string::npos);
    // Importing into PKCS#12 and reading the key back with openssl shows that the JKS key can be
    // used and matches the leaf.
    Keytool(dir, "-importkeystore -srckeystore tomcat/leaf.example.jks -srcstorepass 'export pw' -destkeystore back.p12 "
                 "-deststoretype PKCS12 -deststorepass backpass -noprompt");
    EXPECT_EQ(testing::Run(dir, "openssl pkcs12 -in back.p12 -passin pass:backpass -nocerts -nodes | openssl pkey -pubout"),
              pub);
  }
}

// Single targets and what their archives look like.
TEST(Bundle, ZipArchives) {
  const Material& m = Fixture("ec");
  const std::string both = m.leaf_pem + m.ca_pem + m.leaf_key_pem;
  const struct {
    std::string name;
    std::string dst, alias, password;
    std::vector<std::string> entries;
    bool encrypted;
  } cases[] = {
      {"all, encrypted", "all", "a", "zip pw",
       {"nginx/leaf.example_cert_chain.pem", "apache/leaf.example_cert.pem", "apache/leaf.example_chain.pem",
        "nginx/leaf.example_key.key", "apache/leaf.example_key.key", "tomcat/leaf.example.jks", "tomcat/readme.txt",
        "iis/leaf.example.pfx", "iis/readme.txt"},
       true},
      {"pem with a password", "pem", "", "zip pw",
       {"nginx/leaf.example_cert_chain.pem", "apache/leaf.example_cert.pem", "apache/leaf.example_chain.pem",
        "nginx/leaf.example_key.key", "apache/leaf.example_key.key"},
       true},
      // Longer than any short-string buffer: a password copy that went out
      // of scope would be freed heap memory, reused by the writer.
      {"pem with a long password", "pem", "", "a zip password longer than any small-string buffer",
       {"nginx/leaf.example_cert_chain.pem", "apache/leaf.example_cert.pem", "apache/leaf.example_chain.pem",
        "nginx/leaf.example_key.key", "apache/leaf.example_key.key"},
       true},
      {"pem without a password", "pem", "", "",
       {"nginx/leaf.example_cert_chain.pem", "apache/leaf.example_cert.pem", "apache/leaf.example_chain.pem",
        "nginx/leaf.example_key.key", "apache/leaf.example_key.key"},
       false},
      {"jks: the keystore carries the password", "jks", "a", "zip pw", {"leaf.example.jks", "readme.txt"}, false},
      {"pfx: the keystore carries the password", "pfx", "", "zip pw", {"leaf.example.pfx", "readme.txt"}, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // zip is true, so Convert must return exactly one archive whatever the target.
    auto out = Job(both, tc.dst, tc.alias, tc.password, true).Convert();
    ASSERT_TRUE(out.has_value()) << out.error().message();
    ASSERT_EQ(out->size(), 1u);
    const std::string& name = (*out)[0].FileName;
    // Only the prefix, the suffix and a total length of 27 are fixed; the middle of the name is
    // not compared.
    EXPECT_TRUE(name.starts_with("leaf-example") && name.ends_with(".zip") && name.size() == 27) << name;
    TempDir dir;
    WriteFile(dir.path() / "out.zip", (*out)[0].FileData);
    // </dev/null keeps 7z from waiting on a password prompt; with an empty password it is given
    // -p''.
    std::string list = testing::Run(dir, "7z l -slt -p'" + tc.password + "' out.zip </dev/null");
    std::vector<std::string> paths;
    size_t encrypted = 0;
    // Each "Path = " line names one listed item; the line for the archive itself, out.zip, is
    // dropped.
    for (size_t at = 0; (at = list.find("\nPath = ", at)) != std::string::npos;) {
      // 8 is the length of "\nPath = ", so at now points at the first character of the path.
      at += 8;
      std::string path = list.substr(at, list.find('\n', at) - at);
      if (path != "out.zip") paths.push_back(path);
    }
    // ++at moves the search past each match so it cannot find the same line again.
    for (size_t at = 0; (at = list.find("Encrypted = +", at)) != std::string::npos; ++at) ++encrypted;
    EXPECT_EQ(paths, tc.entries);
    // With a password every entry must be encrypted and without one none; the jks and pfx cases
    // pass a password yet expect plain entries because it goes into the keystore.
    EXPECT_EQ(encrypted, tc.encrypted ? tc.entries.size() : 0);
    // unzip -t tests every entry, using the given password.
    auto test = helper::testing::RunCommand("cd '" + dir.path().string() + "' && unzip -t -P '" + tc.password +
                                            "' out.zip >/dev/null 2>&1");
    EXPECT_EQ(test.status, 0);
    if (tc.encrypted) {
      // For encrypted archives a wrong password must make the test fail.
      auto wrong = helper::testing::RunCommand("cd '" + dir.path().string() + "' && unzip -t -P wrong out.zip >/dev/null 2>&1");
      EXPECT_NE(wrong.status, 0);
    }
  }
}

// Without a key only certificates go in: target "pem" writes two files for
// a lone leaf, and the keystore writer makes trusted entries alias,
// alias_2 ...
TEST(Bundle, WithoutKey) {
  const Material& m = Fixture("rsa");
  // A lone leaf without a key yields only the chain and cert files, and the chain file holds just
  // the leaf.
  auto pem = Job(m.leaf_pem, "pem", "", "").Convert();
  ASSERT_TRUE(pem.has_value()) << pem.error().message();
  EXPECT_EQ(Names(*pem), (std::vector<std::string>{"nginx/leaf.example_cert_chain.pem", "apache/leaf.example_cert.pem"}));
  EXPECT_EQ((*pem)[0].FileData, m.leaf_pem);

  // The skip comes after the PEM checks, so those run even without keytool.
  if (!HaveKeytool()) GTEST_SKIP() << "keytool (Java 17) is not installed: run scripts/install-deps.sh";
  CertConverter c = Job(m.leaf_pem + m.ca_pem, "pem", "", "");
  auto pair = c.ParsePem();
  ASSERT_TRUE(pair.has_value());
  // ConvertJks is called directly with the pair parsed from two certificates and no key, with
  // password, alias and target given.
  auto jks = c.ConvertJks(*pair, "store pw", "Trust", "jks");
  ASSERT_TRUE(jks.has_value()) << jks.error().message();
  EXPECT_EQ(Names(*jks), (std::vector<std::string>{"leaf.example.jks", "readme.txt"}));
  TempDir dir;
  WriteAll(dir, *jks);
  std::string list = Keytool(dir, "-list -keystore leaf.example.jks -storepass 'store pw'");
  // Without a key each certificate becomes a trusted entry: the first under the lower-cased alias,
  // the second with _2 appended.
  EXPECT_NE(list.find("trust, "), std::string::npos) << list;
  EXPECT_NE(list.find("trust_2, "), std::string::npos) << list;
  EXPECT_NE(list.find("Your keystore contains 2 entries"), std::string::npos) << list;
  EXPECT_EQ(list.find("PrivateKeyEntry"), std::string::npos);
}

// An SM2 pair goes through the SM2 PKCS#12 writer; reading it back gives
// the same SM2 leaf, chain and key.
TEST(Bundle, SM2Pfx) {
  const Material& m = Fixture("sm2");
  auto out = Job(m.leaf_pem + m.ca_pem + m.leaf_key_pem, "pfx", "", "sm2 pw").Convert();
  ASSERT_TRUE(out.has_value()) << out.error().message();
  ASSERT_EQ(Names(*out), (std::vector<std::string>{"leaf.example.pfx", "readme.txt"}));
  CertConverter back;
  back.SrcFormat = "pfx";
  back.Files = {(*out)[0]};
  back.DecodePassword = "sm2 pw";
  // Reading the output back through ParsePfx with the same password checks the round trip.
  auto pair = back.ParsePfx();
  ASSERT_TRUE(pair.has_value()) << pair.error().message();
  EXPECT_TRUE(pair->IsSM2);
  ASSERT_TRUE(pair->Cert && pair->Key);
  // Comparing Raw.Raw with the fixture DER shows the leaf and chain bytes came back unchanged.
  EXPECT_EQ(pair->Cert->Raw.Raw, m.leaf_der);
  ASSERT_EQ(pair->Chain.size(), 1u);
  EXPECT_EQ(pair->Chain[0].Raw.Raw, m.ca_der);
  EXPECT_TRUE(pair->Key->IsSM2);
  TempDir dir;
  WriteAll(dir, *out);
  // openssl with -legacy must open the SM2 file too and print the key.
  std::string info = testing::Run(dir, "openssl pkcs12 -legacy -info -nodes -in leaf.example.pfx -passin 'pass:sm2 pw' 2>&1");
  EXPECT_NE(info.find("BEGIN PRIVATE KEY"), std::string::npos) << info;
}

// Every source format converts into keystores that outside tools open, with
// the key still belonging to the leaf.
TEST(Bundle, FromEverySource) {
  if (!HaveKeytool()) GTEST_SKIP() << "keytool (Java 17) is not installed: run scripts/install-deps.sh";
  const Material& rsa = Fixture("rsa");
  const Material& ec = Fixture("ec");
  TempDir src;
  // The JKS source is made from the fixture's modern PKCS#12 with the password secret, which is
  // also the DecodePassword below.
  WriteFile(src.path() / "in.pfx", rsa.pfx_modern);
  Keytool(src, "-importkeystore -srckeystore in.pfx -srcstoretype PKCS12 -srcstorepass secret -destkeystore in.jks "
               "-deststoretype JKS -deststorepass secret -noprompt");
  const struct {
    std::string name, src, data, dst;
    const Material* m;
  } cases[] = {
      {"PKCS#12 (legacy) to JKS", "pfx", rsa.pfx_legacy, "jks", &rsa},
      {"keytool JKS to PKCS#12", "jks", ReadFile(src.path() / "in.jks"), "pfx", &rsa},
      {"PKCS#12 to PEM", "pfx", ec.pfx_modern, "pem", &ec},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    CertConverter c;
    c.SrcFormat = tc.src;
    c.Files = {{"in", tc.data}};
    c.DecodePassword = "secret";
    c.DstFormat = tc.dst;
    c.JksAlias = "srv";
    c.EncodePassword = "out pw";
    auto out = c.Convert();
    ASSERT_TRUE(out.has_value()) << out.error().message();
    TempDir dir;
    WriteAll(dir, *out);
    // The fixture leaf is written beside the output so its public key can be read whatever the
    // output format is.
    WriteFile(dir.path() / "leaf.pem", tc.m->leaf_pem);
    const std::string pub = LeafPub(dir, "leaf.pem");
    std::string key_pub;
    if (tc.dst == "jks") {
      // keytool converts the output JKS to PKCS#12 so openssl can extract the key.
      Keytool(dir, "-importkeystore -srckeystore leaf.example.jks -srcstorepass 'out pw' -destkeystore back.p12 "
                   "-deststoretype PKCS12 -deststorepass backpass -noprompt");
      key_pub = testing::Run(dir, "openssl pkcs12 -in back.p12 -passin pass:backpass -nocerts -nodes | openssl pkey -pubout");
      EXPECT_NE(Keytool(dir, "-list -v -keystore leaf.example.jks -storepass 'out pw'").find("Certificate chain length: 2"),
                std::string::npos);
    } else if (tc.dst == "pfx") {
      key_pub = testing::Run(dir, "openssl pkcs12 -legacy -in leaf.example.pfx -passin 'pass:out pw' -nocerts -nodes"
                                  " | openssl pkey -pubout");
    } else {
      key_pub = testing::Run(dir, "openssl pkey -in apache/leaf.example_key.key -pubout");
      // For PEM output the apache chain file must equal the CA PEM exactly.
      EXPECT_EQ(ReadFile(dir.path() / "apache/leaf.example_chain.pem"), tc.m->ca_pem);
    }
    EXPECT_EQ(key_pub, pub);
  }
}

// File names from a certificate's common name: the first "*" becomes "_",
// and nothing in the name can add or leave a folder.
TEST(Bundle, NamesFromCommonName) {
  const struct {
    std::string subject;  // as openssl -subj takes it
    std::string stem;
  } cases[] = {
      {"/CN=*.example.com", "_.example.com"},
      {"/CN=*.*.example.com", "_.*.example.com"},
      {"/CN=..\\/..\\/etc\\/x", "______etc_x"},
      {"/CN=a\\\\b", "a_b"},
      {"/CN=证书", "证书"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.subject);
    TempDir dir;
    testing::Run(dir, "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout k.pem -out c.pem "
                      "-days 1 -utf8 -subj '" + tc.subject + "'");
    auto out = Job(ReadFile(dir.path() / "c.pem") + ReadFile(dir.path() / "k.pem"), "pem", "", "").Convert();
    ASSERT_TRUE(out.has_value()) << out.error().message();
    ASSERT_FALSE(out->empty());
    // For /CN=..\/..\/etc\/x openssl gives ../../etc/x; its four dots and three slashes each
    // become "_", giving "______etc_x"; in "*.*.example.com" only the first star is replaced.
    EXPECT_EQ((*out)[0].FileName, "nginx/" + tc.stem + "_cert_chain.pem");
  }
}

TEST(ToZipFile, SkipsAbsentEntries) {
  // The middle entry is absent; both the plain and the password archive must hold only the other
  // two.
  FileContents files = {FileContent{"a.txt", "first"}, std::nullopt, FileContent{"dir/b.txt", "second"}};
  for (std::string password : {"", "pw"}) {
    SCOPED_TRACE(password);
    auto zip = ToZipFile(files, "x.zip", password);
    ASSERT_TRUE(zip.has_value());
    EXPECT_EQ(zip->FileName, "x.zip");
    TempDir dir;
    WriteFile(dir.path() / "x.zip", zip->FileData);
    // unzip -p prints entries in archive order, so "firstsecond" shows that order was kept and
    // nothing came between.
    EXPECT_EQ(testing::Run(dir, "unzip -p -P '" + password + "' x.zip"), "firstsecond");
  }
}

}  // namespace
}  // namespace certutil
