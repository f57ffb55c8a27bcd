// Helpers of the key store's tests: a started, unlocked keystore, rows read
// back, and outside peers (openssl, testdata/key_peer.py) that check what
// was stored.
#pragma once

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "internal/tlcore/config.h"
#include "internal/tlcore/testutil_test.h"
#include "model/model.h"
#include "pkg/helper/certutil/cert.h"
#include "pkg/helper/crypto.h"
#include "pkg/helper/test_util.h"

namespace tlcore::testing {

// The fixture runs CoreTest's setup, starts the keystore and creates an account, then requires
// TLMasterKey to hold 32 bytes, which every decrypting view needs.
class KeysTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    StartUp();
    auto code = InitAccount("tip", "password", false);
    ASSERT_TRUE(code) << code.error().message();
    ASSERT_EQ(TLMasterKey().size(), 32u);
  }

  static std::string Hex(const std::string& bytes) { return helper::testing::ToHex(bytes); }

  // Writes a file in the test's folder and returns its path.
  std::string WriteFile(const std::string& name, const std::string& content) {
    std::string path = Path(name);
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before its path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  nlohmann::json Peer(const std::vector<std::string>& args) {
    // The script path comes from the TL_SOURCE_DIR environment variable, and every argument is
    // shell-quoted.
    std::string cmd = "python3 " + ShellQuote(std::string(::getenv("TL_SOURCE_DIR")) +
                                              "/internal/tlcore/testdata/key_peer.py");
    for (const std::string& a : args) cmd += " " + ShellQuote(a);
    // stderr is merged into the output so a failed run shows its messages; output that is not JSON
    // parses to a discarded value.
    auto r = helper::testing::RunCommand(cmd + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    return nlohmann::json::parse(r.out, nullptr, false);
  }

  helper::testing::CommandResult Openssl(const std::string& args) {
    return helper::testing::RunCommand("openssl " + args + " 2>&1");
  }

  static model::Key Row(int64_t id) {
    model::Key row;
    row.id = id;
    // A failed lookup is recorded as a test failure, but a row with only its id set is still
    // returned.
    EXPECT_TRUE(model::Find(row)) << id;
    return row;
  }
  static int64_t CountKeys() { return *model::Count("keys", "", {}); }
  static int64_t CountLogs() { return *model::Count("logs", "", {}); }
  static std::string LastLog() {
    // The newest line by id, or an empty string when the log is empty or the query fails.
    auto logs = model::FindWhere<model::Log>("", {}, "\"id\" DESC", 1);
    return logs && !logs->empty() ? logs->front().info : "";
  }
  static std::vector<std::string> Logs() {
    std::vector<std::string> out;
    auto rows = model::FindAll<model::Log>();  // keeps the rows alive for the loop
    for (const auto& l : *rows) out.push_back(l.info);
    return out;
  }
  static int64_t LastKeyId() {
    // 0 when there are no rows or the query fails.
    auto rows = model::FindWhere<model::Key>("", {}, "\"id\" DESC", 1);
    return rows && !rows->empty() ? rows->front().id : 0;
  }

  // Inserts a keys row as other parts of the system would leave it.
  static bool InsertRow(const std::string& kind, const std::string& ext_info, const std::string& hash,
                        int64_t status, const std::string& private_key = "", const std::string& tags = "") {
    model::Key row;
    row.ext_type = kind;
    row.ext_info = ext_info;
    row.key_hash = hash;
    row.status = status;
    row.private_key = private_key;
    row.tags = tags;
    // access_at is set so an inserted row looks as if it had been used at creation.
    row.access_at = base::Time::Now();
    return model::Create(row).has_value();
  }

  // A self-signed certificate of the key (PEM text), made by openssl.
  std::string CertPEM(const std::string& key_pem, const std::string& cn) {
    // Self-signed for 30 days with the given CN; the PEM is taken from openssl's output.
    auto r = Openssl("req -new -x509 -days 30 -subj /CN=" + cn + " -key " + WriteFile("cert_key.pem", key_pem));
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out;
  }
  std::string CertDER(const std::string& key_pem, const std::string& cn) {
    // A second openssl run converts the PEM certificate to DER.
    auto r = Openssl("x509 -outform DER -in " + WriteFile("cert.pem", CertPEM(key_pem, cn)));
    return r.out;
  }
  certutil::X509Ref SelfSigned(const std::string& key_pem) {
    std::string der = CertDER(key_pem, "match");
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    // d2i_X509 advances p past the parsed bytes; the reference frees the certificate with
    // X509_free and is null when parsing fails.
    return certutil::X509Ref(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
  }

  static int64_t InsertCert(const std::string& der, const std::string& hash) {
    model::Cert c;
    c.hash = hash;
    c.public_key = der;
    c.status = 1;
    EXPECT_TRUE(model::Create(c));
    // The id is the one Create filled in.
    return c.id;
  }
  static int64_t CertKeyId(int64_t id) { return *model::GetCertKeyID(id); }
};

}  // namespace tlcore::testing
