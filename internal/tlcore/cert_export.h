// Exports of stored certificates: the PEM texts for the user interface, or a
// zip archive of server files (nginx, Apache, IIS, Tomcat or all four)
// written into a folder.
//
// Reading a certificate for export counts an access and writes one
// activity-log line before any file is built, so an export that fails later
// still leaves them. Archives that hold a private key (key files, PKCS#12,
// JKS with a key, an SM2 encryption key) are written with mode 0600. Entry
// names come from the certificate's common name with "*" turned into "_"
// and made safe as one name part (no folders, no "..").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/tlcore/cert_chain.h"
#include "pkg/base/result.h"
#include "pkg/helper/certutil/key.h"

namespace tlcore {

// A stored certificate read for export.
struct CertKeyPair {
  bool IsSM2 = false;
  certutil::X509Ref X509Cert;  // not SM2
  CertChain X509Chain;
  certutil::KeyObject Key;
  certutil::X509Ref SM2Cert;   // SM2
  CertChain SM2Chain;
  certutil::KeyObject SM2Key;
  std::string SM2EncKey;
  std::string SM2EncCert;
};

// One archive entry, named Name + Ext ("/" between folder and name).
struct file {
  std::string Name;
  std::string Ext;
  std::string Body;
};

struct PlatformExportInfo {
  // In.
  int64_t CertID = 0;
  std::string Platform;  // "none", "nginx", "apache", "iis", "tomcat" or "all"
  std::string Password;
  std::string Usage;     // only for the activity-log line
  std::string JksAlias;
  bool IsCA = false;
  std::string Folder;
  // Out.
  std::string ZipName;
  std::string CertPEM;
  std::string FullChainPEM;
  std::string ChainPEM;
  std::string KeyPEM;       // "none" only
  std::string PKCS8KeyPEM;  // "none" only
  std::string KeyFilePEM;
  std::string PFXData;
  std::string JKSData;
  std::string ExportPassword;
  bool KeyExist = false;
  std::string SM2EncKey;
  std::string SM2EncCert;
};

// A certs row with its chain (with_chain; an incomplete chain is logged and
// the part found kept) and its decrypted key (with_key). Counts the access
// and logs the export line.
base::Result<CertKeyPair> ExportCert(int64_t id, std::string_view platform, std::string_view usage,
                                     bool with_key, bool with_chain);
// The same for a ca_certs row; no chain for a root. Asked with a key, a CA
// without key returns at once without counting or logging.
base::Result<CertKeyPair> ExportCACert(int64_t id, std::string_view platform, std::string_view usage,
                                       bool with_key, bool with_chain);

// The certificate's PEM and subject common name; logs a second line.
struct CertOnly {
  std::string common_name;
  std::string pem;
};
base::Result<CertOnly> ExportCertOnly(int64_t id, std::string_view platform, std::string_view usage, bool ca);

// Fills info's out fields and, for a platform other than "none", writes the
// archive into info.Folder. No key for "iis": ErrIISNoPrivateKey; an SM2
// certificate for "all" or "tomcat": the localised "暂不支持该平台".
base::Status ExportPlatformCert(PlatformExportInfo& info);

// The present entries, in order, as a zip archive: encrypted with password
// when it is not empty, else plain.
base::Result<std::string> packFilesToZip(const std::vector<std::optional<file>>& files,
                                         std::string_view password);

// The readme entry (folder/readme.txt) of an export with a password; the
// password is written only when it was generated. None without password.
std::optional<file> generateReadmeFile(std::string_view folder, std::string_view alias,
                                       const PlatformExportInfo& info);

// key_id of the ca_certs (ca) or certs row.
base::Result<int64_t> getCertKeyID(int64_t id, bool ca);

}  // namespace tlcore
