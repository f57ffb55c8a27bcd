// The format converter: a certificate with its CA chain and private key read
// from PEM files, raw DER files, a JKS keystore or a PKCS#12 file, written
// out again as server bundles (bundle.h) of PEM files, a JKS keystore, a
// PKCS#12 file or all three, optionally packed into one zip archive.
//
// Readers share two rules:
//   leaf and chain  the first certificate found is the leaf (Cert); a later
//                   one joins Chain only when it is a CA certificate. A
//                   PKCS#12 file's leaf is the certificate that matches its
//                   key, and every other certificate joins Chain.
//   final check     no certificate and no key: ErrNoCertKeyFound; both, but
//                   their public keys differ: ErrCertKeyNotMatch.
// A wrong password always shows as ErrInvalidPassword, whatever the format.
//
// A CertConverter serves one conversion; it holds no shared state, so
// different objects may be used on different threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/helper/certutil/bundle.h"
#include "pkg/helper/certutil/cert.h"
#include "pkg/helper/certutil/key.h"

namespace certutil {

// A format name, compared exactly: "pem", "jks", "pfx" and, as a target
// only, "all".
using CertConverterFormat = std::string;

// A source that yields a key but no certificate cannot be converted.
inline const base::Error ErrNoCertFound = base::Error::Sentinel("no cert found");

// What a reader found.
struct CertKeyPair {
  bool IsSM2 = false;                // the certificates are SM2 certificates
  std::optional<Certificate> Cert;   // the leaf
  std::vector<Certificate> Chain;    // CA certificates in the order found
  std::optional<PrivateKey> Key;
  std::string SM2EncKey;             // never set here
  std::string SM2EncCert;            // never set here
};

// One conversion job, filled by the caller.
struct CertConverter {
  CertConverterFormat SrcFormat;     // "pem", "jks" or "pfx"
  std::vector<FileContent> Files;    // the input files, in order
  std::string DecodePassword;        // of encrypted PEM keys, the JKS store and its keys, the PKCS#12 input
  CertConverterFormat DstFormat;     // "pem", "jks", "pfx" or "all"
  std::string EncodePassword;        // of the JKS and PKCS#12 written, and of the zip archive
  std::string JksAlias;              // alias of the JKS entry written
  bool ToZip = false;                // pack everything into one archive

  // Checks the formats ("invalid src format: <f>", "invalid dst format:
  // <f>") and Files (ErrNoFilesFound), reads the source, needs a key unless
  // the target is "pem" (ErrNoKeyFound) and always a leaf (ErrNoCertFound),
  // then appends the bundles in the order pem, jks, pfx: "jks" needs
  // JksAlias (ErrNoJksAliasFound) before EncodePassword
  // (ErrNoPasswordForExport), "pfx" needs EncodePassword. With ToZip the
  // result is one archive named after the leaf's common name ("<slug>_<ten
  // digits of local time>.zip"), encrypted with EncodePassword for the
  // targets "pem" (when it is set) and "all".
  base::Result<std::vector<FileContent>> Convert() const;

  // DER files: each a certificate, else a private key (a later key replaces
  // an earlier one).
  base::Result<CertKeyPair> ParseRaw() const;
  // PEM files: "CERTIFICATE" blocks, private-key blocks (legacy-encrypted,
  // encrypted PKCS#8 or plain) with DecodePassword, other blocks skipped;
  // text after the last block that holds no block fails with "invalid pem".
  base::Result<CertKeyPair> ParsePem() const;
  // The first file as a JKS keystore: key entries first, then trusted
  // certificates, each group in alias order; more than one key entry fails
  // with "found more than one private key".
  base::Result<CertKeyPair> ParseJks() const;
  // The first file as PKCS#12 (any profile: legacy RC2/3DES or PBES2, SM2
  // keys and certificates included); more than one key fails with "found
  // more than one private key".
  base::Result<CertKeyPair> ParsePfx() const;

  // The PEM files of nginx and Apache:
  //   nginx/N_cert_chain.pem   leaf and chain
  //   apache/N_cert.pem        leaf
  //   apache/N_chain.pem       chain (when not empty)
  //   nginx/N_key.key, apache/N_key.key   the key's PEM (when there is a key)
  // N is the leaf's common name, the first "*" made "_", with the characters
  // that could change the path ("/", "\", "..", control characters)
  // replaced. The pair must hold a leaf.
  std::vector<FileContent> ConvertPem(const CertKeyPair& pair, std::string_view dst) const;
  // folder + N + ".jks" and its readme (folder "tomcat/" for the target "all",
  // none otherwise). With a key one key entry under alias holding the leaf
  // and the chain; without one, trusted entries alias, alias_2, alias_3 ...
  // The alias is stored in lower case; password protects store and key.
  base::Result<std::vector<FileContent>> ConvertJks(const CertKeyPair& pair, std::string_view password,
                                                    std::string_view alias, std::string_view dst) const;
  // folder + N + ".pfx" and its readme (folder "iis/" for the target
  // "all"): a legacy-profile PKCS#12 of key, leaf and chain (SM2 pairs
  // through the SM2 encoder). The pair must hold a key.
  base::Result<std::vector<FileContent>> ConvertPfx(const CertKeyPair& pair, std::string_view password,
                                                    std::string_view dst) const;
};

// The outer structure of a PKCS#12 file (RFC 7292 PFX).
struct PfxPdu {
  int64_t Version = 0;
  std::string ContentType;            // dotted object identifier
  std::optional<std::string> Content; // the element inside [0], as encoded
  struct MacData {
    std::string DigestAlgorithm;      // dotted object identifier
    std::string Digest;
    std::string MacSalt;
    int64_t Iterations = 1;
  };
  std::optional<MacData> Mac;
};

// Reads DER bytes as a PfxPdu; bytes after the structure are ignored. Used
// to tell PKCS#12 input from other input.
base::Status unmarshal(std::string_view der, PfxPdu* out);

}  // namespace certutil
