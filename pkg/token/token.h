// USB security tokens through their PKCS#11 module.
//
// The module (the TL_PKCS11_MODULE setting) is loaded with dlopen on first
// use and initialised once for the process (CKF_OS_LOCKING_OK, no mutex
// functions). One process-wide Instance holds the loaded module, the session
// of the last UserLogin and the handles of the key pair generated last:
//
//   auto inst = token::New();                 // loads and initialises once
//   inst->UserLogin(slot, pin);               // opens the session, logs in
//   inst->GenerateRSAKeyPair("label", true);  // sets PubObj, PvkObj
//   request.CreateX509(*inst);                // the token signs the request
//   inst->UserLogout();
//   inst->Release();                          // finalises and unloads
//
// The Instance's fields are one request's state: callers serialise every
// use of it, from New to the logout or release, on one process-wide lock
// (the core's token lock). New and Release themselves are safe to call from
// any thread.
//
// Slots whose token is not initialised (SoftHSM2 always offers one empty
// spare slot) are left out of every slot list here: their sessions fail and
// would otherwise fail every listing.
//
// The user PIN and private-key bytes never reach a log; private keys written
// to a token are sensitive and not extractable.
#pragma once

#include <p11-kit/pkcs11.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/result.h"
#include "pkg/helper/certutil/cert.h"
#include "pkg/helper/certutil/csr.h"

namespace token {

// Vendor attribute read on object handle 0: the user-PIN tries left, the
// first two bytes little-endian.
inline constexpr CK_ATTRIBUTE_TYPE CKA_USERPIN_COUNT = CKA_VENDOR_DEFINED + 6;

// The label the core gives key pairs generated for requests.
inline constexpr std::string_view kKeyPairLabel = "label";

struct Version {
  uint8_t Major = 0;
  uint8_t Minor = 0;
};

// C_GetTokenInfo as the desktop interface sees it. Texts keep the module's
// blank padding; NUL characters are removed from both ends of Label,
// ManufacturerID and SerialNumber (not of Model).
struct TokenInfo {
  std::string Label;
  std::string ManufacturerID;
  std::string Model;
  std::string SerialNumber;
  uint64_t Flags = 0;
  uint64_t MaxSessionCount = 0;
  uint64_t SessionCount = 0;
  uint64_t MaxRwSessionCount = 0;
  uint64_t RwSessionCount = 0;
  uint64_t MaxPinLen = 0;
  uint64_t MinPinLen = 0;
  uint64_t TotalPublicMemory = 0;
  uint64_t FreePublicMemory = 0;
  uint64_t TotalPrivateMemory = 0;
  uint64_t FreePrivateMemory = 0;
  Version HardwareVersion;
  Version FirmwareVersion;
  std::string UTCTime;
};

// One slot holding a token.
struct Token {
  uint64_t SlotID = 0;
  TokenInfo Info;
  int MaxRetryCount = 10;    // always 10
  int RemainRetryCount = 0;  // 0 when the module cannot tell
  bool Locked = false;       // always false
  certutil::Certificate Cert;  // the first certificate on the token, or all empty
};

// "Major", "Minor".
void to_json(nlohmann::ordered_json& j, const Version& v);
// "Label", "ManufacturerID", "Model", "SerialNumber", "Flags",
// "MaxSessionCount", "SessionCount", "MaxRwSessionCount", "RwSessionCount",
// "MaxPinLen", "MinPinLen", "TotalPublicMemory", "FreePublicMemory",
// "TotalPrivateMemory", "FreePrivateMemory", "HardwareVersion",
// "FirmwareVersion", "UTCTime".
void to_json(nlohmann::ordered_json& j, const TokenInfo& info);
// "slot_id", "Info", "max_retry_count", "remain_retry_count", "locked", "Cert".
void to_json(nlohmann::ordered_json& j, const Token& t);

// An object's identity attributes (never serialised).
struct AttributeHuman {
  CK_ULONG KeyType = 0;  // not filled
  std::string TokenID;   // CKA_ID bytes
  CK_OBJECT_CLASS Class = 0;
  std::string Label;
};
struct AttributeValue {
  CK_OBJECT_HANDLE ObjectID = 0;
  AttributeHuman Attribute;
};

// What ImportCertificateWithKey wrote.
struct ImportedObjects {
  CK_OBJECT_HANDLE PrivateKey = 0;  // 0 when no key was written
  CK_OBJECT_HANDLE Certificate = 0;
};

// The module path used by the last load.
std::string ModulePath();

// The remaining user-PIN tries in a CKA_USERPIN_COUNT value: its first two
// bytes, little-endian; shorter values fail.
base::Result<int> PINRetriesFromValue(std::string_view value);

// The text of a PKCS#11 return value: "CKR_PIN_INCORRECT (0xa0)".
std::string RVText(CK_RV rv);

// The EMSA-PKCS1-v1_5 encoding of a digest: the DER DigestInfo of the hash
// (a hash code of certutil's algo.h: SHA-1, SHA-256, SHA-384 or SHA-512)
// holding the digest. Other hashes and digests of the wrong length fail.
base::Result<std::string> EncodeDigestInfo(int hash, std::string_view digest);

// The process-wide PKCS#11 context. It signs requests for the CSR builder:
// PublicKeyInfo reads the key pair generated last from the token, SignDigest
// signs with its private key on the token.
class Instance : public certutil::CsrSigner {
 public:
  ~Instance() override;
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  CK_FUNCTION_LIST* Ctx = nullptr;  // the module's functions; null once released
  CK_SESSION_HANDLE session = 0;    // opened by the last UserLogin
  bool UserIsLogin = false;
  bool Initialized = false;
  CK_OBJECT_HANDLE PubObj = 0;  // public key of the key pair generated last; 0 = none
  CK_OBJECT_HANDLE PvkObj = 0;  // its private key

  // C_Finalize, then unloads the module and clears the process-wide
  // instance, so that the next New loads it anew. When C_Finalize fails the
  // error is logged and returned and everything stays as it was.
  base::Status Release();

  // Opens a read-write session on the slot and logs the user in with the
  // PIN. Fails with "未检测到设备" when no slot holds an initialised token,
  // "OpenSession fail <slot>: <cause>", or "Login fail <slot>: <cause>"
  // (the session is closed again).
  base::Status UserLogin(CK_SLOT_ID slot, std::string_view pin);
  // C_Logout and C_CloseSession of the session; the first failure is returned.
  base::Status UserLogout();

  // Every slot holding an initialised token, in slot order, with its token
  // information, first certificate and PIN tries (failures of the last two
  // are logged and leave them empty). No such slot: "未检测到设备".
  base::Result<std::vector<Token>> GetTokenList(bool present);
  // At most 3 certificates of the token in the slot; none on the token:
  // "get certdata fail: 安全模块中没有证书"; a slot without (initialised)
  // token: an empty list.
  base::Result<std::vector<certutil::Certificate>> GetCertList(CK_SLOT_ID slot);

  // A 2048-bit RSA key pair on the token of the session (public exponent
  // 65537); the private key is private, sensitive, not extractable and may
  // only sign. Returns the public and private key handles.
  base::Result<std::pair<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE>> GenerateRSAKeyPair(std::string_view label,
                                                                                  bool token_object);

  // The RSA public key of PubObj read from the token; nullptr when there is
  // none or it cannot be read.
  base::EvpPkeyPtr Public() const;
  // Signs the digest with PvkObj (CKM_RSA_PKCS over the DigestInfo).
  base::Result<std::string> Sign(int hash, std::string_view digest) const;

  // certutil::CsrSigner.
  base::Result<std::string> PublicKeyInfo() const override;
  base::Result<std::string> SignDigest(int hash, std::string_view digest) const override {
    return Sign(hash, digest);
  }

  // Writes the certificate (and, with key DER, its RSA private key) to the
  // token of the session, both with the label and the SHA-256 of the
  // certificate's SubjectPublicKeyInfo as CKA_ID. A key that is not RSA
  // fails with "不支持的私钥格式:<type>", one of another certificate with
  // "私钥证书不匹配"; either way after the certificate was written.
  base::Result<ImportedObjects> ImportCertificateWithKey(std::string_view label, std::string_view cert_der,
                                                         std::string_view key_der);
  // The two halves of ImportCertificateWithKey.
  base::Result<CK_OBJECT_HANDLE> CreateCertificateObject(std::string_view label, const certutil::Certificate& cert);
  base::Result<CK_OBJECT_HANDLE> CreatePrivateKeyObject(std::string_view label, std::string_view id,
                                                        const certutil::KeyObject& key);

  // Handles of the objects in the session matching one attribute value
  // (at most max of them).
  base::Result<std::vector<CK_OBJECT_HANDLE>> FindObjectsWith(CK_OBJECT_CLASS cls, CK_ATTRIBUTE_TYPE type,
                                                              std::string_view value, CK_ULONG max);

  // Single calls in the instance's session, for tools and tests.
  base::Result<std::string> SignData(CK_OBJECT_HANDLE key, std::string_view data);
  base::Status Verify(CK_OBJECT_HANDLE key, std::string_view data, std::string_view signature);
  base::Result<std::string> Encrypt(CK_OBJECT_HANDLE key, std::string_view data);
  base::Result<std::string> GenerateRandom(CK_ULONG count);
  base::Result<std::vector<CK_OBJECT_HANDLE>> FindObjects(CK_ULONG max);
  base::Result<std::vector<CK_OBJECT_HANDLE>> FindObjectByLabel(std::string_view label, CK_ULONG max);
  base::Result<AttributeValue> GetAttributeValue(CK_OBJECT_HANDLE object);
  base::Status DestroyObject(CK_OBJECT_HANDLE object);
  base::Result<std::vector<CK_MECHANISM_TYPE>> GetMechanismList(CK_SLOT_ID slot);
  base::Status InitToken(CK_SLOT_ID slot, std::string_view so_pin, std::string_view label);
  base::Result<CK_INFO> GetCryptoInfo();

 private:
  friend base::Result<std::shared_ptr<Instance>> New();
  Instance() = default;

  // Slots holding an initialised token, in slot order (present: C_GetSlotList's
  // token-present flag).
  base::Result<std::vector<CK_SLOT_ID>> InitialisedSlots(bool present);
  base::Result<std::vector<certutil::Certificate>> getCertData(CK_SESSION_HANDLE s);
  base::Result<int> getPINRetries(CK_SESSION_HANDLE s);
  base::Result<std::vector<CK_OBJECT_HANDLE>> Find(CK_SESSION_HANDLE s, std::vector<CK_ATTRIBUTE> tmpl, CK_ULONG max);
  base::Result<std::string> Attribute(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type) const;
  base::Status Live() const;

  void* handle_ = nullptr;  // dlopen handle
};

// The process-wide instance, loading and initialising the module on first
// use: "pkcs11 new fail.<module path>" when it does not load or offers no
// function list, "pkcs11 initialize fail.: <cause>" when C_Initialize fails.
base::Result<std::shared_ptr<Instance>> New();

}  // namespace token
