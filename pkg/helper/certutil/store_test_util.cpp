#include "pkg/helper/certutil/store_test_util.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "pkg/base/ossl.h"
#include "pkg/helper/certutil/pem.h"

namespace certutil::testing {

size_t Count(std::string_view text, std::string_view what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string_view::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

X509Ref PemCert(std::string_view pem) {
  base::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  EXPECT_NE(x, nullptr);
  return X509Ref(x, X509_free);
}

Chain MakeChain(const TempDir& dir, std::string_view kind) {
  const bool sm2 = kind == "sm2";
  const std::string sig = sm2 ? " -sm3 -sigopt distid:1234567812345678" : "";
  const std::string ca_key = sm2 ? "-algorithm SM2" : "-algorithm EC -pkeyopt ec_paramgen_curve:P-256";
  std::string leaf_key = kind == "rsa"  ? "-algorithm RSA -pkeyopt rsa_keygen_bits:2048"
                         : kind == "ec" ? "-algorithm EC -pkeyopt ec_paramgen_curve:P-256"
                                        : "-algorithm SM2";
  Run(dir, "openssl genpkey " + ca_key + " -out ca.key && "
           "openssl req -x509 -key ca.key" + sig + " -subj '/CN=Test CA' -days 30 -out ca.pem "
           "-addext basicConstraints=critical,CA:TRUE && "
           "openssl genpkey " + leaf_key + " -out leaf.key && "
           "openssl req -new -key leaf.key" + sig + " -subj '/CN=leaf.example' -out leaf.csr && "
           "printf 'basicConstraints=CA:FALSE\\nsubjectAltName=DNS:leaf.example\\n' > ext.cnf && "
           "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 "
           "-extfile ext.cnf -out leaf.pem" + sig +
           (sm2 ? " -vfyopt distid:1234567812345678" : ""));
  Chain c;
  c.ca_pem = ReadFile(dir.path() / "ca.pem");
  c.leaf_pem = ReadFile(dir.path() / "leaf.pem");
  c.leaf_key_pem = ReadFile(dir.path() / "leaf.key");
  c.ca = PemCert(c.ca_pem);
  c.leaf = PemCert(c.leaf_pem);
  auto block = pem::Decode(c.leaf_key_pem);
  EXPECT_TRUE(block.has_value());
  if (block) {
    auto key = ParsePrivateKey(block->block.bytes);
    EXPECT_TRUE(key.has_value()) << kind;
    if (key) c.leaf_key = *key;
  }
  return c;
}

std::string KeytoolEnv() { return "LC_ALL=C.UTF-8 LANG=C.UTF-8 "; }

}  // namespace certutil::testing
