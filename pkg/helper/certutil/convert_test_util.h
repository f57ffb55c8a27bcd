// Fixtures of the converter tests: a CA and a leaf with its key in every
// form the converter reads, made by the openssl command once per process.
#pragma once

#include <string>
#include <string_view>

#include "pkg/helper/certutil/store_test_util.h"
#include "pkg/helper/certutil/test_util.h"

namespace certutil::testing {

struct Material : Chain {
  std::string dir;                 // the folder holding the files below
  std::string ca_der, leaf_der, leaf_key_der;
  std::string pub_pem;             // the leaf's public key
  std::string csr_pem;             // the leaf's certificate request
  std::string legacy_key_pem;      // legacy PEM encryption, password "secret" (RSA only)
  std::string pkcs8_key_pem;       // encrypted PKCS#8 (PBES2, AES-256), password "secret"
  std::string pfx_legacy;          // openssl pkcs12 -legacy, leaf + CA, password "secret"
  std::string pfx_modern;          // openssl pkcs12 default profile, leaf + CA, password "secret"
  std::string pfx_empty;           // default profile, empty password
};

// The material of kind "rsa", "ec" or "sm2" (see MakeChain).
const Material& Fixture(std::string_view kind);

// Runs keytool in dir with Java reading arguments as UTF-8.
std::string Keytool(const TempDir& dir, const std::string& args);

}  // namespace certutil::testing
