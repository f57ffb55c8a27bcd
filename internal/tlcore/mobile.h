// Phone profiles: the two property lists an iPhone installs over the air
// (the profile-service profile that asks the phone for its device reply, and
// the configuration profile carrying one PKCS#12 payload), PKCS#7 signing of
// both with a stored RSA certificate and its chain, and the reading of the
// device reply.
//
// Every value inserted into a property list is XML-escaped. The made
// artefacts are returned as bytes; nothing is written to disk.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/tlcore/cert_chain.h"
#include "pkg/base/result.h"

namespace tlcore {

inline constexpr char kMobileCertName[] = "Cert From Tessellock";

struct MobileRegDeviceInfo {
  std::string URL;
  std::string DisplayName;
  std::string PayloadUUID;
  std::string PayloadDescription;
};

struct ConfigData {
  std::string Password;
  std::string CertName;
  std::string CertData;
  std::string CommonName;
  std::string PayloadUUID1;
  std::string PayloadUUID2;
};

// Text escaped for XML character data: & < > " ' as entities.
std::string XMLEscape(std::string_view text);

// The two templates filled in (values XML-escaped here).
std::string ExecuteMobileProfile(const MobileRegDeviceInfo& info);
std::string ExecuteMobileCertInstall(const ConfigData& data);

// The PKCS#7 SignedData DER of content (attached) signed by the bundle's
// leaf and RSA key: SHA-1 digest, signed attributes content type, message
// digest and signing time, and the bundle's chain in the certificate set.
// A key that is not RSA is refused.
base::Result<std::string> SignMobileConfig(std::string_view content, const CertChainKey& bundle);

// The signed profile-service profile whose registration URL is reg_url (the
// full URL of the registration route with its query; "&" shows as "&amp;"
// in the document), signed with the certificate sign_id (CA table when
// sign_is_ca). Its display name and description are in the current
// language.
base::Result<std::string> RenderRegDeviceTemp(const std::string& reg_url, int64_t sign_id, bool sign_is_ca);

struct CertInstallProfile {
  std::string profile;      // signed DER
  std::string fingerprint;  // SHA-1 of the leaf, 40 upper-case hex digits
  std::string common_name;  // the leaf's subject common name
};
// The signed install profile of certificate id with its key as PKCS#12
// under config::MobileProfilePassword(). On failure *partial (when given) receives
// the fingerprint and common name once the leaf is known.
base::Result<CertInstallProfile> RenderCertInstallTemp(int64_t id, int64_t sign_id, bool is_ca, bool sign_is_ca,
                                                       CertInstallProfile* partial = nullptr);

// The PKCS#12 (legacy profile) of a bundle's key, leaf and chain.
base::Result<std::string> EncodeToPFX(const CertChainKey& bundle, std::string_view password);

// "InstallSuccessful" when a certificate of the device reply has the leaf's
// fingerprint, else "DownloadSuccessful" when one has the subject common
// name "Apple iPhone Device CA" (first decisive certificate in order wins),
// else empty (a reply that is not PKCS#7 included).
std::string CheckInstallStatus(std::string_view reply, std::string_view fingerprint);

struct DeviceInfo {
  std::string product;
  std::string udid;
};
DeviceInfo GetDeviceInfo(std::string_view reply);

// The stored hash of the certificate row with that id (the CA table when
// ca) in the open keystore; empty when there is no such row. Phone URLs are
// bound to it, so that they never serve another certificate under the id.
std::string StoredCertHash(int64_t id, bool ca);

// SHA-1 of a certificate's DER as 40 upper-case hex digits; its subject CN.
std::string CertFingerprintSHA1(const X509* cert);
std::string CertCommonName(const X509* cert);

}  // namespace tlcore
