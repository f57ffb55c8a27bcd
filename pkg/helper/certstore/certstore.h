// The user's store of identities (a certificate together with its private
// key): on Linux the user's NSS shared database, the store that Chromium and
// other NSS programs read client certificates from. Its place is the setting
// TL_NSSDB ("sql:" + ~/.pki/nssdb by default; that default database is
// created with an empty password when it is missing).
//
// NSS is initialised once per process, on first use, under a lock; OpenSSL
// used elsewhere is not touched. A database protected by a password (locked)
// fails every operation with NSS's error text. Status texts have the store's
// status form "OSStatus(<code>): <message>", with NSS's code and message.
//
// PKCS#12 data handed between these functions stays in memory; nothing of a
// private key is logged.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/helper/certutil/cert.h"
#include "pkg/helper/certutil/convert.h"

namespace certstore {

// One identity of the store. Whoever receives it owns it and closes it.
class Identity {
 public:
  virtual ~Identity() = default;
  // The identity's certificate, parsed.
  virtual base::Result<certutil::X509Ref> Certificate() = 0;
  // The chain the store builds for the certificate, leaf first (kept after
  // the first successful call).
  virtual base::Result<std::vector<certutil::X509Ref>> CertificateChain() = 0;
  // Releases the store's references; a second call does nothing.
  virtual void Close() = 0;
  // Removes certificate and key from the store.
  virtual base::Status Delete() = 0;
  // The identity (certificate, its chain and key) as PKCS#12 under the empty
  // password.
  virtual base::Result<std::string> Export() = 0;
};

// The store itself; it holds no state.
class Store {
 public:
  // Every identity of the store, in the store's order; empty when none.
  base::Result<std::vector<std::unique_ptr<Identity>>> Identities();
  // PKCS#12 data under password into the store (key, certificate and CA
  // certificates).
  base::Status Import(std::string_view pfx, std::string_view password);
  void Close() {}
};

// The certificates of the store's identities, one per readable identity.
base::Result<std::vector<certutil::Certificate>> GetSysExportableCerts();

// Each identity whose certificate's SHA-1 (40 upper-case hexadecimal digits,
// compared exactly) is in fingerprints, exported and read back as a bundle
// (leaf, CA chain, key), in store order.
base::Result<std::vector<certutil::CertKeyPair>> ExportSysPFXCerts(const std::vector<std::string>& fingerprints);

}  // namespace certstore
