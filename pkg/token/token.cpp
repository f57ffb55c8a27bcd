/*
 * Loads a PKCS#11 module once per process and wraps its function table in a shared Instance. The
 * Instance lists slots and tokens, logs a user in, finds and reads objects, generates or imports
 * RSA keys and certificates, and signs, verifies, encrypts and draws random bytes. New() dlopens
 * and initialises the module and caches the Instance under inst_mu; Release() finalises it and
 * clears the cache, so the next New() loads again. Most object calls use the session UserLogin
 * stores on the Instance, so login comes first; the token and certificate listings open and close
 * sessions of their own. Module failures carry the return code's name through RVText.
 */
#include "pkg/token/token.h"

#include <dlfcn.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "config/config.h"
#include "pkg/base/log.h"
#include "pkg/base/ossl.h"
#include "pkg/helper/certutil/algo.h"
#include "pkg/helper/certutil/hex.h"
#include "pkg/helper/certutil/key.h"

namespace token {
namespace {

// Guards inst and p11LMModule: New and Release change them under it, and ModulePath reads the path
// under it.
std::mutex inst_mu;
// Never destroyed: the module must not be finalised by static destructors
// at exit, after the module's own state may be gone.
std::shared_ptr<Instance>& inst = *new std::shared_ptr<Instance>;
// The path New last tried, set before dlopen, so ModulePath reports it even when loading fails.
std::string p11LMModule;

// Error whose whole message is the RVText form of rv.
base::Error P11Error(CK_RV rv) { return base::Error(RVText(rv)); }

// "context: <rv text>".
std::unexpected<base::Error> P11Fail(std::string_view context, CK_RV rv) {
  return base::Fail(context, P11Error(rv));
}

// Copies a fixed-width module field. With strip_nul, leading and trailing NUL bytes are removed
// and an all-NUL field gives an empty string; blanks are kept either way.
std::string Trimmed(const unsigned char* text, std::size_t n, bool strip_nul) {
  std::string s(reinterpret_cast<const char*>(text), n);
  if (!strip_nul) return s;
  std::size_t b = s.find_first_not_of('\0');
  if (b == std::string::npos) return "";
  std::size_t e = s.find_last_not_of('\0');
  return s.substr(b, e - b + 1);
}

// Model and UTCTime are copied at full width; the other texts lose only their NUL padding.
TokenInfo ToTokenInfo(const CK_TOKEN_INFO& t) {
  TokenInfo i;
  i.Label = Trimmed(t.label, sizeof t.label, true);
  i.ManufacturerID = Trimmed(t.manufacturerID, sizeof t.manufacturerID, true);
  i.Model = Trimmed(t.model, sizeof t.model, false);
  i.SerialNumber = Trimmed(t.serialNumber, sizeof t.serialNumber, true);
  i.Flags = t.flags;
  i.MaxSessionCount = t.ulMaxSessionCount;
  i.SessionCount = t.ulSessionCount;
  i.MaxRwSessionCount = t.ulMaxRwSessionCount;
  i.RwSessionCount = t.ulRwSessionCount;
  i.MaxPinLen = t.ulMaxPinLen;
  i.MinPinLen = t.ulMinPinLen;
  i.TotalPublicMemory = t.ulTotalPublicMemory;
  i.FreePublicMemory = t.ulFreePublicMemory;
  i.TotalPrivateMemory = t.ulTotalPrivateMemory;
  i.FreePrivateMemory = t.ulFreePrivateMemory;
  i.HardwareVersion = {t.hardwareVersion.major, t.hardwareVersion.minor};
  i.FirmwareVersion = {t.firmwareVersion.major, t.firmwareVersion.minor};
  i.UTCTime = Trimmed(t.utcTime, sizeof t.utcTime, false);
  return i;
}

// Binary SHA-256 of data, 32 bytes. It is used as the CKA_ID that ties a certificate to its
// private key.
std::string Sha256(std::string_view data) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

// Unsigned big-endian bytes of a number (one zero byte for 0).
std::string BNBytes(const BIGNUM* bn) {
  // BN_num_bytes is 0 for zero, so the buffer is at least one byte and stays zeroed in that case;
  // 65537 gives three bytes.
  std::string out(std::max(1, BN_num_bytes(bn)), '\0');
  if (BN_num_bytes(bn) > 0) BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// Overwrites and clears a buffer that held private key material.
void Wipe(std::string& s) {
  // OPENSSL_cleanse overwrites the bytes in a way the compiler does not drop, and only then does
  // clear() reset the length.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// CK_ATTRIBUTE holds a non-const pointer, so const inputs are cast. The value pointed to must
// outlive the module call that reads the template.
CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, const void* value, std::size_t len) {
  return CK_ATTRIBUTE{type, const_cast<void*>(value), static_cast<CK_ULONG>(len)};
}
CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, std::string_view value) { return Attr(type, value.data(), value.size()); }
// The length is sizeof the pointee, so &kTrue gives one CK_BBOOL and &bits one CK_ULONG; byte
// arrays go through the explicit-length overload instead.
template <typename T>
CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, const T* value) {
  return Attr(type, value, sizeof(T));
}

// File-scope flags whose addresses go into templates, so they outlive every module call that reads
// them.
const CK_BBOOL kTrue = CK_TRUE;
const CK_BBOOL kFalse = CK_FALSE;

// CK_DATE of an ASN.1 time, in UTC as certificates give it.
CK_DATE ToDate(const ASN1_TIME* t) {
  CK_DATE d;
  // Every field starts as the character '0', so a missing or unreadable time gives a date of all
  // '0' characters rather than uninitialised bytes.
  std::memset(&d, '0', sizeof d);
  std::tm tm{};
  if (t != nullptr && ASN1_TIME_to_tm(t, &tm) == 1) {
    // tm_year counts from 1900 and tm_mon from 0. The length check drops years longer than four
    // digits, which would not fit the eight date bytes.
    std::string text = fmt::format("{:04d}{:02d}{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    if (text.size() == 8) {
      std::memcpy(d.year, text.data(), 4);
      std::memcpy(d.month, text.data() + 4, 2);
      std::memcpy(d.day, text.data() + 6, 2);
    }
  }
  return d;
}

// Name used in the unsupported-key error; kinds outside the switch fall back to OpenSSL's own type
// name.
std::string KeyTypeName(const certutil::KeyObject& key) {
  switch (key.Kind()) {
    case certutil::KeyKind::kRSA: return "RSA";
    case certutil::KeyKind::kECDSA: return "ECDSA";
    case certutil::KeyKind::kSM2: return "SM2";
    case certutil::KeyKind::kMLDSA: return "ML-DSA";
    case certutil::KeyKind::kNone: return "none";
    default: {
      const char* name = key.evp() ? EVP_PKEY_get0_type_name(key.evp()) : nullptr;
      return name ? name : "unknown";
    }
  }
}

// DER SubjectPublicKeyInfo of the key, the same form a certificate holds, so hashes of the two can
// be compared.
base::Result<std::string> SPKIOf(const EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(const_cast<EVP_PKEY*>(key), &der);
  if (n <= 0) return base::Fail("pkcs11: encode public key: " + base::OpensslErrorText());
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  return out;
}

}  // namespace

// ---- Small helpers ---------------------------------------------------------------

std::string RVText(CK_RV rv) {
  // Known codes print as their name and hex value, such as "CKR_OK (0x0)"; any other code prints
  // as "pkcs11: 0x" followed by its hex value.
  static const std::pair<CK_RV, const char*> kNames[] = {
      {CKR_OK, "CKR_OK"},
      {CKR_CANCEL, "CKR_CANCEL"},
      {CKR_HOST_MEMORY, "CKR_HOST_MEMORY"},
      {CKR_SLOT_ID_INVALID, "CKR_SLOT_ID_INVALID"},
      {CKR_GENERAL_ERROR, "CKR_GENERAL_ERROR"},
      {CKR_FUNCTION_FAILED, "CKR_FUNCTION_FAILED"},
      {CKR_ARGUMENTS_BAD, "CKR_ARGUMENTS_BAD"},
      {CKR_ATTRIBUTE_READ_ONLY, "CKR_ATTRIBUTE_READ_ONLY"},
      {CKR_ATTRIBUTE_SENSITIVE, "CKR_ATTRIBUTE_SENSITIVE"},
      {CKR_ATTRIBUTE_TYPE_INVALID, "CKR_ATTRIBUTE_TYPE_INVALID"},
      {CKR_ATTRIBUTE_VALUE_INVALID, "CKR_ATTRIBUTE_VALUE_INVALID"},
      {CKR_DATA_LEN_RANGE, "CKR_DATA_LEN_RANGE"},
      {CKR_DEVICE_ERROR, "CKR_DEVICE_ERROR"},
      {CKR_DEVICE_MEMORY, "CKR_DEVICE_MEMORY"},
      {CKR_DEVICE_REMOVED, "CKR_DEVICE_REMOVED"},
      {CKR_FUNCTION_NOT_SUPPORTED, "CKR_FUNCTION_NOT_SUPPORTED"},
      {CKR_KEY_HANDLE_INVALID, "CKR_KEY_HANDLE_INVALID"},
      {CKR_KEY_TYPE_INCONSISTENT, "CKR_KEY_TYPE_INCONSISTENT"},
      {CKR_MECHANISM_INVALID, "CKR_MECHANISM_INVALID"},
      {CKR_OBJECT_HANDLE_INVALID, "CKR_OBJECT_HANDLE_INVALID"},
      {CKR_OPERATION_ACTIVE, "CKR_OPERATION_ACTIVE"},
      {CKR_OPERATION_NOT_INITIALIZED, "CKR_OPERATION_NOT_INITIALIZED"},
      {CKR_PIN_INCORRECT, "CKR_PIN_INCORRECT"},
      {CKR_PIN_INVALID, "CKR_PIN_INVALID"},
      {CKR_PIN_LEN_RANGE, "CKR_PIN_LEN_RANGE"},
      {CKR_PIN_EXPIRED, "CKR_PIN_EXPIRED"},
      {CKR_PIN_LOCKED, "CKR_PIN_LOCKED"},
      {CKR_SESSION_CLOSED, "CKR_SESSION_CLOSED"},
      {CKR_SESSION_COUNT, "CKR_SESSION_COUNT"},
      {CKR_SESSION_HANDLE_INVALID, "CKR_SESSION_HANDLE_INVALID"},
      {CKR_SESSION_READ_ONLY, "CKR_SESSION_READ_ONLY"},
      {CKR_SIGNATURE_INVALID, "CKR_SIGNATURE_INVALID"},
      {CKR_SIGNATURE_LEN_RANGE, "CKR_SIGNATURE_LEN_RANGE"},
      {CKR_TEMPLATE_INCOMPLETE, "CKR_TEMPLATE_INCOMPLETE"},
      {CKR_TEMPLATE_INCONSISTENT, "CKR_TEMPLATE_INCONSISTENT"},
      {CKR_TOKEN_NOT_PRESENT, "CKR_TOKEN_NOT_PRESENT"},
      {CKR_TOKEN_NOT_RECOGNIZED, "CKR_TOKEN_NOT_RECOGNIZED"},
      {CKR_TOKEN_WRITE_PROTECTED, "CKR_TOKEN_WRITE_PROTECTED"},
      {CKR_USER_ALREADY_LOGGED_IN, "CKR_USER_ALREADY_LOGGED_IN"},
      {CKR_USER_NOT_LOGGED_IN, "CKR_USER_NOT_LOGGED_IN"},
      {CKR_USER_PIN_NOT_INITIALIZED, "CKR_USER_PIN_NOT_INITIALIZED"},
      {CKR_USER_TYPE_INVALID, "CKR_USER_TYPE_INVALID"},
      {CKR_BUFFER_TOO_SMALL, "CKR_BUFFER_TOO_SMALL"},
      {CKR_CRYPTOKI_NOT_INITIALIZED, "CKR_CRYPTOKI_NOT_INITIALIZED"},
      {CKR_CRYPTOKI_ALREADY_INITIALIZED, "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
  };
  for (const auto& [value, name] : kNames) {
    if (value == rv) return fmt::format("{} (0x{:x})", name, rv);
  }
  return fmt::format("pkcs11: 0x{:x}", rv);
}

// Two bytes, low byte first: bytes 05 00 give 5 and 0A 01 give 10 + 256 = 266. Bytes after the
// second are ignored.
base::Result<int> PINRetriesFromValue(std::string_view value) {
  if (value.size() < 2) return base::Fail("pkcs11: PIN try count shorter than two bytes");
  return static_cast<int>(static_cast<unsigned char>(value[0]) | (static_cast<unsigned char>(value[1]) << 8));
}

// Prefixes the digest with the fixed DER header for its hash, giving the DigestInfo that
// CKM_RSA_PKCS signs. A 32-byte SHA-256 digest becomes 19 + 32 = 51 bytes.
base::Result<std::string> EncodeDigestInfo(int hash, std::string_view digest) {
  static const std::string kSHA1("\x30\x21\x30\x09\x06\x05\x2b\x0e\x03\x02\x1a\x05\x00\x04\x14", 15);
  static const std::string kSHA256("\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20", 19);
  static const std::string kSHA384("\x30\x41\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x02\x05\x00\x04\x30", 19);
  static const std::string kSHA512("\x30\x51\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x03\x05\x00\x04\x40", 19);
  const std::string* prefix = nullptr;
  std::size_t size = 0;
  switch (hash) {
    case certutil::HashSHA1: prefix = &kSHA1, size = 20; break;
    case certutil::HashSHA256: prefix = &kSHA256, size = 32; break;
    case certutil::HashSHA384: prefix = &kSHA384, size = 48; break;
    case certutil::HashSHA512: prefix = &kSHA512, size = 64; break;
    default: return base::Fail(fmt::format("pkcs11: unsupported hash {}", hash));
  }
  // A digest of the wrong length, such as 20 bytes with SHA-256, is refused rather than signed
  // under the wrong header.
  if (digest.size() != size) return base::Fail("pkcs11: digest length does not match its hash");
  return *prefix + std::string(digest);
}

// Reads under inst_mu because New writes the path under the same lock.
std::string ModulePath() {
  std::lock_guard lock(inst_mu);
  return p11LMModule;
}

void to_json(nlohmann::ordered_json& j, const Version& v) { j = {{"Major", v.Major}, {"Minor", v.Minor}}; }

// ordered_json keeps insertion order, so the keys come out in exactly this order.
void to_json(nlohmann::ordered_json& j, const TokenInfo& i) {
  j = nlohmann::ordered_json::object();
  j["Label"] = i.Label;
  j["ManufacturerID"] = i.ManufacturerID;
  j["Model"] = i.Model;
  j["SerialNumber"] = i.SerialNumber;
  j["Flags"] = i.Flags;
  j["MaxSessionCount"] = i.MaxSessionCount;
  j["SessionCount"] = i.SessionCount;
  j["MaxRwSessionCount"] = i.MaxRwSessionCount;
  j["RwSessionCount"] = i.RwSessionCount;
  j["MaxPinLen"] = i.MaxPinLen;
  j["MinPinLen"] = i.MinPinLen;
  j["TotalPublicMemory"] = i.TotalPublicMemory;
  j["FreePublicMemory"] = i.FreePublicMemory;
  j["TotalPrivateMemory"] = i.TotalPrivateMemory;
  j["FreePrivateMemory"] = i.FreePrivateMemory;
  j["HardwareVersion"] = i.HardwareVersion;
  j["FirmwareVersion"] = i.FirmwareVersion;
  // Texts from the module need not be UTF-8; bad bytes must not break the answer.
  j["UTCTime"] = i.UTCTime;
}

// The keys are these exact strings, so renaming one changes the JSON output.
void to_json(nlohmann::ordered_json& j, const Token& t) {
  j = nlohmann::ordered_json::object();
  j["slot_id"] = t.SlotID;
  j["Info"] = t.Info;
  j["max_retry_count"] = t.MaxRetryCount;
  j["remain_retry_count"] = t.RemainRetryCount;
  j["locked"] = t.Locked;
  j["Cert"] = t.Cert;
}

// ---- The context -------------------------------------------------------------------

base::Result<std::shared_ptr<Instance>> New() {
  // Returns the cached Instance when there is one, so every caller shares one loaded module until
  // Release.
  std::lock_guard lock(inst_mu);
  if (inst) return inst;

  // An empty configured path falls back to the built-in module name.
  std::string path = config::PKCS11Module();
  if (path.empty()) path = config::kPKCS11ModuleName;
  // A name without a separator would make dlopen search the library path.
  if (path.find('/') == std::string::npos) path = "./" + path;
  p11LMModule = path;

  // RTLD_NOW resolves every symbol at load time, so a broken module fails here; RTLD_LOCAL keeps
  // its symbols out of the global namespace.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    // The dlerror text goes only to the debug log; the returned error names just the path.
    base::log::Debug("pkcs11 dlopen: {}", why ? why : "");
    return base::Fail("pkcs11 new fail." + path);
  }
  // C_GetFunctionList is the one symbol looked up; every other module call goes through the
  // returned table.
  auto get_list = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(handle, "C_GetFunctionList"));
  CK_FUNCTION_LIST* fns = nullptr;
  if (get_list == nullptr || get_list(&fns) != CKR_OK || fns == nullptr) {
    ::dlclose(handle);
    return base::Fail("pkcs11 new fail." + path);
  }
  // CKF_OS_LOCKING_OK with no mutex callbacks lets the module use the operating system's own
  // locking.
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  // On failure the library is closed again, so no half-set-up module stays mapped.
  if (CK_RV rv = fns->C_Initialize(&args); rv != CKR_OK) {
    ::dlclose(handle);
    return P11Fail("pkcs11 initialize fail.", rv);
  }
  // Only a fully initialised Instance is cached; an earlier failure leaves inst empty, so the next
  // New tries again.
  std::shared_ptr<Instance> made(new Instance());
  made->Ctx = fns;
  made->handle_ = handle;
  made->Initialized = true;
  inst = made;
  return made;
}

Instance::~Instance() = default;

// Guard used by most methods: after Release, Ctx is null, so calls fail here instead of reaching a
// closed library.
base::Status Instance::Live() const {
  if (Ctx == nullptr || !Initialized) return base::Fail("pkcs11: the module is not loaded");
  return {};
}

// C_Finalize runs before the lock is taken. If it fails, nothing is cleared and the Instance stays
// live.
base::Status Instance::Release() {
  TL_RETURN_IF_ERROR(Live());
  if (CK_RV rv = Ctx->C_Finalize(nullptr); rv != CKR_OK) {
    base::log::Error("Ctx Finalize: {}", RVText(rv));
    return base::Fail(P11Error(rv));
  }
  std::lock_guard lock(inst_mu);
  ::dlclose(handle_);
  // Every field returns to its empty state, so Live refuses any further use of this Instance.
  handle_ = nullptr;
  Ctx = nullptr;
  Initialized = false;
  UserIsLogin = false;
  session = 0;
  PubObj = PvkObj = 0;
  // The cache is cleared only if it still points here, so a newer Instance stays cached.
  if (inst.get() == this) inst.reset();
  return {};
}

// Returns the slots whose token is initialised. With present false the module lists every slot,
// and slots without a token are skipped below.
base::Result<std::vector<CK_SLOT_ID>> Instance::InitialisedSlots(bool present) {
  TL_RETURN_IF_ERROR(Live());
  std::vector<CK_SLOT_ID> slots;
  // Size query, then fill. If a token appears between the two calls, the module answers
  // CKR_BUFFER_TOO_SMALL and the pair is retried, up to four attempts.
  for (int attempt = 0; attempt < 4; ++attempt) {
    CK_ULONG n = 0;
    if (CK_RV rv = Ctx->C_GetSlotList(present ? CK_TRUE : CK_FALSE, nullptr, &n); rv != CKR_OK) return base::Fail(P11Error(rv));
    slots.resize(n);
    // With zero slots the fill call is skipped, since an empty vector's data pointer may be null
    // and would turn the call into another size query.
    if (n == 0) break;
    CK_RV rv = Ctx->C_GetSlotList(present ? CK_TRUE : CK_FALSE, slots.data(), &n);
    if (rv == CKR_BUFFER_TOO_SMALL) continue;  // a token came in between
    if (rv != CKR_OK) return base::Fail(P11Error(rv));
    // The module may fill fewer entries than it first reported, so the vector shrinks to the final
    // count.
    slots.resize(n);
    break;
  }
  std::vector<CK_SLOT_ID> out;
  for (CK_SLOT_ID slot : slots) {
    CK_TOKEN_INFO info{};
    CK_RV rv = Ctx->C_GetTokenInfo(slot, &info);
    // A slot without a token is skipped only when all slots were asked for; with present true it
    // is an error.
    if (rv == CKR_TOKEN_NOT_PRESENT && !present) continue;
    if (rv != CKR_OK) return base::Fail(P11Error(rv));
    if (info.flags & CKF_TOKEN_INITIALIZED) out.push_back(slot);
  }
  return out;
}

// Fails early when no initialised token is present; the slot itself is opened as given.
base::Status Instance::UserLogin(CK_SLOT_ID slot, std::string_view pin) {
  auto slots = InitialisedSlots(true);
  if (!slots) return base::Fail("获取设备列表失败", slots.error());
  if (slots->empty()) return base::Fail("未检测到设备");
  CK_SESSION_HANDLE s = 0;
  // A read-write session, which the token needs for creating, generating and destroying token
  // objects later on.
  if (CK_RV rv = Ctx->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s); rv != CKR_OK) {
    return P11Fail(fmt::format("OpenSession fail {}", slot), rv);
  }
  // C_Login takes a non-const buffer, so the PIN is copied, and the copy is wiped right after the
  // call whether it succeeds or not.
  std::string copy(pin);
  CK_RV rv = Ctx->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(copy.data()), copy.size());
  Wipe(copy);
  if (rv != CKR_OK) {
    // Closing here keeps a failed login from leaving an open session.
    Ctx->C_CloseSession(s);
    return P11Fail(fmt::format("Login fail {}", slot), rv);
  }
  // The session is stored on the Instance and used by the later key, signing and object calls.
  session = s;
  UserIsLogin = true;
  return {};
}

// Close runs even when logout fails. The stored session is cleared only if close succeeds, and a
// logout error is reported before a close error.
base::Status Instance::UserLogout() {
  TL_RETURN_IF_ERROR(Live());
  CK_RV out = Ctx->C_Logout(session);
  CK_RV closed = Ctx->C_CloseSession(session);
  if (closed == CKR_OK) {
    session = 0;
    UserIsLogin = false;
  }
  if (out != CKR_OK) return base::Fail(P11Error(out));
  if (closed != CKR_OK) return base::Fail(P11Error(closed));
  return {};
}

// Runs one search on session s and returns at most max handles.
base::Result<std::vector<CK_OBJECT_HANDLE>> Instance::Find(CK_SESSION_HANDLE s, std::vector<CK_ATTRIBUTE> tmpl,
                                                           CK_ULONG max) {
  TL_RETURN_IF_ERROR(Live());
  if (CK_RV rv = Ctx->C_FindObjectsInit(s, tmpl.data(), tmpl.size()); rv != CKR_OK) {
    return P11Fail("pkcs11 FindObjectsInit fail", rv);
  }
  // At least one element, so data() is not null when max is 0.
  std::vector<CK_OBJECT_HANDLE> found(std::max<CK_ULONG>(max, 1));
  CK_ULONG n = 0;
  CK_RV rv = Ctx->C_FindObjects(s, found.data(), max, &n);
  // Final runs even after a failed FindObjects, so the search does not stay active on the session
  // and block the next FindObjectsInit.
  CK_RV final_rv = Ctx->C_FindObjectsFinal(s);
  if (rv != CKR_OK) return P11Fail("pkcs11 FindObjects fail", rv);
  if (final_rv != CKR_OK) return P11Fail("pkcs11 FindObjectsFinal fail", final_rv);
  // Taking the minimum with max keeps a count reported above the buffer size from growing the
  // result.
  found.resize(std::min(n, max));
  return found;
}

// Reads one attribute in two calls: the first gets its length and the second copies the bytes.
base::Result<std::string> Instance::Attribute(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE object,
                                              CK_ATTRIBUTE_TYPE type) const {
  TL_RETURN_IF_ERROR(Live());
  CK_ATTRIBUTE a{type, nullptr, 0};
  if (CK_RV rv = Ctx->C_GetAttributeValue(s, object, &a, 1); rv != CKR_OK) return base::Fail(P11Error(rv));
  // CK_UNAVAILABLE_INFORMATION is the all-ones length; without this check it would size a huge
  // buffer.
  if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION) return base::Fail("pkcs11: attribute not available");
  std::string value(a.ulValueLen, '\0');
  a.pValue = value.data();
  if (CK_RV rv = Ctx->C_GetAttributeValue(s, object, &a, 1); rv != CKR_OK) return base::Fail(P11Error(rv));
  // The second call may report a shorter length than the first.
  value.resize(std::min<std::size_t>(a.ulValueLen, value.size()));
  return value;
}

// Takes up to three certificate objects of any certificate type and parses each value as DER. An
// empty token, or any certificate that cannot be read or parsed, fails the whole call.
base::Result<std::vector<certutil::Certificate>> Instance::getCertData(CK_SESSION_HANDLE s) {
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  TL_ASSIGN_OR_RETURN(auto objects, Find(s, {Attr(CKA_CLASS, &cls)}, 3));
  if (objects.empty()) return base::Fail("安全模块中没有证书");
  base::log::Debug("cert count: {}\n", objects.size());
  std::vector<certutil::Certificate> certs;
  for (CK_OBJECT_HANDLE o : objects) {
    TL_ASSIGN_OR_WRAP(std::string der, Attribute(s, o, CKA_VALUE), "pkcs11 GetAttributeValue fail");
    TL_ASSIGN_OR_RETURN(auto cert, certutil::ParseCertificate(der));
    certs.push_back(std::move(cert));
  }
  return certs;
}

// Reads CKA_USERPIN_COUNT and decodes it with PINRetriesFromValue; both kinds of failure carry the
// same outer message.
base::Result<int> Instance::getPINRetries(CK_SESSION_HANDLE s) {
  auto value = Attribute(s, 0, CKA_USERPIN_COUNT);
  if (!value) return base::Fail("pkcs11 GetAttributeValue fail", value.error());
  auto count = PINRetriesFromValue(*value);
  if (!count) return base::Fail("pkcs11 GetAttributeValue fail", count.error());
  return *count;
}

// Builds one Token per initialised slot from its token info, first certificate and remaining PIN
// tries, each slot with a session of its own. Certificate or count failures are only logged and
// leave those fields at their defaults, but an info or session failure ends the whole list.
base::Result<std::vector<Token>> Instance::GetTokenList(bool present) {
  TL_ASSIGN_OR_RETURN(auto slots, InitialisedSlots(present));
  if (slots.empty()) return base::Fail("未检测到设备");
  std::vector<Token> tokens;
  for (CK_SLOT_ID slot : slots) {
    CK_TOKEN_INFO info{};
    if (CK_RV rv = Ctx->C_GetTokenInfo(slot, &info); rv != CKR_OK) return base::Fail(P11Error(rv));
    CK_SESSION_HANDLE s = 0;
    if (CK_RV rv = Ctx->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s); rv != CKR_OK) {
      return P11Fail("pkcs11 OpenSession fail", rv);
    }
    Token t;
    t.SlotID = slot;
    t.Info = ToTokenInfo(info);
    if (auto certs = getCertData(s); !certs) {
      base::log::Error("pkcs11 get certdata fail {}", certs.error().message());
    } else if (!certs->empty()) {
      // Only the first certificate found is kept.
      t.Cert = std::move(certs->front());
    }
    if (auto count = getPINRetries(s); !count) {
      base::log::Error("pkcs11 get pin retry fail {}", count.error().message());
    } else {
      t.RemainRetryCount = *count;
    }
    // This per-slot session is closed here and is separate from the session stored by UserLogin.
    Ctx->C_CloseSession(s);
    tokens.push_back(std::move(t));
  }
  return tokens;
}

// A slot that is not a present, initialised token gives an empty list, not an error.
base::Result<std::vector<certutil::Certificate>> Instance::GetCertList(CK_SLOT_ID slot) {
  auto slots = InitialisedSlots(true);
  if (!slots) return base::Fail("GetSlotList fail", slots.error());
  if (std::find(slots->begin(), slots->end(), slot) == slots->end()) return std::vector<certutil::Certificate>{};
  CK_SESSION_HANDLE s = 0;
  if (CK_RV rv = Ctx->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s); rv != CKR_OK) {
    return P11Fail("pkcs11 OpenSession fail", rv);
  }
  auto certs = getCertData(s);
  // The session is closed before the result is checked, so a failed read does not leave it open.
  Ctx->C_CloseSession(s);
  if (!certs) return base::Fail("get certdata fail", certs.error());
  return certs;
}

// ---- Keys and signing ------------------------------------------------------------

base::Result<std::pair<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE>> Instance::GenerateRSAKeyPair(std::string_view label,
                                                                                          bool token_object) {
  // Generates a 2048-bit RSA pair on the stored session and returns the public and private
  // handles. With token_object false, both keys are session objects that vanish when the session
  // closes.
  TL_RETURN_IF_ERROR(Live());
  const CK_OBJECT_CLASS pub_class = CKO_PUBLIC_KEY, priv_class = CKO_PRIVATE_KEY;
  const CK_KEY_TYPE key_type = CKK_RSA;
  const CK_BBOOL on_token = token_object ? CK_TRUE : CK_FALSE;
  const unsigned char exponent[] = {0x01, 0x00, 0x01};
  const CK_ULONG bits = 2048;
  std::vector<CK_ATTRIBUTE> pub = {
      Attr(CKA_CLASS, &pub_class),   Attr(CKA_KEY_TYPE, &key_type),
      Attr(CKA_TOKEN, &on_token),    Attr(CKA_VERIFY, &kTrue),
      Attr(CKA_PRIVATE, &kTrue),     Attr(CKA_WRAP, &kFalse),
      Attr(CKA_PUBLIC_EXPONENT, exponent, sizeof exponent),
      Attr(CKA_MODULUS_BITS, &bits), Attr(CKA_LABEL, label),
  };
  // The private half can sign but cannot be read out or unwrap: sensitive, not extractable.
  std::vector<CK_ATTRIBUTE> priv = {
      Attr(CKA_PRIVATE, &kTrue),    Attr(CKA_SENSITIVE, &kTrue),  Attr(CKA_UNWRAP, &kFalse),
      Attr(CKA_EXTRACTABLE, &kFalse), Attr(CKA_SIGN, &kTrue),     Attr(CKA_TOKEN, &on_token),
      Attr(CKA_LABEL, label),       Attr(CKA_CLASS, &priv_class), Attr(CKA_KEY_TYPE, &key_type),
  };
  CK_MECHANISM mech{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE pub_handle = 0, priv_handle = 0;
  if (CK_RV rv = Ctx->C_GenerateKeyPair(session, &mech, pub.data(), pub.size(), priv.data(), priv.size(), &pub_handle,
                                        &priv_handle);
      rv != CKR_OK) {
    return base::Fail(P11Error(rv));
  }
  return std::make_pair(pub_handle, priv_handle);
}

// Rebuilds the RSA public key from PubObj's modulus and exponent, read through the stored session.
// Returns null on any failure, including PubObj being 0.
base::EvpPkeyPtr Instance::Public() const {
  if (PubObj == 0) return nullptr;
  auto n = Attribute(session, PubObj, CKA_MODULUS);
  auto e = Attribute(session, PubObj, CKA_PUBLIC_EXPONENT);
  if (!n || !e || n->empty() || e->empty()) return nullptr;
  base::log::Debug("CKA_MODULUS: {}", certutil::HexEncode(*n));
  base::log::Debug("CKA_PUBLIC_EXPONENT: {}", certutil::HexEncode(*e));
  // Both attributes are unsigned big-endian bytes, which BN_bin2bn reads as they are.
  base::BignumPtr bn_n(BN_bin2bn(reinterpret_cast<const unsigned char*>(n->data()), static_cast<int>(n->size()), nullptr));
  base::BignumPtr bn_e(BN_bin2bn(reinterpret_cast<const unsigned char*>(e->data()), static_cast<int>(e->size()), nullptr));
  if (!bn_n || !bn_e) return nullptr;
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get()) != 1) {
    return nullptr;
  }
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
  // The EVP_PKEY_PUBLIC_KEY selection builds a key that holds only n and e.
  base::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return nullptr;
  }
  return base::EvpPkeyPtr(key);
}

// DER SubjectPublicKeyInfo of the token's public key, built through Public().
base::Result<std::string> Instance::PublicKeyInfo() const {
  base::EvpPkeyPtr key = Public();
  if (!key) return base::Fail("pkcs11: the token's public key cannot be read");
  return SPKIOf(key.get());
}

// Signs a digest the caller has already made, using PvkObj. The digest is wrapped in its
// DigestInfo and CKM_RSA_PKCS only pads and signs, so the token does no hashing.
base::Result<std::string> Instance::Sign(int hash, std::string_view digest) const {
  TL_RETURN_IF_ERROR(Live());
  if (PvkObj == 0) return base::Fail("pkcs11: no private key to sign with");
  TL_ASSIGN_OR_RETURN(std::string encoded, EncodeDigestInfo(hash, digest));
  CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
  if (CK_RV rv = Ctx->C_SignInit(session, &mech, PvkObj); rv != CKR_OK) return base::Fail(P11Error(rv));
  CK_ULONG len = 0;
  auto* in = reinterpret_cast<CK_BYTE*>(encoded.data());
  // A null output buffer asks only for the signature length; the second call fills it.
  if (CK_RV rv = Ctx->C_Sign(session, in, encoded.size(), nullptr, &len); rv != CKR_OK) return base::Fail(P11Error(rv));
  std::string sig(len, '\0');
  if (CK_RV rv = Ctx->C_Sign(session, in, encoded.size(), reinterpret_cast<CK_BYTE*>(sig.data()), &len);
      rv != CKR_OK) {
    return base::Fail(P11Error(rv));
  }
  sig.resize(len);
  return sig;
}

// ---- Writing certificates and keys ---------------------------------------------

base::Result<CK_OBJECT_HANDLE> Instance::CreateCertificateObject(std::string_view label,
                                                                 const certutil::Certificate& cert) {
  // Writes the certificate as a token object on the stored session and returns its handle.
  TL_RETURN_IF_ERROR(Live());
  // Uses the OpenSSL certificate when present, otherwise the SM2 one.
  const X509* x = cert.Raw.X509 ? cert.Raw.X509.get() : cert.Raw.SM2.get();
  if (x == nullptr || cert.Raw.RawSubjectPublicKeyInfo.empty()) return base::Fail("pkcs11: certificate without key");
  // SHA-256 of the SubjectPublicKeyInfo, the same id ImportCertificateWithKey gives the private
  // key, so the two objects pair up by CKA_ID.
  const std::string id = Sha256(cert.Raw.RawSubjectPublicKeyInfo);
  base::BignumPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr));
  if (!serial) return base::Fail("pkcs11: certificate serial number");
  // Unsigned big-endian bytes of the serial: serial 1 gives the single byte 01, and zero gives one
  // zero byte.
  const std::string serial_bytes = BNBytes(serial.get());
  const CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  const CK_CERTIFICATE_TYPE type = CKC_X_509;
  // Validity as YYYYMMDD characters; an unreadable time becomes all '0' characters.
  const CK_DATE start = ToDate(X509_get0_notBefore(x));
  const CK_DATE end = ToDate(X509_get0_notAfter(x));
  std::vector<CK_ATTRIBUTE> tmpl = {
      Attr(CKA_CLASS, &cls),
      Attr(CKA_CERTIFICATE_TYPE, &type),
      Attr(CKA_LABEL, label),
      Attr(CKA_ID, id),
      Attr(CKA_SUBJECT, cert.Raw.RawSubject),
      Attr(CKA_ISSUER, cert.Raw.RawIssuer),
      Attr(CKA_SERIAL_NUMBER, serial_bytes),
      Attr(CKA_VALUE, cert.Raw.Raw),
      Attr(CKA_TOKEN, &kTrue),
      Attr(CKA_START_DATE, &start),
      Attr(CKA_END_DATE, &end),
  };
  CK_OBJECT_HANDLE handle = 0;
  if (CK_RV rv = Ctx->C_CreateObject(session, tmpl.data(), tmpl.size(), &handle); rv != CKR_OK) {
    return P11Fail("create cert object fail ", rv);
  }
  return handle;
}

// Writes an RSA private key as a token object. The key must carry n, e, d, p and q, and the CRT
// exponents and coefficient are computed from them.
base::Result<CK_OBJECT_HANDLE> Instance::CreatePrivateKeyObject(std::string_view label, std::string_view id,
                                                                const certutil::KeyObject& key) {
  TL_RETURN_IF_ERROR(Live());
  if (key.Kind() != certutil::KeyKind::kRSA) return base::Fail("不支持的私钥格式:" + KeyTypeName(key));
  BIGNUM *n = nullptr, *e = nullptr, *d = nullptr, *p = nullptr, *q = nullptr;
  // A parameter the key lacks leaves its pointer null, which the check below catches.
  EVP_PKEY_get_bn_param(key.evp(), OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(key.evp(), OSSL_PKEY_PARAM_RSA_E, &e);
  EVP_PKEY_get_bn_param(key.evp(), OSSL_PKEY_PARAM_RSA_D, &d);
  EVP_PKEY_get_bn_param(key.evp(), OSSL_PKEY_PARAM_RSA_FACTOR1, &p);
  EVP_PKEY_get_bn_param(key.evp(), OSSL_PKEY_PARAM_RSA_FACTOR2, &q);
  base::BignumPtr bn_n(n), bn_e(e), bn_q(q);
  // d and p are cleared when freed because they are private values.
  std::unique_ptr<BIGNUM, decltype(&BN_clear_free)> bn_d(d, BN_clear_free), bn_p(p, BN_clear_free);
  if (!bn_n || !bn_e || !bn_d || !bn_p || !bn_q) return base::Fail("pkcs11: the RSA key lacks its primes");

  base::BnCtxPtr ctx(BN_CTX_new());
  std::unique_ptr<BIGNUM, decltype(&BN_clear_free)> p1(BN_new(), BN_clear_free), q1(BN_new(), BN_clear_free),
      dmp1(BN_new(), BN_clear_free), dmq1(BN_new(), BN_clear_free), iqmp(BN_new(), BN_clear_free);
  // dp = d mod (p-1), dq = d mod (q-1) and qi = q^-1 mod p. With p = 61, q = 53 and d = 2753: dp =
  // 53, dq = 49 and qi = 38, since 53 * 38 = 2014 = 33 * 61 + 1.
  if (!ctx || !p1 || !q1 || !dmp1 || !dmq1 || !iqmp || !BN_sub(p1.get(), bn_p.get(), BN_value_one()) ||
      !BN_sub(q1.get(), bn_q.get(), BN_value_one()) || !BN_mod(dmp1.get(), bn_d.get(), p1.get(), ctx.get()) ||
      !BN_mod(dmq1.get(), bn_d.get(), q1.get(), ctx.get()) ||
      BN_mod_inverse(iqmp.get(), bn_q.get(), bn_p.get(), ctx.get()) == nullptr) {
    return base::Fail("pkcs11: RSA key parameters");
  }
  std::string v_n = BNBytes(bn_n.get()), v_e = BNBytes(bn_e.get()), v_d = BNBytes(bn_d.get()),
              v_p = BNBytes(bn_p.get()), v_q = BNBytes(bn_q.get()), v_dp = BNBytes(dmp1.get()),
              v_dq = BNBytes(dmq1.get()), v_qi = BNBytes(iqmp.get());
  const CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
  const CK_KEY_TYPE type = CKK_RSA;
  std::vector<CK_ATTRIBUTE> tmpl = {
      Attr(CKA_CLASS, &cls),
      Attr(CKA_KEY_TYPE, &type),
      Attr(CKA_MODULUS, v_n),
      Attr(CKA_PUBLIC_EXPONENT, v_e),
      Attr(CKA_PRIVATE_EXPONENT, v_d),
      Attr(CKA_PRIME_1, v_p),
      Attr(CKA_PRIME_2, v_q),
      Attr(CKA_EXPONENT_1, v_dp),
      Attr(CKA_EXPONENT_2, v_dq),
      Attr(CKA_COEFFICIENT, v_qi),
      Attr(CKA_DECRYPT, &kTrue),
      Attr(CKA_SIGN, &kTrue),
      Attr(CKA_UNWRAP, &kTrue),
      Attr(CKA_TOKEN, &kTrue),
      Attr(CKA_PRIVATE, &kTrue),
      Attr(CKA_MODIFIABLE, &kFalse),
      Attr(CKA_LABEL, label),
      Attr(CKA_ID, id),
      // The key written here must never leave the token again.
      Attr(CKA_SENSITIVE, &kTrue),
      Attr(CKA_EXTRACTABLE, &kFalse),
  };
  CK_OBJECT_HANDLE handle = 0;
  CK_RV rv = Ctx->C_CreateObject(session, tmpl.data(), tmpl.size(), &handle);
  // The private byte strings are wiped whether or not the object was created; n and e are public
  // and left as they are.
  for (std::string* s : {&v_d, &v_p, &v_q, &v_dp, &v_dq, &v_qi}) Wipe(*s);
  if (rv != CKR_OK) return P11Fail("create pkey object fail ", rv);
  return handle;
}

// Parses the certificate and writes it first. When key_der is given, the key must be RSA and the
// hash of its public key must equal the certificate's id, and it is then written under the same
// label and id. A failing key check leaves the certificate object already created.
base::Result<ImportedObjects> Instance::ImportCertificateWithKey(std::string_view label, std::string_view cert_der,
                                                                 std::string_view key_der) {
  TL_ASSIGN_OR_RETURN(auto cert, certutil::ParseCertificate(cert_der));
  if (cert.Raw.RawSubjectPublicKeyInfo.empty()) return base::Fail("pkcs11: certificate without key");
  const std::string id = Sha256(cert.Raw.RawSubjectPublicKeyInfo);
  ImportedObjects out;
  TL_ASSIGN_OR_RETURN(out.Certificate, CreateCertificateObject(label, cert));
  // With no key, only the certificate handle is set.
  if (key_der.empty()) return out;
  TL_ASSIGN_OR_RETURN(auto key, certutil::ParsePrivateKey(key_der));
  if (key.Kind() != certutil::KeyKind::kRSA) return base::Fail("不支持的私钥格式:" + KeyTypeName(key));
  TL_ASSIGN_OR_RETURN(std::string spki, SPKIOf(key.evp()));
  // Compares SPKI hashes, the same value used as CKA_ID, so a key that does not belong to the
  // certificate is refused.
  if (Sha256(spki) != id) return base::Fail("私钥证书不匹配");
  TL_ASSIGN_OR_RETURN(out.PrivateKey, CreatePrivateKeyObject(label, id, key));
  return out;
}

// Matches the class plus one attribute compared byte for byte, such as CKO_CERTIFICATE with a
// given CKA_LABEL.
base::Result<std::vector<CK_OBJECT_HANDLE>> Instance::FindObjectsWith(CK_OBJECT_CLASS cls, CK_ATTRIBUTE_TYPE type,
                                                                      std::string_view value, CK_ULONG max) {
  return Find(session, {Attr(CKA_CLASS, &cls), Attr(type, value)}, max);
}

// ---- Single calls ------------------------------------------------------------------

base::Result<std::string> Instance::SignData(CK_OBJECT_HANDLE key, std::string_view data) {
  // CKM_SHA1_RSA_PKCS hashes on the token, so data is the message itself, not a digest; the
  // multi-part form sends it in one update.
  TL_RETURN_IF_ERROR(Live());
  CK_MECHANISM mech{CKM_SHA1_RSA_PKCS, nullptr, 0};
  if (CK_RV rv = Ctx->C_SignInit(session, &mech, key); rv != CKR_OK) return base::Fail(P11Error(rv));
  std::string copy(data);
  if (CK_RV rv = Ctx->C_SignUpdate(session, reinterpret_cast<CK_BYTE*>(copy.data()), copy.size()); rv != CKR_OK) {
    return base::Fail(P11Error(rv));
  }
  CK_ULONG len = 0;
  // A null buffer asks only for the length; the second C_SignFinal writes the signature.
  if (CK_RV rv = Ctx->C_SignFinal(session, nullptr, &len); rv != CKR_OK) return base::Fail(P11Error(rv));
  std::string sig(len, '\0');
  if (CK_RV rv = Ctx->C_SignFinal(session, reinterpret_cast<CK_BYTE*>(sig.data()), &len); rv != CKR_OK) {
    return base::Fail(P11Error(rv));
  }
  sig.resize(len);
  return sig;
}

// Same mechanism as SignData, so data is the message. Any result other than CKR_OK, including
// CKR_SIGNATURE_INVALID, comes back as a failure.
base::Status Instance::Verify(CK_OBJECT_HANDLE key, std::string_view data, std::string_view signature) {
  TL_RETURN_IF_ERROR(Live());
  CK_MECHANISM mech{CKM_SHA1_RSA_PKCS, nullptr, 0};
  if (CK_RV rv = Ctx->C_VerifyInit(session, &mech, key); rv != CKR_OK) return base::Fail(P11Error(rv));
  // Copies because the module takes non-const pointers.
  std::string d(data), s(signature);
  if (CK_RV rv = Ctx->C_Verify(session, reinterpret_cast<CK_BYTE*>(d.data()), d.size(),
                               reinterpret_cast<CK_BYTE*>(s.data()), s.size());
      rv != CKR_OK) {
    return base::Fail(P11Error(rv));
  }
  return {};
}

// PKCS#1 v1.5 encryption with the key object; the first C_Encrypt asks only for the output length.
base::Result<std::string> Instance::Encrypt(CK_OBJECT_HANDLE key, std::string_view data) {
  TL_RETURN_IF_ERROR(Live());
  CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
  if (CK_RV rv = Ctx->C_EncryptInit(session, &mech, key); rv != CKR_OK) return base::Fail(P11Error(rv));
  std::string d(data);
  CK_ULONG len = 0;
  if (CK_RV rv = Ctx->C_Encrypt(session, reinterpret_cast<CK_BYTE*>(d.data()), d.size(), nullptr, &len); rv != CKR_OK) {
    return base::Fail(P11Error(rv));
  }
  std::string out(len, '\0');
  if (CK_RV rv = Ctx->C_Encrypt(session, reinterpret_cast<CK_BYTE*>(d.data()), d.size(),
                                reinterpret_cast<CK_BYTE*>(out.data()), &len);
      rv != CKR_OK) {
    return base::Fail(P11Error(rv));
  }
  out.resize(len);
  return out;
}

// Fills count bytes from the token's generator on the stored session.
base::Result<std::string> Instance::GenerateRandom(CK_ULONG count) {
  TL_RETURN_IF_ERROR(Live());
  std::string out(count, '\0');
  if (CK_RV rv = Ctx->C_GenerateRandom(session, reinterpret_cast<CK_BYTE*>(out.data()), count); rv != CKR_OK) {
    return base::Fail(P11Error(rv));
  }
  return out;
}

// Searches the stored session with one template entry of type CKA_VALUE and no value.
base::Result<std::vector<CK_OBJECT_HANDLE>> Instance::FindObjects(CK_ULONG max) {
  return Find(session, {Attr(CKA_VALUE, nullptr, 0)}, max);
}

// Matches CKA_LABEL exactly, byte for byte, across every object class.
base::Result<std::vector<CK_OBJECT_HANDLE>> Instance::FindObjectByLabel(std::string_view label, CK_ULONG max) {
  return Find(session, {Attr(CKA_LABEL, label)}, max);
}

// Reads id, class and label in that order; any one failing fails the call.
base::Result<AttributeValue> Instance::GetAttributeValue(CK_OBJECT_HANDLE object) {
  TL_RETURN_IF_ERROR(Live());
  TL_ASSIGN_OR_RETURN(std::string id, Attribute(session, object, CKA_ID));
  TL_ASSIGN_OR_RETURN(std::string cls, Attribute(session, object, CKA_CLASS));
  TL_ASSIGN_OR_RETURN(std::string label, Attribute(session, object, CKA_LABEL));
  // CKA_CLASS comes back as the raw bytes of a CK_OBJECT_CLASS in host order; a shorter value is
  // refused before the memcpy.
  if (cls.size() < sizeof(CK_OBJECT_CLASS)) return base::Fail("pkcs11: class value too short");
  AttributeValue v;
  v.ObjectID = object;
  v.Attribute.TokenID = std::move(id);
  std::memcpy(&v.Attribute.Class, cls.data(), sizeof(CK_OBJECT_CLASS));
  v.Attribute.Label = std::move(label);
  return v;
}

base::Status Instance::DestroyObject(CK_OBJECT_HANDLE object) {
  TL_RETURN_IF_ERROR(Live());
  if (CK_RV rv = Ctx->C_DestroyObject(session, object); rv != CKR_OK) return base::Fail(P11Error(rv));
  return {};
}

// Size query, then fill; with zero mechanisms the second call is skipped.
base::Result<std::vector<CK_MECHANISM_TYPE>> Instance::GetMechanismList(CK_SLOT_ID slot) {
  TL_RETURN_IF_ERROR(Live());
  CK_ULONG n = 0;
  if (CK_RV rv = Ctx->C_GetMechanismList(slot, nullptr, &n); rv != CKR_OK) return base::Fail(P11Error(rv));
  std::vector<CK_MECHANISM_TYPE> out(n);
  if (n == 0) return out;
  if (CK_RV rv = Ctx->C_GetMechanismList(slot, out.data(), &n); rv != CKR_OK) return base::Fail(P11Error(rv));
  out.resize(n);
  return out;
}

// The label is padded with blanks to exactly 32 bytes and longer labels are cut at 32: "demo"
// becomes "demo" followed by 28 blanks.
base::Status Instance::InitToken(CK_SLOT_ID slot, std::string_view so_pin, std::string_view label) {
  TL_RETURN_IF_ERROR(Live());
  std::string padded(32, ' ');
  std::memcpy(padded.data(), label.data(), std::min<std::size_t>(label.size(), 32));
  // The SO PIN is copied into a writable buffer and wiped right after the call, success or not.
  std::string pin(so_pin);
  CK_RV rv = Ctx->C_InitToken(slot, reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size(),
                              reinterpret_cast<CK_UTF8CHAR*>(padded.data()));
  Wipe(pin);
  if (rv != CKR_OK) return base::Fail(P11Error(rv));
  return {};
}

// Library-wide information; it needs no slot or session.
base::Result<CK_INFO> Instance::GetCryptoInfo() {
  TL_RETURN_IF_ERROR(Live());
  CK_INFO info{};
  if (CK_RV rv = Ctx->C_GetInfo(&info); rv != CKR_OK) return base::Fail(P11Error(rv));
  return info;
}

}  // namespace token
