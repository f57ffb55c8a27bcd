// Fixtures for the keystore tests: a CA and a leaf made by the openssl
// command.
#pragma once

#include <string>
#include <string_view>

#include "pkg/helper/certutil/cert.h"
#include "pkg/helper/certutil/key.h"
#include "pkg/helper/certutil/test_util.h"

namespace certutil::testing {

struct Chain {
  std::string ca_pem, leaf_pem, leaf_key_pem;  // files ca.pem, leaf.pem, leaf.key in the folder
  X509Ref ca, leaf;
  KeyObject leaf_key;
};

// A self-signed CA (EC P-256, or SM2 for "sm2") and a leaf signed by it whose
// key is of kind "rsa", "ec" or "sm2", made in dir.
Chain MakeChain(const TempDir& dir, std::string_view kind);

// How often what stands in text.
size_t Count(std::string_view text, std::string_view what);

// The first certificate of a PEM text, read by OpenSSL.
X509Ref PemCert(std::string_view pem);

// The environment to put before keytool commands so that Java reads
// non-ASCII arguments as UTF-8.
std::string KeytoolEnv();

}  // namespace certutil::testing
