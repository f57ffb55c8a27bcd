// JKS keystores: reading and writing.
//
// A JKS file is
//
//   magic 0xFEEDFEED, version 2, entry count          (big-endian uint32 each)
//   per entry: tag (1 private key, 2 trusted certificate), alias, creation
//              time (int64 milliseconds since 1970)
//     tag 1:   length + protected key, certificate count, per certificate:
//              type, length + DER
//     tag 2:   type, length + DER
//   SHA-1(password || "Mighty Aphrodite" || everything above)
//
// Texts (aliases, certificate types) are Java's modified UTF-8 with a 16-bit
// length. A password is used as Java uses it: its UTF-16 code units, two
// big-endian bytes each; passwords given here are UTF-8 text, and one that is
// not valid UTF-8 is refused. A private key is held protected: the PKCS#8
// PrivateKeyInfo XORed with a SHA-1 key stream of the password and a 20-byte
// random salt, followed by SHA-1(password || PKCS#8), all inside an
// EncryptedPrivateKeyInfo with the algorithm 1.3.6.1.4.1.42.2.17.1.1.
//
// Aliases are kept in lower case (Unicode rules) when set and when loaded,
// and looked up in lower case, so they compare without regard to case.
// Version 1 files (no certificate types) are read too; files are written
// as version 2. Every length in a file is checked against the bytes that
// remain before it is used.
//
// A KeyStore is a plain value: copy it freely; use one object from one
// thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"

namespace certutil::jks {

// The integrity digest did not match: a wrong store password or a damaged
// file.
inline const base::Error ErrInvalidDigest = base::Error::Sentinel("got invalid digest");
// A key entry's check value did not match: a wrong key password. Returned
// wrapped as "decrypt private key: ..." .
inline const base::Error ErrKeyPassword = base::Error::Sentinel("wrong key password");
inline const base::Error ErrEntryNotFound = base::Error::Sentinel("entry not found");
inline const base::Error ErrWrongEntryType = base::Error::Sentinel("wrong entry type");

struct Certificate {
  std::string Type = "X509";  // Java's certificate type name
  std::string Content;        // DER
};

struct PrivateKeyEntry {
  int64_t CreationTime = 0;   // milliseconds since 1970-01-01 UTC
  std::string PrivateKey;     // PKCS#8 PrivateKeyInfo DER
  std::vector<Certificate> CertificateChain;  // leaf first
};

struct TrustedCertificateEntry {
  int64_t CreationTime = 0;
  Certificate Cert;
};

// Milliseconds since 1970-01-01 UTC, now.
int64_t NowMillis();

class KeyStore {
 public:
  // Reads a keystore and checks its integrity digest with password:
  // ErrInvalidDigest when it does not match. Key entries stay protected
  // until GetPrivateKeyEntry.
  static base::Result<KeyStore> Load(std::string_view data, std::string_view password);

  // The keystore in JKS form, its digest keyed with password.
  base::Result<std::string> Store(std::string_view password) const;

  // Adds or replaces the entry of alias (in lower case). The key is
  // protected with password at once; the plain key is not kept.
  base::Status SetPrivateKeyEntry(std::string_view alias, const PrivateKeyEntry& entry,
                                  std::string_view password);
  base::Status SetTrustedCertificateEntry(std::string_view alias,
                                          const TrustedCertificateEntry& entry);

  // The aliases in sorted order.
  std::vector<std::string> Aliases() const;
  bool IsPrivateKeyEntry(std::string_view alias) const;
  bool IsTrustedCertificateEntry(std::string_view alias) const;

  // The entry of alias with its key recovered with password. Fails with
  // ErrEntryNotFound, ErrWrongEntryType (a trusted-certificate entry), or
  // "decrypt private key: ..." (ErrKeyPassword for a wrong password, or the
  // reason the protected key cannot be read).
  base::Result<PrivateKeyEntry> GetPrivateKeyEntry(std::string_view alias,
                                                   std::string_view password) const;
  // Fails with ErrEntryNotFound or ErrWrongEntryType.
  base::Result<TrustedCertificateEntry> GetTrustedCertificateEntry(std::string_view alias) const;

 private:
  struct Entry {
    bool is_key = false;
    int64_t created = 0;
    std::string protected_key;        // key entries: EncryptedPrivateKeyInfo DER
    std::vector<Certificate> certs;   // key entries: the chain; trusted: one
  };
  base::Result<const Entry*> Find(std::string_view alias, bool want_key) const;

  std::map<std::string, Entry> entries_;
};

}  // namespace certutil::jks
