// USB security tokens for the routes: token and certificate listings,
// certificates with their keys written to a token, and requests whose key
// pair is made on a token and never leaves it.
//
// Each operation holds one process-wide token lock from loading the module
// to its last step (logout or release included), so that a session, a login
// and a generated key pair always belong to one request, and a release never
// unloads the module under another request. GetTokenCertList releases the
// module when it is done; the others leave it loaded. No login outlives the
// operation that made it. PINs and key bytes never reach a log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/import.h"
#include "pkg/base/result.h"
#include "pkg/helper/certutil/cert.h"
#include "pkg/helper/certutil/csr.h"
#include "pkg/helper/certutil/csr_parse.h"
#include "pkg/token/token.h"

namespace tlcore {

// Builds a request whose 2048-bit RSA key pair is generated on the token in
// the slot (label "label"), unlocked with the PIN; the token signs it. The
// request's empty hash, algorithm and key length take the defaults (SHA-256,
// RSA, 2048). Nothing is stored and no key is returned: the key lives only
// on the token. Errors: the localised "CSR请求参数错误" without a request;
// "pkcs11 new fail: ...", "pkcs11 login fail: ...", "pkcs11 generate key
// pair fail: ...", "csrreq create fail: ..." (an ECDSA signature algorithm
// does not fit the RSA key and fails here).
base::Result<certutil::CertificateRequest> CreateTokenCSR(std::optional<certutil::CsrRequest> request,
                                                          int64_t slot_id, const std::string& pin);

// Every initialised token plugged in: "pkcs11 new fail: ..." or "pkcs11
// GetSlotList fail: ..." ("未检测到设备" inside when there is none).
base::Result<std::vector<token::Token>> GetTokenList();

// At most 3 certificates of the token in the slot; empty when the slot holds
// no token. "pkcs11 new fail: ..." or "pkcs11 get cert list fail: ..." (a
// token without certificates: "... 安全模块中没有证书").
base::Result<std::vector<certutil::Certificate>> GetTokenCertList(int64_t slot_id);

// Writes the certificate and, with key DER, its RSA private key to the token
// in the slot under the label. "pkcs11 new fail: ...", "pkcs11 login fail:
// ..." or "pkcs11 import cert fail: ...".
base::Status ImportTokenCert(std::string_view label, std::string_view pin, int64_t slot_id, std::string_view cert_der,
                             std::string_view key_der);

// One piece of uploaded material: a file (Name is its file name) or pasted
// text (no name).
struct CertFile {
  std::string Name;
  std::string Content;
};

// Reads the certificates and private keys of the material and writes each
// certificate with its RSA key to the token in the slot, under one login:
//  - material: PEM text (certificates, plain or encrypted private keys),
//    PKCS#12 files, or DER certificates and keys; encrypted keys and PKCS#12
//    files are opened with password;
//  - a key belongs to the certificate with the same public key; an
//    end-entity certificate without its key is written alone (its key may be
//    on the token already), a CA certificate without key is chain material
//    and left out;
//  - a certificate already on the token (same DER) is not written again, nor
//    a key whose id (SHA-256 of the public key) is there already.
// The summary names certificates by common name: written ("cert", "key"),
// present already ("cert_exist", "key_exist"), failed ("cert_fail",
// "key_fail": also keys without certificate and keys that are not RSA), and
// material that needs a password or whose password is wrong
// ("need_password", by file name).
model::ImportCertAndKeyResponse ImportTokenCertFiles(const std::vector<CertFile>& files, std::string_view password,
                                                     std::string_view label, std::string_view pin, int64_t slot_id);

}  // namespace tlcore
