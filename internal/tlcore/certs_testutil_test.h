// Helpers of the certificate store's tests: a small PKI made by the openssl
// command in the test's folder, certificates parsed, keys stored.
#pragma once

#include <map>
#include <string>

#include "internal/tlcore/cert_chain.h"
#include "internal/tlcore/key.h"
#include "internal/tlcore/keys_testutil_test.h"
#include "pkg/helper/certutil/cert.h"
#include "pkg/helper/certutil/key.h"
#include "pkg/helper/certutil/pem.h"

namespace tlcore::testing {

class CertsTest : public KeysTest {
 protected:
  struct Issued {
    std::string key_pem;
    std::string pem;
    std::string der;
  };

  // Makes a certificate named name: self-signed when issuer is empty, else
  // signed by the certificate made before under that name. kind is "ca",
  // "server" or "client"; algo "rsa", "ec" or "sm2" (SM3 signatures). Subject and authority key
  // identifiers are always present.
  Issued Issue(const std::string& name, const std::string& cn, const std::string& issuer,
               const std::string& kind, const std::string& algo = "ec") {
    std::string dir = Path("");
    std::string ext = WriteFile(
        name + ".ext",
        "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n" +
            std::string(kind == "ca" ? "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
                                     : "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nsubjectAltName=DNS:" +
                                           (cn[0] == '*' ? cn : std::string("host.example")) +
                                           "\nextendedKeyUsage=" + (kind == "server" ? "serverAuth" : "clientAuth") +
                                           "\n"));
    std::string newkey = algo == "rsa" ? "rsa:2048" : algo == "sm2" ? "sm2" : "ec -pkeyopt ec_paramgen_curve:P-256";
    std::string sm2 = algo == "sm2" ? " -sm3 -sigopt distid:1234567812345678" : "";
    std::string base = dir + name;
    std::string cmd;
    if (issuer.empty()) {
      cmd = "req -x509 -new -newkey " + newkey + " -nodes -keyout " + base + ".key -out " + base +
            ".pem -days 30 -subj " + ShellQuote("/CN=" + cn) + sm2 + " -extensions v3 -config " +
            WriteFile(name + ".cnf", "[req]\ndistinguished_name=dn\n[dn]\n[v3]\n" + ReadFile(ext));
    } else {
      auto r = Openssl("req -new -newkey " + newkey + " -nodes -keyout " + base + ".key -out " + base +
                       ".csr -subj " + ShellQuote("/CN=" + cn) + sm2);
      EXPECT_EQ(r.status, 0) << r.out;
      cmd = "x509 -req -in " + base + ".csr -CA " + dir + issuer + ".pem -CAkey " + dir + issuer +
            ".key -CAcreateserial -out " + base + ".pem -days 30 -extfile " + ext +
            (sm2.empty() ? "" : sm2 + " -vfyopt distid:1234567812345678");
    }
    auto r = Openssl(cmd);
    EXPECT_EQ(r.status, 0) << r.out;
    auto key = Openssl("pkey -in " + base + ".key");
    Issued out{key.out, ReadFile(base + ".pem"), ""};
    auto block = certutil::pem::Decode(out.pem);
    EXPECT_TRUE(block.has_value());
    if (block) out.der = block->block.bytes;
    issued_[name] = out;
    return out;
  }

  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static certutil::Certificate Parse(const std::string& der) {
    auto c = certutil::ParseCertificate(der);
    EXPECT_TRUE(c) << (c ? "" : c.error().message());
    return c ? *c : certutil::Certificate{};
  }

  // The key record of a PEM key.
  static certutil::PrivateKey KeyRecord(const std::string& key_pem) {
    auto block = certutil::pem::Decode(key_pem);
    EXPECT_TRUE(block.has_value());
    auto obj = certutil::ParsePrivateKey(block->block.bytes);
    EXPECT_TRUE(obj) << (obj ? "" : obj.error().message());
    auto rec = certutil::ParsePrivateKeyi(*obj);
    EXPECT_TRUE(rec) << (rec ? "" : rec.error().message());
    return *rec;
  }

  // Stores the key (without attaching it) and returns its row id.
  static int64_t StoreKey(const std::string& key_pem) {
    auto saved = savePrivateKey(KeyRecord(key_pem), false);
    EXPECT_TRUE(saved) << (saved ? "" : saved.error().message());
    return saved ? saved->id : 0;
  }

  static model::Cert CertRow(int64_t id) {
    model::Cert row;
    row.id = id;
    EXPECT_TRUE(model::Find(row)) << id;
    return row;
  }
  static model::CACert CARow(int64_t id) {
    model::CACert row;
    row.id = id;
    EXPECT_TRUE(model::Find(row)) << id;
    return row;
  }
  static int64_t Count(const char* table) { return *model::Count(table, "", {}); }

  std::map<std::string, Issued> issued_;
};

}  // namespace tlcore::testing
