/*
 * Turns a stored certificate into export material. ExportCert or ExportCACert reads the certs or
 * ca_certs row and parses its DER as X.509 or SM2. When asked, it also fetches the chain, keeping
 * whatever part was found, and decrypts the key with the master key. It then counts one access and
 * writes one log line. ExportPlatformCert uses the resulting CertKeyPair, picks the archive, key
 * and store passwords, and hands the pair to ExportX509 or ExportSM2. Those fill the PEM, PFX and
 * JKS fields of PlatformExportInfo, choose the entries for the platform, and end in WriteExport,
 * which zips the entries and writes the file through a temporary file and rename. "none" returns
 * after filling the texts and writes no file.
 */
#include "internal/tlcore/cert_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "codes/codes.h"
#include "internal/tlcore/config.h"
#include "internal/tlcore/key.h"
#include "internal/tlcore/log.h"
#include "internal/tlcore/model.h"
#include "model/model.h"
#include "pkg/base/log.h"
#include "pkg/helper/certutil/bundle.h"
#include "pkg/helper/certutil/encoder.h"
#include "pkg/helper/certutil/key_decrypt.h"
#include "pkg/helper/certutil/pkcs12.h"
#include "pkg/helper/filename.h"
#include "pkg/helper/randstr/randstr.h"
#include "zip/zip.h"

namespace tlcore {

namespace {

// Writes data to path: into a new file beside it (mode 0600 when it may
// hold a private key), renamed over path once complete, so that a failed
// write leaves no partial archive and an existing file or link at path is
// replaced, never written through.
base::Status WriteArchive(const std::string& path, std::string_view data, bool secret, mode_t mode) {
  // The temporary file is created in the target's own folder, so the later rename stays on one
  // file system. For example, "/out/a.zip" gives "/out/.a.zip.XXXXXX"; a path without a slash
  // gives a name in the working directory.
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base_name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string tmp = dir + "." + base_name + ".XXXXXX";
  // mkstemp replaces the X's in place, so tmp afterwards holds the real name used by rename and
  // unlink.
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return base::Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  base::Status st;
  // fchmod sets the exact bits, unaffected by umask, before any byte is written. A secret archive
  // is 0600 whatever mode says.
  if (::fchmod(fd, secret ? 0600 : mode) != 0) st = base::Fail(fmt::format("chmod {}: {}", path, std::strerror(errno)));
  // Loops because write may store only part of the data. An EINTR retries, and a zero return
  // counts as failure so the loop cannot spin.
  for (size_t off = 0; st && off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      st = base::Fail(fmt::format("write {}: {}", path, std::strerror(errno)));
      break;
    }
    off += static_cast<size_t>(n);
  }
  // The data is flushed to disk before the name becomes visible, so a renamed archive is complete.
  if (st && ::fsync(fd) != 0) st = base::Fail(fmt::format("sync {}: {}", path, std::strerror(errno)));
  // A close error is reported only when nothing failed before, so the first error is the one
  // returned.
  if (::close(fd) != 0 && st) st = base::Fail(fmt::format("close {}: {}", path, std::strerror(errno)));
  // rename swaps the name atomically, so a file or link already at path is replaced rather than
  // written through.
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) {
    st = base::Fail(fmt::format("rename to {}: {}", path, std::strerror(errno)));
  }
  // Only reached on failure before or at rename; after a successful rename tmp no longer exists.
  if (!st) ::unlink(tmp.c_str());
  return st;
}

// Decrypts a stored key row with the held master key.
base::Result<certutil::KeyObject> DecryptKeyRow(int64_t key_id, bool sm2, std::string_view caller, bool log) {
  model::Key key;
  key.id = key_id;
  // The row is looked up by id alone. Only ExportCert asks for the error to be logged; both
  // callers return it.
  if (auto s = model::Find(key); !s) {
    if (log) base::log::Error("{}.GetKey err: {}", caller, s.error().message());
    return base::Fail(s.error());
  }
  // SM2 rows hold a GM-encrypted key PEM and take a separate decryptor; both use the same master
  // key.
  auto obj = sm2 ? certutil::DecryptGMPrivateKeyPEM(key.private_key, TLMasterKey())
                 : certutil::DecryptPrivateKey(key.private_key, TLMasterKey());
  if (!obj) return base::Fail(obj.error());
  (void)model::TouchKey(key.id, base::Time::Now());
  return obj;
}

// Fills the certificate of the pair from DER.
base::Status ReadPairCert(CertKeyPair& pair, const std::string& der, bool log) {
  // log is false for CA rows, so their SM2 parse errors are returned without a log line.
  if (pair.IsSM2) {
    auto c = ParseSM2(der);
    if (!c) {
      if (log) base::log::Error("ExportCert.ParseSM2Certificate err: {}", c.error().message());
      return base::Fail(c.error());
    }
    pair.SM2Cert = *c;
    return {};
  }
  // The stored bytes may decode to several certificates; only the first becomes the pair's
  // certificate. None gives ErrNoAvaiableCert, and this branch never logs.
  std::vector<certutil::X509Ref> certs = certutil::ParseCertBytes(der);
  if (certs.empty()) return base::Fail(ErrNoAvaiableCert);
  pair.X509Cert = certs.front();
  return {};
}

// Runs fetch(&partial) into `into`; a failure is logged and the part of
// the chain found is kept.
template <class Fetch>
void KeepChain(Fetch fetch, CertChain& into) {
  CertChain partial;
  // fetch fills partial only when it fails, so on success the full chain is used. On failure the
  // export goes on with the part found, after a warning.
  base::Result<CertChain> chain = fetch(&partial);
  if (!chain) {
    base::log::Warning("tlcore.ExportCert.FetchCertChain: {}", chain.error().message());
    into = std::move(partial);
    return;
  }
  into = std::move(*chain);
}

// Counts an access by the row's id: the row as read before slow work (issuer
// downloads) is never written back, so changes made meanwhile stay and a
// row deleted meanwhile does not come back.
void CountAccess(const model::Cert& row) { (void)model::CountCertAccess(row.id, base::Time::Now()); }
// Overload for ca_certs rows, which keep their own access counter.
void CountAccess(const model::CACert& row) { (void)model::CountCACertAccess(row.id, base::Time::Now()); }

// The entry name part of a common name: every "*" as "_", no folders.
std::string EntryName(std::string cn) {
  // For example, "*.wild.example" becomes "_.wild.example" before the name is made safe.
  for (char& c : cn) {
    if (c == '*') c = '_';
  }
  return zip::SafeNamePart(cn);
}

// Wrapped in optional so plain entries and readmes, which may be absent, share one vector;
// packFilesToZip skips absent ones.
std::optional<file> Entry(std::string name, std::string ext, std::string body) {
  return file{std::move(name), std::move(ext), std::move(body)};
}

// Packs, names and writes the archive of an export.
base::Status WriteExport(PlatformExportInfo& info, const std::string& n,
                         const std::vector<std::optional<file>>& entries, std::string_view zip_password,
                         bool secret, mode_t mode) {
  // Packing comes first, so a packing failure leaves ZipName unset and writes nothing.
  TL_ASSIGN_OR_RETURN(std::string archive, packFilesToZip(entries, zip_password));
  // The archive name is built from the entry name and the platform; GenFileName derives the final
  // name from that text.
  info.ZipName = helper::GenFileName(n + "-" + info.Platform, ".zip");
  std::string path = info.Folder;
  // Adds exactly one slash between folder and name; an empty folder leaves the name relative.
  if (!path.empty() && path.back() != '/') path += '/';
  return WriteArchive(path + info.ZipName, archive, secret, mode);
}

base::Status FillNoneKeys(PlatformExportInfo& info) {
  // For "none" the key PEMs come from the row's key_id again, not from the decrypted key in the
  // pair. This yields both the PKCS#1 and the PKCS#8 text.
  TL_ASSIGN_OR_RETURN(int64_t key_id, getCertKeyID(info.CertID, info.IsCA));
  TL_ASSIGN_OR_RETURN(KeyPEM pems, GetKeyPEM(key_id));
  info.KeyPEM = pems.pkcs1;
  info.PKCS8KeyPEM = pems.pkcs8;
  return {};
}

base::Status ExportX509(PlatformExportInfo& info, const CertKeyPair& pair, std::string_view zip_password,
                        std::string_view key_password) {
  if (!pair.X509Cert) return base::Fail(ErrNoAvaiableCert);
  const std::string& p = info.Platform;
  const bool has_key = !pair.Key.empty();
  // The PEM texts serve "none", the two PEM platforms and "all". FullChainPEM is the leaf followed
  // by its chain.
  if (p == "all" || p == "nginx" || p == "apache" || p == "none") {
    info.CertPEM = CertPEM(DerOf(pair.X509Cert.get()));
    info.ChainPEM = ChainPEM(pair.X509Chain);
    info.FullChainPEM = info.CertPEM + info.ChainPEM;
    // "none" ends here without an archive; key texts are added only when the row has a key.
    if (p == "none") return has_key ? FillNoneKeys(info) : base::Status{};
    if (has_key) {
      // KeyFilePEM stays empty without a key, which is what key_entry checks. key_password is
      // empty for "all" with a password, so key files are plain inside the encrypted zip.
      TL_ASSIGN_OR_RETURN(info.KeyFilePEM, certutil::PrivateKeyToPEM(pair.Key, key_password, false));
    }
  }
  // The binary stores are built only for platforms that ship them. Both use ExportPassword, which
  // for "all" may have been generated.
  if (p == "all" || p == "iis" || p == "tomcat") {
    // The JKS encoder takes one list: the leaf followed by its chain.
    CertChain certs{pair.X509Cert};
    certs.insert(certs.end(), pair.X509Chain.begin(), pair.X509Chain.end());
    if (p != "tomcat") {
      TL_ASSIGN_OR_WRAP(info.PFXData,
                        certutil::EncodeLegacyPKCS12(pair.Key, pair.X509Cert.get(), pair.X509Chain,
                                                     info.ExportPassword),
                        "encode to pfx");
    }
    if (p != "iis") {
      TL_ASSIGN_OR_WRAP(info.JKSData,
                        certutil::CertEncoder{}.EncodeToJKS(certs, info.JksAlias, pair.Key, info.ExportPassword),
                        "encode to jks");
    }
  }
  const std::string n = EntryName(CommonNameOf(pair.X509Cert.get()));
  std::vector<std::optional<file>> entries;
  // The key file is added only when a key PEM was made, that is with a key and only for nginx,
  // apache or all.
  auto key_entry = [&](const std::string& name) {
    if (!info.KeyFilePEM.empty()) entries.push_back(Entry(name, ".key", info.KeyFilePEM));
  };
  if (p == "nginx") {
    entries.push_back(Entry(n + "_cert_chain", ".pem", info.FullChainPEM));
    key_entry(n + "_key");
  } else if (p == "apache") {
    entries.push_back(Entry(n + "_cert", ".pem", info.CertPEM));
    if (!pair.X509Chain.empty()) entries.push_back(Entry(n + "_chain", ".pem", info.ChainPEM));
    key_entry(n + "_key");
  } else if (p == "iis") {
    entries.push_back(Entry(n, ".pfx", info.PFXData));
    entries.push_back(generateReadmeFile("", "", info));
  } else if (p == "tomcat") {
    entries.push_back(Entry(n, ".jks", info.JKSData));
    entries.push_back(generateReadmeFile("", info.JksAlias, info));
  } else if (p == "all") {
    entries.push_back(Entry("nginx/" + n + "_cert_chain", ".pem", info.FullChainPEM));
    entries.push_back(Entry("apache/" + n + "_cert", ".pem", info.CertPEM));
    entries.push_back(Entry("iis/" + n, ".pfx", info.PFXData));
    entries.push_back(generateReadmeFile("iis", "", info));
    entries.push_back(Entry("tomcat/" + n, ".jks", info.JKSData));
    entries.push_back(generateReadmeFile("tomcat", info.JksAlias, info));
    if (!pair.X509Chain.empty()) entries.push_back(Entry("apache/" + n + "_chain", ".pem", info.ChainPEM));
    key_entry("nginx/" + n + "_key");
    key_entry("apache/" + n + "_key");
  }
  // Any other platform name reaches this point with no entries and still writes an empty archive,
  // 0644 without key. A key makes it 0600, since PFX, JKS and key files may then hold it.
  return WriteExport(info, n, entries, zip_password, has_key, 0644);
}

base::Status ExportSM2(PlatformExportInfo& info, const CertKeyPair& pair, std::string_view key_password) {
  const std::string& p = info.Platform;
  const bool has_key = !pair.SM2Key.empty();
  // As for X.509, the PEM texts and key PEM are filled before the platform check below.
  if (p == "all" || p == "none" || p == "nginx" || p == "apache") {
    info.CertPEM = CertPEM(DerOf(pair.SM2Cert.get()));
    info.ChainPEM = ChainPEM(pair.SM2Chain);
    info.FullChainPEM = info.CertPEM + info.ChainPEM;
    if (p == "none") return has_key ? FillNoneKeys(info) : base::Status{};
    if (has_key) {
      TL_ASSIGN_OR_RETURN(info.KeyFilePEM, certutil::PrivateKeyToPEM(pair.SM2Key, key_password, false));
    }
  }
  if (p == "iis") {
    CertChain certs{pair.SM2Cert};
    certs.insert(certs.end(), pair.SM2Chain.begin(), pair.SM2Chain.end());
    TL_ASSIGN_OR_WRAP(info.PFXData, certutil::CertEncoder{}.EncodeSM2ToPFX(certs, pair.SM2Key, info.ExportPassword),
                      "encode to pfx");
  }
  // The check runs after the fields above are filled. "all" and "tomcat" fail with info's PEM and
  // key texts already set, but before any file is written.
  if (p != "nginx" && p != "apache" && p != "iis") return base::Fail(codes::Message("暂不支持该平台").Tr());
  const std::string n = EntryName(CommonNameOf(pair.SM2Cert.get()));
  std::vector<std::optional<file>> entries;
  if (p == "iis") {
    entries.push_back(Entry(n, ".pfx", info.PFXData));
  } else {
    entries.push_back(Entry(n + "_sign_cert_chain", ".pem", info.FullChainPEM));
    entries.push_back(Entry(n + "_sign_key", ".key", info.KeyFilePEM));
  }
  // The encryption key and certificate are copied verbatim from the row, and only when stored.
  if (!pair.SM2EncKey.empty()) entries.push_back(Entry(n + "_enc_key", ".key", pair.SM2EncKey));
  if (!pair.SM2EncCert.empty()) entries.push_back(Entry(n + "_enc_cert", ".pem", pair.SM2EncCert));
  // SM2 archives never get a zip password. The mode is 0600 when either the sign key or the
  // encryption key is inside, else exactly 0666.
  return WriteExport(info, n, entries, "", has_key || !pair.SM2EncKey.empty(), 0666);
}

}  // namespace

base::Result<CertKeyPair> ExportCert(int64_t id, std::string_view platform, std::string_view usage,
                                     bool with_key, bool with_chain) {
  model::Cert row;
  row.id = id;
  // A missing id returns the model's error, such as ErrRowNotFound, after logging.
  if (auto s = model::Find(row); !s) {
    base::log::Error("ExportCert.GetCertDetail err: {}", s.error().message());
    return base::Fail(s.error());
  }
  CertKeyPair pair;
  // The SM2 encryption texts are copied as stored, whether or not the row is SM2.
  pair.IsSM2 = row.is_gm_cert;
  pair.SM2EncKey = row.gm_enc_key;
  pair.SM2EncCert = row.gm_enc_cert;
  // public_key holds the DER that ReadPairCert parses.
  TL_RETURN_IF_ERROR(ReadPairCert(pair, row.public_key, true));
  if (with_chain) {
    if (pair.IsSM2) {
      KeepChain([&](CertChain* p) { return FetchCertChainSM2(pair.SM2Cert.get(), row, p); }, pair.SM2Chain);
    } else {
      KeepChain([&](CertChain* p) { return FetchCertChainX509(pair.X509Cert.get(), row, p); }, pair.X509Chain);
    }
  }
  // A row with key_id 0 simply gets no key. A decryption failure fails the export before the
  // access is counted.
  if (with_key && row.key_id > 0) {
    TL_ASSIGN_OR_RETURN(certutil::KeyObject key, DecryptKeyRow(row.key_id, pair.IsSM2, "ExportCert", true));
    (pair.IsSM2 ? pair.SM2Key : pair.Key) = std::move(key);
  }
  // Counting and logging happen here, before any file is built, so a later archive failure still
  // leaves them.
  CountAccess(row);
  (void)LoggingExportCert(row.common_name, platform, usage);
  return pair;
}

base::Result<CertKeyPair> ExportCACert(int64_t id, std::string_view platform, std::string_view usage,
                                       bool with_key, bool with_chain) {
  // CA rows have no SM2 encryption texts, so those pair fields stay empty.
  TL_ASSIGN_OR_RETURN(model::CACert row, model::FindByID<model::CACert>(id));
  CertKeyPair pair;
  pair.IsSM2 = row.is_gm_cert;
  TL_RETURN_IF_ERROR(ReadPairCert(pair, row.public_key, false));
  // A root gets no chain. Other CAs use the walk when the row is a test one, else the brand store.
  if (with_chain && !row.is_root) {
    if (pair.IsSM2) {
      KeepChain([&](CertChain* p) { return FetchSM2CertChain(pair.SM2Cert.get(), row.is_test, p); }, pair.SM2Chain);
    } else {
      KeepChain([&](CertChain* p) { return FetchCertChain(pair.X509Cert.get(), row.is_test, false, p); },
                pair.X509Chain);
    }
  }
  if (with_key) {
    // A CA without a key returns before counting and logging, so such an export leaves no trace in
    // either.
    if (row.key_id == 0) return pair;
    TL_ASSIGN_OR_RETURN(certutil::KeyObject key, DecryptKeyRow(row.key_id, pair.IsSM2, "ExportCACert", false));
    (pair.IsSM2 ? pair.SM2Key : pair.Key) = std::move(key);
  }
  CountAccess(row);
  (void)LoggingExportCert(row.common_name, platform, usage);
  return pair;
}

base::Result<CertOnly> ExportCertOnly(int64_t id, std::string_view platform, std::string_view usage, bool ca) {
  // Only the certificate is needed, so neither key nor chain is fetched; the inner export already
  // counts and logs once.
  TL_ASSIGN_OR_RETURN(CertKeyPair pair,
                      ca ? ExportCACert(id, platform, usage, false, false) : ExportCert(id, platform, usage, false, false));
  const X509* cert = pair.IsSM2 ? pair.SM2Cert.get() : pair.X509Cert.get();
  // The pair's certificate may be null, so this is checked before use.
  if (cert == nullptr) return base::Fail(ErrNoAvaiableCert);
  CertOnly out{CommonNameOf(cert), CertPEM(DerOf(cert))};
  (void)LoggingExportCert(out.common_name, platform, usage);
  return out;
}

base::Status ExportPlatformCert(PlatformExportInfo& info) {
  // With key and chain. A CA without key returns from ExportCACert before counting or logging, and
  // the export goes on keyless.
  auto pair = info.IsCA ? ExportCACert(info.CertID, info.Platform, info.Usage, true, true)
                        : ExportCert(info.CertID, info.Platform, info.Usage, true, true);
  if (!pair) {
    base::log::Error("ExportPlatformCert.Export.Cert: {}", pair.error().message());
    return base::Fail(pair.error());
  }
  info.SM2EncKey = pair->SM2EncKey;
  info.SM2EncCert = pair->SM2EncCert;
  info.KeyExist = !pair->Key.empty() || !pair->SM2Key.empty();
  // IIS needs a PKCS#12 with a key, so a keyless certificate fails before anything is built or
  // written.
  if (!info.KeyExist && info.Platform == "iis") return base::Fail(ErrIISNoPrivateKey);
  const bool all = info.Platform == "all";
  // Worked cases: "all" with "pw" gives zip password "pw", plain key files and stores under "pw".
  // "all" with "" gives a plain zip and plain keys, with stores under 8 random characters. Any
  // other platform with "pw" gives a plain zip, a key file encrypted with "pw" and stores under
  // "pw".
  info.ExportPassword = info.Password;
  if (all && info.Password.empty()) info.ExportPassword = randstr::String(8);
  const std::string zip_password = all ? info.Password : "";
  const std::string key_password = all && !info.Password.empty() ? "" : info.Password;
  // SM2 exports take no zip password.
  if (pair->IsSM2) return ExportSM2(info, *pair, key_password);
  return ExportX509(info, *pair, zip_password, key_password);
}

base::Result<std::string> packFilesToZip(const std::vector<std::optional<file>>& files,
                                         std::string_view password) {
  certutil::FileContents contents;
  for (const auto& f : files) {
    // The entry's path inside the zip is Name followed by Ext, for example "iis/" + n + ".pfx".
    if (f) contents.push_back(certutil::FileContent{f->Name + f->Ext, f->Body});
  }
  TL_ASSIGN_OR_RETURN(certutil::FileContent archive, certutil::ToZipFile(contents, "", password));
  return std::move(archive.FileData);
}

std::optional<file> generateReadmeFile(std::string_view folder, std::string_view alias,
                                       const PlatformExportInfo& info) {
  // Without an export password there is nothing to say, so the readme is left out.
  if (info.ExportPassword.empty()) return std::nullopt;
  std::string name = folder.empty() ? "readme" : std::string(folder) + "/readme";
  // Only the Tomcat readmes pass an alias; others give an empty line.
  std::string line = alias.empty() ? "" : " Alias: " + std::string(alias);
  std::string body;
  // An empty Password with a non-empty ExportPassword means the password was generated, which only
  // "all" does, so it must be written down. A user's own password is never written.
  if (info.Password.empty()) {
    body = fmt::format("注意:\n 密码为: {}\n {}\n\nNote:\n The password is: {}\n {}\n\t", info.ExportPassword, line,
                       info.ExportPassword, line);
  } else {
    body = "注意:\n" + line + "\n\nNote:\n" + line + "\n\t";
  }
  return file{std::move(name), ".txt", std::move(body)};
}

base::Result<int64_t> getCertKeyID(int64_t id, bool ca) {
  // ca selects the ca_certs row, otherwise the certs row.
  return ca ? model::GetCACertKeyID(id) : model::GetCertKeyID(id);
}

}  // namespace tlcore
