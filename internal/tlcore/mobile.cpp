/*
 * Builds the two property lists an iOS device installs over the air, signs them as PKCS#7
 * SignedData with a stored RSA certificate, and reads the device's reply. RenderRegDeviceTemp
 * fills the profile-service template and signs it. RenderCertInstallTemp loads the certificate to
 * install and the signing one, packs the first as PKCS#12, base64s it into the configuration
 * template and signs that. A device reply is read in two ways: CheckInstallStatus looks at the
 * certificates of its PKCS#7 wrapper, and GetDeviceInfo pulls PRODUCT and UDID out of its text.
 */
#include "internal/tlcore/mobile.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "codes/codes.h"
#include "config/config.h"
#include "model/model.h"
#include "pkg/base/log.h"
#include "pkg/helper/certutil/pkcs12.h"
#include "pkg/helper/crypto.h"
#include "pkg/helper/sign_util.h"

namespace tlcore {
namespace {

// Shared opening of both templates; every rendered document starts with these bytes.
constexpr char kPlistHead[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

constexpr char kOrganization[] = "com.tessellock.desktop";
constexpr char kServiceIdentifier[] = "com.tessellock.desktop.mobile-install";
// Catalogue ids: the profile shows them in the current language.
constexpr char kDisplayName[] = "证书安装";
constexpr char kDescription[] = "实现证书自动安装,设备注册";
// Compared with the subject common name of each reply certificate in CheckInstallStatus; a match
// there yields DownloadSuccessful.
constexpr char kDeviceCA[] = "Apple iPhone Device CA";

// Wraps only the given message; no OpenSSL error queue text is attached.
base::Error SslError(std::string_view what) {
  return base::Error(std::string(what));
}

}  // namespace

std::string XMLEscape(std::string_view text) {
  std::string out;
  // Reserving the input size covers text with nothing to escape. Each entity grows the output past
  // it, e.g. "a&b" (3 bytes) becomes "a&amp;b" (7).
  out.reserve(text.size());
  for (char ch : text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += ch;
    }
  }
  return out;
}

// Only the URL, display name, UUID and description vary. The device attribute list is fixed to
// five names, of which GetDeviceInfo later reads UDID and PRODUCT.
std::string ExecuteMobileProfile(const MobileRegDeviceInfo& info) {
  std::string s = kPlistHead;
  s += "<dict>\n";
  s += "    <key>PayloadContent</key>\n    <dict>\n";
  s += "        <key>URL</key>\n        <string>" + XMLEscape(info.URL) + "</string>\n";
  s += "        <key>DeviceAttributes</key>\n        <array>\n";
  for (const char* a : {"UDID", "IMEI", "ICCID", "VERSION", "PRODUCT"}) {
    s += std::string("            <string>") + a + "</string>\n";
  }
  s += "        </array>\n";
  // The challenge is the text "base64-encoded", written as the base64 a
  // data element must hold so that property-list readers accept it.
  s += "        <key>Challenge</key>\n        <data>YmFzZTY0LWVuY29kZWQ=</data>\n";
  s += "    </dict>\n";
  s += "    <key>PayloadOrganization</key>\n    <string>" + XMLEscape(kOrganization) + "</string>\n";
  s += "    <key>PayloadDisplayName</key>\n    <string>" + XMLEscape(info.DisplayName) + "</string>\n";
  s += "    <key>PayloadVersion</key>\n    <integer>1</integer>\n";
  s += "    <key>PayloadUUID</key>\n    <string>" + XMLEscape(info.PayloadUUID) + "</string>\n";
  s += "    <key>PayloadIdentifier</key>\n    <string>" + XMLEscape(kServiceIdentifier) + "</string>\n";
  s += "    <key>PayloadDescription</key>\n    <string>" + XMLEscape(info.PayloadDescription) + "</string>\n";
  s += "    <key>PayloadType</key>\n    <string>Profile Service</string>\n";
  s += "</dict>\n</plist>\n";
  return s;
}

// The inner dict holds the PKCS#12 payload: its identifier is "com.apple.security.pkcs12." plus
// PayloadUUID1, and its UUID is PayloadUUID1 too. PayloadUUID2 serves as both identifier and UUID
// of the outer configuration.
std::string ExecuteMobileCertInstall(const ConfigData& d) {
  std::string s = kPlistHead;
  s += "<dict>\n";
  s += "    <key>PayloadContent</key>\n    <array>\n        <dict>\n";
  s += "            <key>Password</key>\n            <string>" + XMLEscape(d.Password) + "</string>\n";
  s += "            <key>PayloadCertificateFileName</key>\n            <string>" + XMLEscape(d.CertName) +
       "</string>\n";
  // CertData must already be base64 text, since a data element holds base64; escaping leaves
  // base64 characters unchanged.
  s += "            <key>PayloadContent</key>\n            <data>\n" + XMLEscape(d.CertData) +
       "\n            </data>\n";
  s += "            <key>PayloadDescription</key>\n            <string>Adds a PKCS#12-formatted certificate</string>\n";
  s += "            <key>PayloadDisplayName</key>\n            <string>" + XMLEscape(d.CommonName) + "</string>\n";
  s += "            <key>PayloadIdentifier</key>\n            <string>com.apple.security.pkcs12." +
       XMLEscape(d.PayloadUUID1) + "</string>\n";
  s += "            <key>PayloadType</key>\n            <string>com.apple.security.pkcs12</string>\n";
  s += "            <key>PayloadUUID</key>\n            <string>" + XMLEscape(d.PayloadUUID1) + "</string>\n";
  s += "            <key>PayloadVersion</key>\n            <integer>1</integer>\n";
  s += "        </dict>\n    </array>\n";
  s += "    <key>PayloadDisplayName</key>\n    <string>" + XMLEscape(d.CommonName) + "</string>\n";
  s += "    <key>PayloadIdentifier</key>\n    <string>" + XMLEscape(d.PayloadUUID2) + "</string>\n";
  // false lets the user remove the installed profile from the device.
  s += "    <key>PayloadRemovalDisallowed</key>\n    <false/>\n";
  s += "    <key>PayloadType</key>\n    <string>Configuration</string>\n";
  s += "    <key>PayloadUUID</key>\n    <string>" + XMLEscape(d.PayloadUUID2) + "</string>\n";
  s += "    <key>PayloadVersion</key>\n    <integer>1</integer>\n";
  s += "</dict>\n</plist>\n";
  return s;
}

// Checks the key and leaf, starts a partial SignedData, adds the signer, relabels its signature
// algorithm, adds the chain, finalises over the content and serialises to DER. Every early return
// frees what was allocated so far. The fail lambda is used only once both p7 and in exist.
base::Result<std::string> SignMobileConfig(std::string_view content, const CertChainKey& bundle) {
  EVP_PKEY* pkey = bundle.PrivateKey.evp();
  // A null key, a non-RSA key and a missing leaf all return this same failure.
  if (pkey == nullptr || EVP_PKEY_get_base_id(pkey) != EVP_PKEY_RSA || !bundle.LeafCert) {
    base::log::Debug("Cannot add signer: {}", "the signing key is not RSA");
    return base::Fail("only RSA signing keys are supported");
  }
  BIO* in = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
  if (in == nullptr) return base::Fail(SslError("Cannot initialize signed data"));
  // PKCS7_PARTIAL leaves the structure open so the signer and certificates can be added before
  // PKCS7_final. PKCS7_BINARY keeps the bytes unconverted. PKCS7_NOSMIMECAP leaves out the S/MIME
  // capabilities attribute.
  PKCS7* p7 = PKCS7_sign(nullptr, nullptr, nullptr, in, PKCS7_BINARY | PKCS7_PARTIAL | PKCS7_NOSMIMECAP);
  if (p7 == nullptr) {
    BIO_free(in);
    base::log::Debug("Cannot initialize signed data: {}", "PKCS7_sign");
    return base::Fail(SslError("Cannot initialize signed data"));
  }
  auto fail = [&](std::string_view what) {
    PKCS7_free(p7);
    BIO_free(in);
    base::log::Debug("{}", what);
    return base::Result<std::string>(base::Fail(SslError(what)));
  };
  PKCS7_SIGNER_INFO* si =
      PKCS7_sign_add_signer(p7, bundle.LeafCert.get(), pkey, EVP_sha1(), PKCS7_BINARY | PKCS7_NOSMIMECAP);
  if (si == nullptr) return fail("Cannot add signer");
  // The signature algorithm named as sha1WithRSAEncryption (OpenSSL writes
  // rsaEncryption by default); the signature itself is PKCS#1 v1.5 either way.
  X509_ALGOR_set0(si->digest_enc_alg, OBJ_nid2obj(NID_sha1WithRSAEncryption), V_ASN1_NULL, nullptr);
  // Null entries in Chain are skipped rather than treated as failures.
  for (const auto& c : bundle.Chain) {
    if (c && PKCS7_add_certificate(p7, c.get()) != 1) return fail("Cannot add certificate");
  }
  // PKCS7_final reads the content from in, computes the digest and signed attributes and signs
  // them; the content stays attached in the output.
  if (PKCS7_final(p7, in, PKCS7_BINARY) != 1) return fail("Cannot finish signing data");
  unsigned char* der = nullptr;
  // With der null, i2d_PKCS7 allocates the buffer and returns its length; the buffer is released
  // with OPENSSL_free once copied.
  int n = i2d_PKCS7(p7, &der);
  PKCS7_free(p7);
  BIO_free(in);
  if (n <= 0) return base::Fail(SslError("Cannot finish signing data"));
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

// Returns empty when the certificate cannot be encoded; otherwise it hashes the DER form.
std::string CertFingerprintSHA1(const X509* cert) {
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  if (n <= 0) return "";
  std::string raw(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return helper::HashString(raw);
}

std::string CertCommonName(const X509* cert) {
  const X509_NAME* name = X509_get_subject_name(cert);
  if (name == nullptr) return "";
  // Starting from -1 takes the first CN entry when the subject has several.
  int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (idx < 0) return "";
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  unsigned char* utf8 = nullptr;
  // Converts whatever string type the entry uses to UTF-8; a negative length means failure and
  // gives an empty name.
  int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

std::string StoredCertHash(int64_t id, bool ca) {
  // Ids of zero or below never reach the database and count as not found.
  if (id <= 0) return "";
  if (ca) {
    auto row = model::FindByID<model::CACert>(id);
    return row ? row->hash : "";
  }
  auto row = model::FindByID<model::Cert>(id);
  return row ? row->hash : "";
}

base::Result<std::string> EncodeToPFX(const CertChainKey& bundle, std::string_view password) {
  return certutil::EncodeLegacyPKCS12(bundle.PrivateKey, bundle.LeafCert.get(), bundle.Chain, password);
}

// A new PayloadUUID is drawn on each call, so two renderings of the same URL differ. The template
// is built before the signing bundle is loaded, and a failed load returns its error unchanged.
base::Result<std::string> RenderRegDeviceTemp(const std::string& reg_url, int64_t sign_id, bool sign_is_ca) {
  MobileRegDeviceInfo info{
      .URL = reg_url,
      .DisplayName = codes::Message(kDisplayName).Tr(),
      .PayloadUUID = helper::UUID(),
      .PayloadDescription = codes::Message(kDescription).Tr(),
  };
  std::string profile = ExecuteMobileProfile(info);
  auto bundle = GetCertChainAndPrivateKey(sign_id, sign_is_ca);
  if (!bundle) {
    base::log::Debug("tlcore.RenderRegDeviceTemp.GetCertChainAndPrivateKey err : {}", bundle.error().message());
    return base::Fail(bundle.error());
  }
  return SignMobileConfig(profile, *bundle);
}

// The certificate to install is loaded first. That way partial can receive its fingerprint and
// name even when loading the signer, encoding the PKCS#12 or signing fails afterwards.
base::Result<CertInstallProfile> RenderCertInstallTemp(int64_t id, int64_t sign_id, bool is_ca, bool sign_is_ca,
                                                       CertInstallProfile* partial) {
  auto bundle = GetCertChainAndPrivateKey(id, is_ca);
  if (!bundle) {
    base::log::Debug("tlcore.RenderCertInstallTemp.GetCertChainAndPrivateKey err : {}", bundle.error().message());
    return base::Fail(bundle.error());
  }
  CertInstallProfile out;
  out.fingerprint = CertFingerprintSHA1(bundle->LeafCert.get());
  out.common_name = CertCommonName(bundle->LeafCert.get());
  // partial gets a copy now, with an empty profile; later steps change only out.
  if (partial != nullptr) *partial = out;
  auto sign = GetCertChainAndPrivateKey(sign_id, sign_is_ca);
  if (!sign) {
    base::log::Debug("tlcore.RenderCertInstallTemp.GetCertChainAndPrivateKey(sign) err : {}",
                     sign.error().message());
    return base::Fail(sign.error());
  }
  // The same password protects the PKCS#12 and is written into the profile's Password key.
  auto pfx = EncodeToPFX(*bundle, config::MobileProfilePassword());
  if (!pfx) {
    base::log::Debug("tlcore.RenderCertInstallTemp.EncodeToPFX err : {}", pfx.error().message());
    return base::Fail(pfx.error());
  }
  ConfigData data{
      .Password = config::MobileProfilePassword(),
      .CertName = kMobileCertName,
      .CertData = helper::Base64(*pfx),
      .CommonName = out.common_name,
      .PayloadUUID1 = helper::UUID(),
      .PayloadUUID2 = helper::UUID(),
  };
  TL_ASSIGN_OR_RETURN(out.profile, SignMobileConfig(ExecuteMobileCertInstall(data), *sign));
  return out;
}

// Parses reply as DER PKCS#7 and looks only at the certificate set of a signed structure.
std::string CheckInstallStatus(std::string_view reply, std::string_view fingerprint) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(reply.data());
  PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(reply.size()));
  if (p7 == nullptr) {
    base::log::Warning("service.mobile.CheckInstallStatus err = {}", "not a PKCS#7 structure");
    return "";
  }
  std::string status;
  STACK_OF(X509)* certs = nullptr;
  // Any other PKCS#7 type leaves certs null, so the result stays empty.
  if (PKCS7_type_is_signed(p7) && p7->d.sign != nullptr) certs = p7->d.sign->cert;
  // For each certificate the fingerprint test runs before the CN test, and the first certificate
  // that passes either one decides. E.g. certificates [device, CA] with an unmatched fingerprint
  // give DownloadSuccessful from the second.
  for (int i = 0; certs != nullptr && i < sk_X509_num(certs); ++i) {
    X509* c = sk_X509_value(certs, i);
    if (CertFingerprintSHA1(c) == fingerprint) {
      status = "InstallSuccessful";
      break;
    }
    if (CertCommonName(c) == kDeviceCA) {
      status = "DownloadSuccessful";
      break;
    }
  }
  PKCS7_free(p7);
  return status;
}

namespace {

// The first group of the first match of
// "<key>NAME</key>[^>]*?<string>(.+)</string>" (the dot not matching line
// breaks, the group greedy within its line), written out by hand so that
// a long reply costs linear time and no recursion.
std::string FindDeviceValue(std::string_view text, std::string_view key) {
  const std::string open = "<key>" + std::string(key) + "</key>";
  constexpr std::string_view kOpen = "<string>";
  constexpr std::string_view kClose = "</string>";
  // After a failed candidate the search restarts one byte past that key's start, as a regex search
  // tries the next start.
  for (std::size_t at = text.find(open); at != std::string_view::npos; at = text.find(open, at + 1)) {
    std::size_t p = at + open.size();
    // [^>]*? then "<string>": the first "<string>" before any ">".
    std::size_t gt = text.find('>', p);
    std::size_t s = text.find(kOpen, p);
    // [^>]*? allows no '>' before "<string>", so the first '>' after the key must be the last byte
    // of the first "<string>". For "<key>K</key> <string>v" both finds land on the same tag. For
    // "<key>K</key><a><string>" the '>' of <a> comes first and the key is skipped.
    if (s == std::string_view::npos || gt == std::string_view::npos || s + kOpen.size() - 1 != gt) continue;
    std::size_t v = s + kOpen.size();
    // The group's dot stops at \n or \r, so the value is confined to the rest of this line.
    std::size_t eol = text.find_first_of("\n\r", v);
    std::string_view line = text.substr(v, eol == std::string_view::npos ? std::string_view::npos : eol - v);
    // rfind makes the group greedy: "a</string>b</string>" yields "a</string>b". c == 0 would be
    // an empty group, which .+ rejects.
    std::size_t c = line.rfind(kClose);
    if (c == std::string_view::npos || c == 0) continue;
    return std::string(line.substr(0, c));
  }
  return "";
}

}  // namespace

DeviceInfo GetDeviceInfo(std::string_view reply) {
  // Each key is searched separately from the start of the reply; a missing key gives an empty
  // string.
  return DeviceInfo{.product = FindDeviceValue(reply, "PRODUCT"), .udid = FindDeviceValue(reply, "UDID")};
}

}  // namespace tlcore
