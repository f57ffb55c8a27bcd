/*
 * Reads and writes Java JKS keystores held as byte strings. Load walks the file through an In
 * cursor that checks each length against the bytes that remain, and stores every entry in entries_
 * under its lower-cased alias. Only after parsing does it verify the keyed SHA-1 digest over
 * everything before it. Store writes the same layout through an Out buffer in map order and
 * appends that digest. The map never holds a private key in plain form: SetPrivateKeyEntry
 * protects it with ProtectKey and GetPrivateKeyEntry reverses that with RecoverKey, both keyed by
 * the password's big-endian UTF-16 bytes, and password and key-stream buffers are wiped with
 * OPENSSL_cleanse once used.
 */
#include "pkg/helper/certutil/jks.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <unicode/ustring.h>

#include <chrono>

#include <fmt/format.h>

#include "pkg/helper/certutil/der.h"
#include "pkg/helper/crypto.h"

namespace certutil::jks {
namespace {

constexpr uint32_t kMagic = 0xFEEDFEED;
// Entry tags written before each alias; Load refuses any other value with "unknown keystore entry
// tag".
constexpr uint32_t kTagPrivateKey = 1;
constexpr uint32_t kTagTrustedCert = 2;
// Placed between the password bytes and the body in KeyedDigest, as the file layout requires.
constexpr std::string_view kWhitener = "Mighty Aphrodite";
// The only protection algorithm RecoverKey accepts, and the one ProtectKey writes.
constexpr std::string_view kKeyProtectorOid = "1.3.6.1.4.1.42.2.17.1.1";
constexpr size_t kDigestLen = SHA_DIGEST_LENGTH;  // 20
// Salt and check value are both 20 bytes, so a protected key body needs at least 40 bytes;
// RecoverKey refuses anything shorter.
constexpr size_t kSaltLen = 20;

// ---- text forms ----

base::Result<std::u16string> Utf16(std::string_view utf8, std::string_view what) {
  // The first call only measures. With no buffer ICU reports U_BUFFER_OVERFLOW_ERROR together with
  // the needed length, and that is not a failure; any other failure means the input is not valid
  // UTF-8.
  UErrorCode status = U_ZERO_ERROR;
  int32_t len = 0;
  u_strFromUTF8(nullptr, 0, &len, utf8.data(), static_cast<int32_t>(utf8.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status))
    return base::Fail(fmt::format("{} is not valid UTF-8", what));
  std::u16string out(static_cast<size_t>(len), u'\0');
  status = U_ZERO_ERROR;
  // The second call fills the buffer sized by the first call, so the result holds exactly len code
  // units and no terminator.
  u_strFromUTF8(out.data(), len, nullptr, utf8.data(), static_cast<int32_t>(utf8.size()), &status);
  if (U_FAILURE(status)) return base::Fail(fmt::format("{} is not valid UTF-8", what));
  return out;
}

// Unpaired surrogates become U+FFFD instead of failing, so this conversion has no error path and
// status is not checked.
std::string Utf8(const std::u16string& s) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t len = 0;
  u_strToUTF8WithSub(nullptr, 0, &len, s.data(), static_cast<int32_t>(s.size()), 0xFFFD, nullptr,
                     &status);
  std::string out(static_cast<size_t>(len), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), len, nullptr, s.data(), static_cast<int32_t>(s.size()), 0xFFFD,
                     nullptr, &status);
  return out;
}

// The password bytes a Java keystore uses: each UTF-16 code unit as two
// big-endian bytes.
base::Result<std::string> PasswordBytes(std::string_view password) {
  TL_ASSIGN_OR_RETURN(std::u16string units, Utf16(password, "keystore password"));
  std::string out;
  out.reserve(units.size() * 2);
  // Example: "ü" is the unit 0x00FC and gives the bytes 00 FC, and "a" gives 00 61; a character
  // outside the BMP is a surrogate pair and gives four bytes.
  for (char16_t c : units) {
    out.push_back(static_cast<char>(c >> 8));
    out.push_back(static_cast<char>(c & 0xFF));
  }
  return out;
}

// Lower-cases by Unicode rules under the English locale, with one measuring call and one filling
// call. Set, load and lookup all pass through here, so aliases compare without regard to case.
base::Result<std::string> LowerAlias(std::string_view alias) {
  TL_ASSIGN_OR_RETURN(std::u16string units, Utf16(alias, "alias"));
  UErrorCode status = U_ZERO_ERROR;
  int32_t len = u_strToLower(nullptr, 0, units.data(), static_cast<int32_t>(units.size()), "en",
                             &status);
  std::u16string lower(static_cast<size_t>(len), u'\0');
  status = U_ZERO_ERROR;
  u_strToLower(lower.data(), len, units.data(), static_cast<int32_t>(units.size()), "en", &status);
  if (U_FAILURE(status)) return base::Fail("alias cannot be lower-cased");
  return Utf8(lower);
}

// ---- byte stream ----

class Out {
 public:
  // Big-endian, most significant byte first: 2 becomes 00 00 00 02.
  void U32(uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) buf_.push_back(static_cast<char>((v >> s) & 0xFF));
  }
  void I64(int64_t v) {
    // Negative times keep their two's-complement bits, so In::I64 reads them back unchanged.
    auto u = static_cast<uint64_t>(v);
    for (int s = 56; s >= 0; s -= 8) buf_.push_back(static_cast<char>((u >> s) & 0xFF));
  }
  base::Status Bytes(std::string_view b) {
    // The length is a signed 32-bit value in the format, so anything above 0x7FFFFFFF is refused
    // before a byte is written.
    if (b.size() > 0x7FFFFFFF) return base::Fail("keystore entry too large");
    U32(static_cast<uint32_t>(b.size()));
    buf_.append(b);
    return {};
  }
  // Java's writeUTF: modified UTF-8 with a 16-bit length.
  base::Status Text(std::string_view utf8) {
    TL_ASSIGN_OR_RETURN(std::u16string units, Utf16(utf8, "keystore text"));
    UErrorCode status = U_ZERO_ERROR;
    int32_t len = 0;
    u_strToJavaModifiedUTF8(nullptr, 0, &len, units.data(), static_cast<int32_t>(units.size()),
                            &status);
    // The length prefix has only two bytes. Checking before anything is appended leaves buf_
    // unchanged when the text is too long.
    if (len > 0xFFFF) return base::Fail("keystore text too long");
    std::string enc(static_cast<size_t>(len), '\0');
    status = U_ZERO_ERROR;
    u_strToJavaModifiedUTF8(enc.data(), len, nullptr, units.data(),
                            static_cast<int32_t>(units.size()), &status);
    if (U_FAILURE(status)) return base::Fail("keystore text cannot be encoded");
    // The length goes high byte first, then low: 300 bytes give 01 2C.
    buf_.push_back(static_cast<char>(len >> 8));
    buf_.push_back(static_cast<char>(len & 0xFF));
    buf_.append(enc);
    return {};
  }
  std::string& buf() { return buf_; }

 private:
  std::string buf_;
};

class In {
 public:
  // Holds only a view, so the bytes passed in must outlive the reader.
  explicit In(std::string_view data) : data_(data) {}
  size_t pos() const { return pos_; }

  base::Result<std::string_view> Take(size_t n) {
    // Compared against the remaining size by subtraction so that a huge n cannot overflow. pos_
    // only ever advances by a checked n, so it never passes data_.size() and the subtraction
    // cannot wrap.
    if (n > data_.size() - pos_) return base::Fail("keystore truncated");
    std::string_view out = data_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  base::Result<uint64_t> Uint(size_t n) {
    TL_ASSIGN_OR_RETURN(std::string_view b, Take(n));
    uint64_t v = 0;
    // Big-endian accumulation: bytes 00 00 01 00 give 256.
    for (unsigned char c : b) v = (v << 8) | c;
    return v;
  }
  base::Result<uint32_t> U32() {
    TL_ASSIGN_OR_RETURN(uint64_t v, Uint(4));
    return static_cast<uint32_t>(v);
  }
  base::Result<int64_t> I64() {
    TL_ASSIGN_OR_RETURN(uint64_t v, Uint(8));
    // Reinterprets the bits, so eight FF bytes read as -1.
    return static_cast<int64_t>(v);
  }
  // A 32-bit length (negative lengths refused) and that many bytes.
  base::Result<std::string_view> Bytes() {
    TL_ASSIGN_OR_RETURN(uint32_t n, U32());
    // 0x80000000 and above would be negative as a signed 32-bit length, so they are refused before
    // Take. Any other length still has to fit in the remaining bytes.
    if (n > 0x7FFFFFFF) return base::Fail("keystore holds a negative length");
    return Take(n);
  }
  base::Result<std::string> Text() {
    // A two-byte length and then that many bytes of modified UTF-8. Malformed sequences are
    // replaced with U+FFFD during both measuring and converting.
    TL_ASSIGN_OR_RETURN(uint64_t n, Uint(2));
    TL_ASSIGN_OR_RETURN(std::string_view enc, Take(static_cast<size_t>(n)));
    UErrorCode status = U_ZERO_ERROR;
    int32_t len = 0;
    u_strFromJavaModifiedUTF8WithSub(nullptr, 0, &len, enc.data(), static_cast<int32_t>(enc.size()),
                                     0xFFFD, nullptr, &status);
    std::u16string units(static_cast<size_t>(len), u'\0');
    status = U_ZERO_ERROR;
    u_strFromJavaModifiedUTF8WithSub(units.data(), len, nullptr, enc.data(),
                                     static_cast<int32_t>(enc.size()), 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) return base::Fail("keystore holds malformed text");
    return Utf8(units);
  }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// SHA-1 of the parts concatenated in order, always kDigestLen (20) bytes.
std::string Sha1(std::initializer_list<std::string_view> parts) {
  EVP_MD_CTX* raw = EVP_MD_CTX_new();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(raw, EVP_MD_CTX_free);
  std::string out(kDigestLen, '\0');
  EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr);
  for (std::string_view p : parts) EVP_DigestUpdate(ctx.get(), p.data(), p.size());
  EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), nullptr);
  return out;
}

std::string KeyedDigest(std::string_view pass_bytes, std::string_view body) {
  return Sha1({pass_bytes, kWhitener, body});
}

// The key stream XORed over the key: SHA-1(password || salt), then
// SHA-1(password || previous digest), cut to n bytes.
std::string KeyStream(std::string_view pass_bytes, std::string_view salt, size_t n) {
  // Each round adds 20 bytes: for n = 45, three rounds give 60 bytes, which are cut to 45. The
  // first round hashes the salt and each later round hashes the previous digest.
  std::string stream;
  std::string digest(salt);
  while (stream.size() < n) {
    digest = Sha1({pass_bytes, digest});
    stream.append(digest);
  }
  stream.resize(n);
  return stream;
}

// Precondition: b is at least as long as a. The result has a's length.
std::string Xor(std::string_view a, std::string_view b) {
  std::string out(a.size(), '\0');
  for (size_t i = 0; i < a.size(); ++i) out[i] = static_cast<char>(a[i] ^ b[i]);
  return out;
}

base::Result<std::string> ProtectKey(std::string_view pkcs8, std::string_view password) {
  TL_ASSIGN_OR_RETURN(std::string pass, PasswordBytes(password));
  // A fresh random salt is drawn on every call, so protecting the same key twice gives different
  // bytes.
  std::string salt = helper::GenerateRandomKey(kSaltLen);
  std::string stream = KeyStream(pass, salt, pkcs8.size());
  // Layout: a 20-byte salt, the XORed key with the same length as the PKCS#8, then a 20-byte
  // check. A 138-byte PKCS#8 therefore gives a 178-byte body.
  std::string body = salt + Xor(pkcs8, stream) + Sha1({pass, pkcs8});
  OPENSSL_cleanse(stream.data(), stream.size());
  OPENSSL_cleanse(pass.data(), pass.size());
  // Wrapped as SEQUENCE { AlgorithmIdentifier with NULL parameters, OCTET STRING body }.
  // RecoverKey parses exactly this shape.
  return der::Sequence({der::Sequence({der::Oid(kKeyProtectorOid), der::Null()}),
                        der::OctetString(body)});
}

base::Result<std::string> RecoverKey(std::string_view protected_key, std::string_view password) {
  // Every failure carries the "decrypt private key" prefix, ErrKeyPassword included, so callers
  // can match either the prefix or the sentinel.
  auto fail = [](const base::Error& cause) {
    return base::Fail(base::Error::Wrap("decrypt private key", cause));
  };
  auto whole = der::ParseOne(protected_key);
  if (!whole || whole->tag != der::kSequence) return fail(base::Error("malformed protected key"));
  der::Reader info(whole->content);
  auto algorithm = info.Enter();
  if (!algorithm) return fail(algorithm.error());
  auto oid = algorithm->ReadOid();
  if (!oid) return fail(oid.error());
  if (*oid != kKeyProtectorOid)
    return fail(base::Error(fmt::format("unsupported key protection {}", *oid)));
  auto body = info.ReadOctetString();
  if (!body) return fail(body.error());
  // Exactly 40 bytes is accepted and means an empty key.
  if (body->size() < kSaltLen + kDigestLen) return fail(base::Error("protected key too short"));
  auto pass = PasswordBytes(password);
  if (!pass) return fail(pass.error());
  std::string_view salt = body->substr(0, kSaltLen);
  // The middle part: a 178-byte body gives 138 encrypted bytes.
  std::string_view encrypted = body->substr(kSaltLen, body->size() - kSaltLen - kDigestLen);
  std::string_view check = body->substr(body->size() - kDigestLen);
  std::string stream = KeyStream(*pass, salt, encrypted.size());
  std::string plain = Xor(encrypted, stream);
  OPENSSL_cleanse(stream.data(), stream.size());
  // The check is SHA-1 of the password and the plain key. A wrong password yields a different
  // plain text and therefore a different digest.
  std::string expect = Sha1({*pass, plain});
  OPENSSL_cleanse(pass->data(), pass->size());
  // Compared in constant time, and the wrongly decrypted bytes are wiped before failing.
  if (CRYPTO_memcmp(expect.data(), check.data(), kDigestLen) != 0) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail(ErrKeyPassword);
  }
  return plain;
}

}  // namespace

// Reads the system clock, so the value follows any change to the wall time.
int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

base::Result<KeyStore> KeyStore::Load(std::string_view data, std::string_view password) {
  auto wrap = [](const base::Error& e) { return base::Fail(base::Error::Wrap("load keystore", e)); };
  In in(data);
  auto magic = in.U32();
  if (!magic) return wrap(magic.error());
  // The magic is checked first, so any non-JKS input fails here before anything else is read.
  if (*magic != kMagic) return wrap(base::Error("not a JKS keystore (wrong magic)"));
  auto version = in.U32();
  if (!version) return wrap(version.error());
  if (*version != 1 && *version != 2)
    return wrap(base::Error(fmt::format("unsupported keystore version {}", *version)));
  auto count = in.U32();
  if (!count) return wrap(count.error());

  // Version 1 files carry no type text before a certificate, so the type is set to "X.509" for
  // them.
  auto read_cert = [&](In& r) -> base::Result<Certificate> {
    Certificate c;
    if (*version == 2) {
      TL_ASSIGN_OR_RETURN(c.Type, r.Text());
    } else {
      c.Type = "X.509";
    }
    TL_ASSIGN_OR_RETURN(std::string_view der, r.Bytes());
    c.Content = std::string(der);
    return c;
  };
  auto read_entry = [&](In& r, KeyStore& ks) -> base::Status {
    TL_ASSIGN_OR_RETURN(uint32_t tag, r.U32());
    if (tag != kTagPrivateKey && tag != kTagTrustedCert)
      return base::Fail(fmt::format("unknown keystore entry tag {}", tag));
    TL_ASSIGN_OR_RETURN(std::string alias, r.Text());
    // Two aliases in one file that differ only in case end up as one map entry, and the later one
    // is kept.
    TL_ASSIGN_OR_RETURN(alias, LowerAlias(alias));
    Entry e;
    TL_ASSIGN_OR_RETURN(e.created, r.I64());
    if (tag == kTagPrivateKey) {
      e.is_key = true;
      TL_ASSIGN_OR_RETURN(std::string_view key, r.Bytes());
      e.protected_key = std::string(key);
      TL_ASSIGN_OR_RETURN(uint32_t n, r.U32());
      for (uint32_t i = 0; i < n; ++i) {  // each certificate needs bytes: a
                                          // false count runs out of input
        TL_ASSIGN_OR_RETURN(Certificate c, read_cert(r));
        e.certs.push_back(std::move(c));
      }
    } else {
      TL_ASSIGN_OR_RETURN(Certificate c, read_cert(r));
      e.certs.push_back(std::move(c));
    }
    ks.entries_[alias] = std::move(e);
    return {};
  };

  KeyStore ks;
  // A count larger than the entries actually present fails on truncation inside read_entry,
  // because each entry consumes bytes.
  for (uint32_t i = 0; i < *count; ++i) {
    if (auto st = read_entry(in, ks); !st) return wrap(st.error());
  }
  // Everything read so far is the body that the digest covers; the next 20 bytes are the digest.
  size_t body_len = in.pos();
  auto digest = in.Take(kDigestLen);
  if (!digest) return wrap(digest.error());
  auto pass = PasswordBytes(password);
  if (!pass) return wrap(pass.error());
  // The digest is checked only after every entry has parsed, so malformed input fails with a parse
  // error rather than ErrInvalidDigest.
  std::string expect = KeyedDigest(*pass, data.substr(0, body_len));
  OPENSSL_cleanse(pass->data(), pass->size());
  if (CRYPTO_memcmp(expect.data(), digest->data(), kDigestLen) != 0) return wrap(ErrInvalidDigest);
  return ks;
}

base::Result<std::string> KeyStore::Store(std::string_view password) const {
  TL_ASSIGN_OR_RETURN(std::string pass, PasswordBytes(password));
  Out out;
  out.U32(kMagic);
  // Always written as version 2, with a type text before every certificate.
  out.U32(2);
  // Entries come from the map, so aliases are written in sorted lower-case order.
  out.U32(static_cast<uint32_t>(entries_.size()));
  for (const auto& [alias, e] : entries_) {
    out.U32(e.is_key ? kTagPrivateKey : kTagTrustedCert);
    TL_RETURN_IF_ERROR(out.Text(alias));
    out.I64(e.created);
    if (e.is_key) {
      TL_RETURN_IF_ERROR(out.Bytes(e.protected_key));
      out.U32(static_cast<uint32_t>(e.certs.size()));
    }
    // Trusted entries have no count and hold one certificate. Key entries have the count written
    // above, followed by the chain.
    for (const Certificate& c : e.certs) {
      TL_RETURN_IF_ERROR(out.Text(c.Type));
      TL_RETURN_IF_ERROR(out.Bytes(c.Content));
    }
  }
  // The digest covers the whole body built so far and is appended as the final 20 bytes.
  std::string digest = KeyedDigest(pass, out.buf());
  OPENSSL_cleanse(pass.data(), pass.size());
  out.buf().append(digest);
  return std::move(out.buf());
}

base::Status KeyStore::SetPrivateKeyEntry(std::string_view alias, const PrivateKeyEntry& entry,
                                          std::string_view password) {
  TL_ASSIGN_OR_RETURN(std::string name, LowerAlias(alias));
  Entry e;
  e.is_key = true;
  e.created = entry.CreationTime;
  // A failure here, such as a password that is not valid UTF-8, leaves entries_ unchanged.
  TL_ASSIGN_OR_RETURN(e.protected_key, ProtectKey(entry.PrivateKey, password));
  e.certs = entry.CertificateChain;
  // Replaces any existing entry under the same lower-cased alias, whether it was a key or a
  // trusted entry.
  entries_[name] = std::move(e);
  return {};
}

base::Status KeyStore::SetTrustedCertificateEntry(std::string_view alias,
                                                  const TrustedCertificateEntry& entry) {
  TL_ASSIGN_OR_RETURN(std::string name, LowerAlias(alias));
  Entry e;
  e.created = entry.CreationTime;
  e.certs = {entry.Cert};
  entries_[name] = std::move(e);
  return {};
}

// Map keys are already lower case and kept sorted by the map.
std::vector<std::string> KeyStore::Aliases() const {
  std::vector<std::string> out;
  for (const auto& [alias, e] : entries_) out.push_back(alias);
  return out;
}

// An alias that is not valid UTF-8 fails in LowerAlias, before any lookup.
base::Result<const KeyStore::Entry*> KeyStore::Find(std::string_view alias, bool want_key) const {
  TL_ASSIGN_OR_RETURN(std::string name, LowerAlias(alias));
  auto it = entries_.find(name);
  if (it == entries_.end()) return base::Fail(ErrEntryNotFound);
  if (it->second.is_key != want_key) return base::Fail(ErrWrongEntryType);
  return &it->second;
}

// Any failure of Find gives false, including an alias that cannot be converted.
bool KeyStore::IsPrivateKeyEntry(std::string_view alias) const {
  return Find(alias, true).has_value();
}

bool KeyStore::IsTrustedCertificateEntry(std::string_view alias) const {
  return Find(alias, false).has_value();
}

base::Result<PrivateKeyEntry> KeyStore::GetPrivateKeyEntry(std::string_view alias,
                                                           std::string_view password) const {
  TL_ASSIGN_OR_RETURN(const Entry* e, Find(alias, true));
  PrivateKeyEntry out;
  out.CreationTime = e->created;
  // This is the key password, which may differ from the store password given to Load.
  TL_ASSIGN_OR_RETURN(out.PrivateKey, RecoverKey(e->protected_key, password));
  out.CertificateChain = e->certs;
  return out;
}

base::Result<TrustedCertificateEntry> KeyStore::GetTrustedCertificateEntry(
    std::string_view alias) const {
  TL_ASSIGN_OR_RETURN(const Entry* e, Find(alias, false));
  // Returns the first certificate in the entry's list.
  return TrustedCertificateEntry{e->created, e->certs.front()};
}

}  // namespace certutil::jks
