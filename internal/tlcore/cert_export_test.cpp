/*
 * Checks the export paths end to end against a test keystore. The fixture issues a CA pair and
 * four server certificates, then stores them: one with key and stored chain, two without key, and
 * one self-issued with key. Each test runs ExportPlatformCert or its helpers into a fresh folder.
 * The archive is then inspected with unzip, 7z, openssl and keytool for entry names and order,
 * file modes, encryption and key formats. Access counts and activity-log lines are checked too,
 * and SM2 certificates are covered for the platforms they allow and the calls that refuse them.
 */
#include "internal/tlcore/cert_export.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "internal/tlcore/ca_cert.h"
#include "internal/tlcore/cert.h"
#include "internal/tlcore/certs_testutil_test.h"
#include "model/model.h"

namespace tlcore {
namespace {

using testing::LogLines;
using testing::ShellQuote;

class ExportTest : public testing::CertsTest {
 protected:
  void SetUp() override {
    CertsTest::SetUp();
    // The base fixture may have failed fatally; issuing certificates on top of it would only add
    // noise.
    if (HasFatalFailure()) return;
    // Arguments are name, common name, issuer name (empty for none) and kind; "leaf" is asked for
    // as RSA so its key PEM is PKCS#1.
    Issue("root", "Export Root", "", "ca");
    Issue("int", "Export Inter", "root", "ca");
    Issue("leaf", "all.example", "int", "server", "rsa");
    Issue("bare", "bare.example", "int", "server");
    Issue("wild", "*.wild.example", "int", "server");
    Issue("self", "self.example", "", "server");
    // "leaf" is stored with its key and the intermediate as stored chain, so its export needs no
    // chain lookup.
    certutil::CertKeyPair pair;
    pair.Cert = Parse(issued_["leaf"].der);
    pair.Chain = {Parse(issued_["int"].der)};
    pair.Key = KeyRecord(issued_["leaf"].key_pem);
    ASSERT_TRUE(InsertCertKeyToDB(pair));
    leaf_id_ = IdOf("all.example");
    // Saved with key id 0, so "bare" and "wild" export without key.
    for (const char* name : {"bare", "wild"}) ASSERT_TRUE(saveCert(Parse(issued_[name].der), 0));
    // The key is stored before the certificate so that saving the certificate can pair them.
    StoreKey(issued_["self"].key_pem);
    ASSERT_TRUE(saveCert(Parse(issued_["self"].der), 0));
    // Issuing writes log lines; clearing them lets each test compare only its own export lines.
    ASSERT_TRUE(model::Exec("DELETE FROM logs"));
  }

  // The first certs row with that common name; every name used here is stored once.
  static int64_t IdOf(const std::string& cn) {
    model::Cert row;
    EXPECT_TRUE(model::FirstWhere(row, "common_name = ?", {cn}));
    return row.id;
  }

  // A new empty folder for one export.
  std::string Folder(const std::string& name) {
    // Each export gets its own folder, so FilesIn can prove a failed export wrote nothing.
    std::string dir = Path("out-" + name);
    std::filesystem::create_directories(dir);
    return dir;
  }

  PlatformExportInfo Info(const std::string& cn, const std::string& platform, const std::string& password,
                          const std::string& folder) {
    PlatformExportInfo info;
    info.CertID = IdOf(cn);
    info.Platform = platform;
    info.Password = password;
    info.Usage = "web";
    info.JksAlias = "MyAlias";
    info.Folder = folder;
    return info;
  }

  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(line);
    }
    return out;
  }
  // Entry names of the archive (unzip), in archive order.
  static std::vector<std::string> Entries(const std::string& zip) {
    // -Z1 lists one entry name per line in archive order, which the order checks rely on.
    auto r = helper::testing::RunCommand("unzip -Z1 " + ShellQuote(zip) + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    return Lines(r.out);
  }
  // Whether every entry is encrypted, as 7z reports it.
  static bool AllEncrypted(const std::string& zip) {
    // -pnone gives 7z a dummy password so it never prompts. The first check proves a listing was
    // produced, and "Encrypted = -" marks a plain entry.
    auto r = helper::testing::RunCommand("7z l -slt -pnone " + ShellQuote(zip) + " 2>&1");
    EXPECT_NE(r.out.find("Encrypted = "), std::string::npos) << r.out;
    return r.out.find("Encrypted = -") == std::string::npos;
  }
  static std::string Extract(const std::string& zip, const std::string& entry, const std::string& password) {
    std::string pw = password.empty() ? "" : " -P " + ShellQuote(password);
    // -p writes the entry to standard output, which RunCommand returns.
    auto r = helper::testing::RunCommand("unzip" + pw + " -p " + ShellQuote(zip) + " " + ShellQuote(entry));
    EXPECT_EQ(r.status, 0) << entry;
    return r.out;
  }
  static int Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    // Only the permission bits are compared, so file type bits do not matter.
    return st.st_mode & 0777;
  }
  static std::vector<std::string> FilesIn(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().string());
    return out;
  }

  int64_t leaf_id_ = 0;
};

TEST_F(ExportTest, AllPlatformsWithPasswordMakeAnEncryptedArchiveReadByOutsideTools) {
  std::string dir = Folder("all");
  PlatformExportInfo info = Info("all.example", "all", "s3cret-pw", dir);
  auto st = ExportPlatformCert(info);
  ASSERT_TRUE(st) << st.error().message();
  std::string zip = dir + "/" + info.ZipName;
  // The name starts from the common name and the platform, as WriteExport builds it.
  EXPECT_EQ(info.ZipName.substr(0, 16), "all-example-all-");
  EXPECT_EQ(info.ZipName.substr(info.ZipName.size() - 4), ".zip");
  // The archive holds key files and a keyed PKCS#12 and JKS, so it is 0600.
  EXPECT_EQ(Mode(zip), 0600);
  EXPECT_TRUE(info.KeyExist);
  EXPECT_EQ(info.ExportPassword, "s3cret-pw");
  // The order follows ExportX509's "all" branch, with the apache chain file after the tomcat
  // entries.
  EXPECT_EQ(Entries(zip), (std::vector<std::string>{
                              "nginx/all.example_cert_chain.pem", "apache/all.example_cert.pem",
                              "iis/all.example.pfx", "iis/readme.txt", "tomcat/all.example.jks",
                              "tomcat/readme.txt", "apache/all.example_chain.pem", "nginx/all.example_key.key",
                              "apache/all.example_key.key"}));
  EXPECT_TRUE(AllEncrypted(zip));

  // Key files inside the encrypted archive are plain keys of the certificate.
  std::string key = Extract(zip, "nginx/all.example_key.key", "s3cret-pw");
  EXPECT_NE(key.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(key.find("DEK-Info"), std::string::npos);
  // The key matches the certificate when both give the same public key.
  EXPECT_EQ(Openssl("pkey -pubout -in " + WriteFile("k.pem", key)).out,
            Openssl("x509 -noout -pubkey -in " + Path("leaf.pem")).out);
  EXPECT_EQ(Extract(zip, "nginx/all.example_cert_chain.pem", "s3cret-pw"), issued_["leaf"].pem + issued_["int"].pem);
  EXPECT_EQ(Extract(zip, "apache/all.example_chain.pem", "s3cret-pw"), issued_["int"].pem);

  // PKCS#12 and JKS under the same password.
  std::string pfx = WriteFile("x.pfx", Extract(zip, "iis/all.example.pfx", "s3cret-pw"));
  // -legacy is needed to read the legacy PKCS#12 encoding this export uses.
  auto p12 = Openssl("pkcs12 -legacy -in " + pfx + " -passin pass:s3cret-pw -nodes");
  EXPECT_EQ(p12.status, 0) << p12.out;
  EXPECT_NE(p12.out.find("subject=CN = all.example"), std::string::npos);
  EXPECT_NE(p12.out.find("subject=CN = Export Inter"), std::string::npos);
  EXPECT_NE(p12.out.find("PRIVATE KEY"), std::string::npos);
  std::string jks = WriteFile("x.jks", Extract(zip, "tomcat/all.example.jks", "s3cret-pw"));
  auto kt = helper::testing::RunCommand("keytool -list -v -keystore " + jks + " -storepass s3cret-pw 2>&1");
  EXPECT_EQ(kt.status, 0) << kt.out;
  // keytool prints the alias lower-cased, so "MyAlias" shows as "myalias".
  EXPECT_NE(kt.out.find("Alias name: myalias"), std::string::npos) << kt.out;
  EXPECT_NE(kt.out.find("PrivateKeyEntry"), std::string::npos);
  // Length 2: the leaf and the intermediate from the stored chain.
  EXPECT_NE(kt.out.find("Certificate chain length: 2"), std::string::npos);

  // The readmes never hold the user's password.
  EXPECT_EQ(Extract(zip, "iis/readme.txt", "s3cret-pw"), "注意:\n\n\nNote:\n\n\t");
  EXPECT_EQ(Extract(zip, "tomcat/readme.txt", "s3cret-pw"), "注意:\n Alias: MyAlias\n\nNote:\n Alias: MyAlias\n\t");
  // One line in total, although the chain and key were also read.
  EXPECT_EQ(LogLines(), std::vector<std::string>{"导出证书(all.example), 用于all平台(web)"});
  EXPECT_EQ(CertRow(leaf_id_).access_count, 1);
}

TEST_F(ExportTest, AllPlatformsWithoutPasswordUseAGeneratedOneStatedInTheReadmes) {
  std::string dir = Folder("gen");
  PlatformExportInfo info = Info("all.example", "all", "", dir);
  ASSERT_TRUE(ExportPlatformCert(info));
  std::string zip = dir + "/" + info.ZipName;
  // An empty user password on "all" makes ExportPlatformCert generate 8 characters.
  ASSERT_EQ(info.ExportPassword.size(), 8u);
  // With no user password there is no zip password, so entries are stored plain.
  EXPECT_FALSE(AllEncrypted(zip));
  // The generated password appears in both halves of the readme, followed by an empty alias line.
  std::string readme = "注意:\n 密码为: " + info.ExportPassword + "\n \n\nNote:\n The password is: " +
                       info.ExportPassword + "\n \n\t";
  EXPECT_EQ(Extract(zip, "iis/readme.txt", ""), readme);
  EXPECT_EQ(Extract(zip, "apache/all.example_key.key", "").find("DEK-Info"), std::string::npos);
  std::string pfx = WriteFile("g.pfx", Extract(zip, "iis/all.example.pfx", ""));
  // The generated password opens both stores.
  EXPECT_EQ(Openssl("pkcs12 -legacy -in " + pfx + " -passin pass:" + info.ExportPassword + " -nodes").status, 0);
  std::string jks = WriteFile("g.jks", Extract(zip, "tomcat/all.example.jks", ""));
  EXPECT_EQ(helper::testing::RunCommand("keytool -list -keystore " + jks + " -storepass " + info.ExportPassword +
                                        " >/dev/null 2>&1")
                .status,
            0);
}

TEST_F(ExportTest, SinglePlatformArchives) {
  struct Case {
    std::string name, cn, platform, password;
    std::vector<std::string> entries;  // empty: the export fails
    int mode;
  };
  // Cases cover a self-issued cert with key (no chain file), keyless nginx (0644), a wildcard
  // name, iis without password (no readme), tomcat with its alias readme, nginx with an encrypted
  // key and an unknown platform. The unknown platform succeeds with an empty archive.
  const std::vector<Case> cases = {
      {"apache without chain", "self.example", "apache", "", {"self.example_cert.pem", "self.example_key.key"}, 0600},
      {"nginx without key", "bare.example", "nginx", "", {"bare.example_cert_chain.pem"}, 0644},
      {"wildcard", "*.wild.example", "nginx", "", {"_.wild.example_cert_chain.pem"}, 0644},
      {"iis without password", "all.example", "iis", "", {"all.example.pfx"}, 0600},
      {"tomcat with password", "all.example", "tomcat", "pw", {"all.example.jks", "readme.txt"}, 0600},
      {"nginx with password", "all.example", "nginx", "pw",
       {"all.example_cert_chain.pem", "all.example_key.key"}, 0600},
      {"unknown platform", "bare.example", "caddy", "", {}, 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = Folder(c.name);
    PlatformExportInfo info = Info(c.cn, c.platform, c.password, dir);
    auto st = ExportPlatformCert(info);
    ASSERT_TRUE(st) << st.error().message();
    std::string zip = dir + "/" + info.ZipName;
    if (c.entries.empty()) {
      // An archive without entries lists nothing; errors are discarded so only the listing is
      // compared.
      EXPECT_EQ(helper::testing::RunCommand("unzip -Z1 " + zip + " 2>/dev/null").out, "");
    } else {
      EXPECT_EQ(Entries(zip), c.entries);
    }
    EXPECT_EQ(Mode(zip), c.mode);
    // The encryption check runs only when there are entries, since 7z reports no "Encrypted" line
    // for an empty archive.
    if (!c.entries.empty()) {
      EXPECT_FALSE(AllEncrypted(zip));
    }
    if (c.platform == "tomcat") {
      EXPECT_EQ(Extract(zip, "readme.txt", ""), "注意:\n Alias: MyAlias\n\nNote:\n Alias: MyAlias\n\t");
    }
    if (c.name == "nginx with password") {
      // The key file is encrypted with the export password, readable by openssl.
      std::string key = WriteFile("enc.key", Extract(zip, "all.example_key.key", ""));
      EXPECT_NE(ReadFile(key).find("DEK-Info"), std::string::npos);
      EXPECT_EQ(Openssl("pkey -in " + key + " -passin pass:pw -noout").status, 0);
      EXPECT_NE(Openssl("pkey -in " + key + " -passin pass:wrong -noout").status, 0);
    }
  }

  // iis on a keyless certificate must fail with ErrIISNoPrivateKey and leave the folder empty.
  std::string dir = Folder("iis-no-key");
  PlatformExportInfo info = Info("bare.example", "iis", "pw", dir);
  auto st = ExportPlatformCert(info);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrIISNoPrivateKey));
  EXPECT_TRUE(FilesIn(dir).empty());
}

TEST_F(ExportTest, NoneFillsThePEMTextsAndWritesNothing) {
  std::string dir = Folder("none");
  PlatformExportInfo info = Info("all.example", "none", "pw", dir);
  ASSERT_TRUE(ExportPlatformCert(info));
  // "none" returns before WriteExport, so the folder stays empty.
  EXPECT_TRUE(FilesIn(dir).empty());
  EXPECT_EQ(info.CertPEM, issued_["leaf"].pem);
  EXPECT_EQ(info.ChainPEM, issued_["int"].pem);
  EXPECT_EQ(info.FullChainPEM, issued_["leaf"].pem + issued_["int"].pem);
  // Both key forms come from FillNoneKeys, even though a password was given.
  EXPECT_NE(info.KeyPEM.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  EXPECT_NE(info.PKCS8KeyPEM.find("BEGIN PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(LogLines(), std::vector<std::string>{"查看证书(all.example)PEM"});
}

TEST_F(ExportTest, AccessCountsAndLogLines) {
  // A CA without key exported for a platform counts no access and logs nothing.
  auto ca = InsertCACertToDB(Parse(issued_["int"].der));
  ASSERT_TRUE(ca);
  std::string dir = Folder("ca");
  // Info needs some stored common name for its id, which is then replaced by the CA's.
  PlatformExportInfo info = Info("bare.example", "nginx", "", dir);
  info.CertID = ca->id;
  info.IsCA = true;
  ASSERT_TRUE(ExportPlatformCert(info));
  // The entry name comes from the CA's own common name; no key entry without key.
  EXPECT_EQ(Entries(dir + "/" + info.ZipName), std::vector<std::string>{"Export Inter_cert_chain.pem"});
  EXPECT_EQ(CARow(ca->id).access_count, 0);
  EXPECT_TRUE(LogLines().empty());

  // An empty usage is logged as "--". One line comes from ExportCert and one from ExportCertOnly,
  // with the same text.
  auto only = ExportCertOnly(IdOf("bare.example"), "nginx", "", false);
  ASSERT_TRUE(only) << only.error().message();
  EXPECT_EQ(only->common_name, "bare.example");
  EXPECT_EQ(only->pem, issued_["bare"].pem);
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"导出证书(bare.example), 用于nginx平台(--)",
                                                  "导出证书(bare.example), 用于nginx平台(--)"}));
  EXPECT_EQ(CertRow(IdOf("bare.example")).access_count, 1);
  // A missing id passes the model's not-found error through.
  EXPECT_TRUE(base::Is(ExportCertOnly(999, "nginx", "", false).error(), model::ErrRowNotFound));
}

TEST_F(ExportTest, SM2CertificatesExportSignAndEncryptionFilesOnlyForServerPlatforms) {
  auto root = Issue("sm2root", "SM2 Root", "", "ca", "sm2");
  auto leaf = Issue("sm2leaf", "sm2.example", "sm2root", "server", "sm2");
  auto cert = Parse(leaf.der);
  ASSERT_TRUE(cert.IsSM2);
  ASSERT_TRUE(InsertCACertToDB(Parse(root.der)));
  // Stored without key but with encryption texts, which the export copies verbatim.
  auto saved = InsertCertToDB(cert, "", "ENC KEY TEXT", "ENC CERT TEXT");
  ASSERT_TRUE(saved) << saved.error().message();

  // Not a test certificate: no chain, and the brand store is not asked.
  auto chain = FetchCertChainSM2(cert.Raw.SM2.get(), CertRow(saved->id));
  ASSERT_TRUE(chain);
  EXPECT_TRUE(chain->empty());
  auto walked = FetchSM2CertChain(cert.Raw.SM2.get(), true);
  ASSERT_TRUE(walked) << walked.error().message();
  ASSERT_EQ(walked->size(), 0u);  // a server certificate's root is left out

  std::string dir = Folder("sm2");
  PlatformExportInfo info = Info("sm2.example", "nginx", "", dir);
  ASSERT_TRUE(ExportPlatformCert(info));
  std::string zip = dir + "/" + info.ZipName;
  // Sign files first, then the encryption key and certificate, as ExportSM2 appends them.
  EXPECT_EQ(Entries(zip), (std::vector<std::string>{"sm2.example_sign_cert_chain.pem", "sm2.example_sign_key.key",
                                                    "sm2.example_enc_key.key", "sm2.example_enc_cert.pem"}));
  // No key was stored yet, so the sign key entry exists but is empty.
  EXPECT_EQ(Extract(zip, "sm2.example_sign_key.key", ""), "");
  EXPECT_EQ(Extract(zip, "sm2.example_enc_key.key", ""), "ENC KEY TEXT");
  EXPECT_EQ(Mode(zip), 0600);  // holds the encryption key
  EXPECT_EQ(info.SM2EncCert, "ENC CERT TEXT");

  // Both platforms fail in ExportSM2 after the PEM texts are filled, but before any file is
  // written.
  for (const char* platform : {"tomcat", "all"}) {
    std::string d = Folder(std::string("sm2-") + platform);
    PlatformExportInfo bad = Info("sm2.example", platform, "pw", d);
    auto st = ExportPlatformCert(bad);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "暂不支持该平台");
    EXPECT_TRUE(FilesIn(d).empty());
  }

  // With its key: the sign key file is the SM2 PKCS#8 key, encrypted with the password.
  ASSERT_TRUE(savePrivateKey(KeyRecord(leaf.key_pem), true));
  // Saving the key must link it to the stored certificate, or the keyed export below would stay
  // keyless.
  ASSERT_NE(CertRow(saved->id).key_id, 0);
  // Installation bundles and chain-and-key exports refuse SM2 outright, each with its own
  // localised message.
  EXPECT_EQ(GetCertChainAndPrivateKey(saved->id, false).error().message(), "国密证书暂不支持安装");
  EXPECT_EQ(ExportChainAndKey(saved->id).error().message(), "国密证书暂不支持！");
  std::string kd = Folder("sm2-key");
  PlatformExportInfo with_key = Info("sm2.example", "apache", "pw", kd);
  ASSERT_TRUE(ExportPlatformCert(with_key));
  std::string key = WriteFile("sm2.key", Extract(kd + "/" + with_key.ZipName, "sm2.example_sign_key.key", ""));
  EXPECT_NE(ReadFile(key).find("BEGIN ENCRYPTED PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(Openssl("pkey -in " + key + " -passin pass:pw -pubout").out,
            Openssl("x509 -noout -pubkey -in " + Path("sm2leaf.pem")).out);
}

}  // namespace
}  // namespace tlcore
