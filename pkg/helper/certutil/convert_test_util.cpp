#include "pkg/helper/certutil/convert_test_util.h"

#include <map>
#include <memory>
#include <mutex>

namespace certutil::testing {
namespace {

Material Make(const TempDir& dir, std::string_view kind) {
  Material m;
  static_cast<Chain&>(m) = MakeChain(dir, kind);
  m.dir = dir.path().string();
  Run(dir, "openssl x509 -in ca.pem -outform DER -out ca.der && openssl x509 -in leaf.pem -outform DER -out leaf.der"
           " && openssl pkcs8 -topk8 -nocrypt -in leaf.key -outform DER -out leaf.key.der && openssl pkey -in leaf.key -pubout -out pub.pem"
           " && openssl pkcs8 -topk8 -in leaf.key -v2 aes-256-cbc -passout pass:secret -out pkcs8.pem"
           " && openssl pkcs12 -export -legacy -in leaf.pem -inkey leaf.key -certfile ca.pem -passout pass:secret"
           " -out legacy.pfx"
           " && openssl pkcs12 -export -in leaf.pem -inkey leaf.key -certfile ca.pem -passout pass:secret -out modern.pfx"
           " && openssl pkcs12 -export -in leaf.pem -inkey leaf.key -certfile ca.pem -passout pass: -out empty.pfx");
  if (kind == "rsa") Run(dir, "openssl rsa -in leaf.key -aes256 -traditional -passout pass:secret -out legacy.key");
  auto read = [&](const char* name) { return ReadFile(dir.path() / name); };
  m.ca_der = read("ca.der");
  m.leaf_der = read("leaf.der");
  m.leaf_key_der = read("leaf.key.der");
  m.pub_pem = read("pub.pem");
  m.csr_pem = read("leaf.csr");
  m.pkcs8_key_pem = read("pkcs8.pem");
  m.pfx_legacy = read("legacy.pfx");
  m.pfx_modern = read("modern.pfx");
  m.pfx_empty = read("empty.pfx");
  if (kind == "rsa") m.legacy_key_pem = read("legacy.key");
  return m;
}

}  // namespace

const Material& Fixture(std::string_view kind) {
  static std::mutex mu;
  static std::map<std::string, std::pair<std::unique_ptr<TempDir>, Material>, std::less<>> made;
  std::lock_guard lock(mu);
  auto it = made.find(kind);
  if (it == made.end()) {
    auto dir = std::make_unique<TempDir>();
    Material m = Make(*dir, kind);
    it = made.emplace(std::string(kind), std::make_pair(std::move(dir), std::move(m))).first;
  }
  return it->second.second;
}

std::string Keytool(const TempDir& dir, const std::string& args) {
  return Run(dir, KeytoolEnv() + "keytool " + args);
}

}  // namespace certutil::testing
