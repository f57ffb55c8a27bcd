/*
 * Turns a credential set into canonical JSON, fingerprints and seals it, and stores API
 * credentials and SSH private keys in the keys table. AppendJSONString, using ValidUTF8Length to
 * decide which non-ASCII bytes pass through, gives CredentialJSON its bytes. SaveAPIKeyHeld hashes
 * that text for the duplicate check and seals it under TLMasterKey() with a fresh nonce, and
 * GetApiKey reverses the sealing. Both save paths hold KeySaveLock() from the fingerprint lookup
 * through the insert, and send a found row through TakeBackDuplicate instead of inserting. The
 * public Save functions run their Held counterparts inside WithMasterKeyHeld.
 */
#include "internal/tlcore/credential.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "codes/codes.h"
#include "internal/tlcore/config.h"
#include "internal/tlcore/key.h"
#include "internal/tlcore/log.h"
#include "internal/tlcore/model.h"
#include "model/model.h"
#include "pkg/base/log.h"
#include "pkg/helper/certutil/key_decrypt.h"
#include "pkg/helper/certutil/pem.h"
#include "pkg/helper/crypto.h"

namespace tlcore {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i] (2 to 4), or 0 when the bytes
// there are not one: overlong forms, surrogates and values above U+10FFFF
// are invalid, as are truncated sequences.
std::size_t ValidUTF8Length(std::string_view s, std::size_t i) {
  // Reads byte k as unsigned; b(1) and later are read only after the length check below, so no
  // read passes the end of s.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  std::size_t n = 0;
  // lo and hi narrow the second byte for lead bytes where a plain continuation byte would be
  // invalid, e.g. E0 80 80 is an overlong form and 80 < A0 rejects it.
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    // ED A0 80 would be the surrogate U+D800; A0 above the 9F cap rejects it.
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    // F4 90 80 80 would be U+110000; the 8F cap rejects it.
    if (c == 0xF4) hi = 0x8F;
  } else {
    // C0, C1, F5 to FF and stray continuation bytes 80 to BF start no sequence.
    return 0;
  }
  // A lead byte too close to the end, such as E2 82 at the end, counts as truncated.
  if (i + n > s.size()) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (b(k) < 0x80 || b(k) > 0xBF) return 0;
  }
  return n;
}

// Each step consumes one ASCII byte, one whole valid sequence, or one invalid byte, so i always
// advances and stops exactly at s.size().
void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      switch (c) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        default: break;
      }
      if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    const std::size_t n = ValidUTF8Length(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    const std::string_view seq = s.substr(i, n);
    // These two valid sequences are written escaped; every other valid sequence is copied
    // verbatim.
    if (seq == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (seq == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out += seq;
    }
    i += n;
  }
  out += '"';
}

// A stored duplicate: puts it back from the trash and replaces differing
// tags (failures of both are ignored). True when it was in the trash.
bool TakeBackDuplicate(const model::Key& row, std::string_view tags) {
  // Status 2 is the trashed state; 1 is the status new rows get in SaveAPIKeyHeld.
  const bool trashed = row.status == 2;
  if (trashed) (void)model::SetKeyStatus(row.id, 1);
  if (row.tags != tags) (void)model::UpdateKeyTag(row.id, std::string(tags));
  return trashed;
}

std::string DuplicateMessage(bool trashed) {
  return codes::Message(trashed ? "Key已在回收站中, 已找回" : "Key已存在").Tr();
}

// Whether the first private-key block of text is legacy-encrypted.
bool HasLegacyEncryptedKey(std::string_view text) {
  // Only the first block whose type contains PRIVATE KEY decides; text with no such block answers
  // false.
  for (const certutil::pem::Block& block : certutil::pem::DecodeAll(text)) {
    if (block.type.find("PRIVATE KEY") != std::string::npos) return certutil::IsEncryptedPEMBlock(block);
  }
  return false;
}

}  // namespace

// std::map iterates keys in ascending byte order, so the same map always yields the same bytes,
// e.g. B, then _, then b. An empty map gives {}.
std::string CredentialJSON(const CredentialMap& fields) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : fields) {
    if (!first) out += ',';
    first = false;
    AppendJSONString(out, name);
    out += ':';
    AppendJSONString(out, value);
  }
  out += '}';
  return out;
}

static base::Result<SavedAPIKey> SaveAPIKeyHeld(std::string_view platform, std::string_view tags,
                                               const CredentialMap& fields) {
  // The fingerprint covers only the fields, so the same values saved for another platform find the
  // existing row, whose ext_info keeps the first platform.
  const std::string text = CredentialJSON(fields);
  const std::string fingerprint = helper::HashString(text);
  const codes::Data log_data = {{"PlatForm", platform}, {"Tag", tags}};

  std::lock_guard lock(KeySaveLock());
  TL_ASSIGN_OR_RETURN(std::optional<model::Key> existing, model::ExistKey(fingerprint));
  if (existing) {
    const bool trashed = TakeBackDuplicate(*existing, tags);
    (void)AddLog("更新APIKey{{.PlatForm}}({{.Tag}})", log_data);
    return SavedAPIKey{0, "API" + DuplicateMessage(trashed), true};
  }

  // A fresh nonce for each row, stored in salt; GetApiKey needs it to open private_key.
  const std::string nonce = helper::GenerateRandomKey(helper::kGCMNonceSize);
  // A rejected master key fails here, before any row is written.
  TL_ASSIGN_OR_RETURN(std::string sealed, helper::AESGCMEncrypt(TLMasterKey(), nonce, text));
  model::Key row;
  row.tags = std::string(tags);
  row.key_hash = fingerprint;
  row.salt = nonce;
  row.private_key = std::move(sealed);
  row.ext_type = kKeyTypeAPIKey;
  row.ext_info = "APIKey:" + std::string(platform);
  row.access_at = base::Time::Now();
  row.status = 1;
  TL_RETURN_IF_ERROR(model::Create(row));
  (void)AddLog("添加APIKey{{.PlatForm}}({{.Tag}})", log_data);
  return SavedAPIKey{row.id, codes::Message("添加成功").Tr(), false};
}

base::Result<SavedAPIKey> SaveAPIKey(std::string_view platform, std::string_view tags, const CredentialMap& fields) {
  return WithMasterKeyHeld([&] { return SaveAPIKeyHeld(platform, tags, fields); });
}

base::Result<APIKey> GetApiKey(int64_t id) {
  TL_ASSIGN_OR_RETURN(model::Key row, model::FindByID<model::Key>(id));
  APIKey out;
  const std::size_t colon = row.ext_info.rfind(':');
  // Platform is what follows the last colon, e.g. APIKey:x gives x; without a colon the whole
  // ext_info is used.
  out.platform = colon == std::string::npos ? row.ext_info : row.ext_info.substr(colon + 1);
  TL_ASSIGN_OR_RETURN(std::string text, helper::AESGCMDecrypt(TLMasterKey(), row.salt, row.private_key));
  // Parsing without exceptions yields a discarded value on bad input, which is not an object and
  // so fails the check below.
  const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return base::Fail("tlcore: stored credentials are not a JSON object");
  for (const auto& [name, value] : parsed.items()) {
    // A single non-string value fails the whole read rather than being skipped.
    if (!value.is_string()) return base::Fail("tlcore: stored credential " + name + " is not a text");
    out.fields[name] = value.get<std::string>();
  }
  return out;
}

base::Result<SavedSSHKey> SaveSSHKeyPEM(std::string_view pem, std::string_view tags, std::string_view password) {
  std::string text(pem);
  if (!password.empty()) {
    TL_ASSIGN_OR_RETURN(text, certutil::DecryptPrivateKeyPEM(text, password));
  }
  // Only the first PEM block of the text, after any decryption, is parsed.
  std::optional<certutil::pem::Decoded> block = certutil::pem::Decode(text);
  if (!block) return base::Fail("servies: no key found");
  auto key = certutil::ParsePrivateKey(block->block.bytes);
  // Legacy PEM encryption has no integrity check: about one wrong password
  // in 256 still leaves valid padding, and only the bytes that are no key
  // show that the password was wrong.
  if (!key && !password.empty() && HasLegacyEncryptedKey(pem)) return base::Fail(certutil::ErrDecryptionPassword);
  if (!key) return base::Fail(key.error());
  TL_ASSIGN_OR_RETURN(certutil::PrivateKey record, certutil::ParsePrivateKeyi(*key));
  return SaveSSHKey(record, tags);
}

static base::Result<SavedSSHKey> SaveSSHKeyHeld(const certutil::PrivateKey& key, std::string_view tags) {
  std::lock_guard lock(KeySaveLock());
  // A duplicate is found by key.Hash and answers id 0 without a log line.
  TL_ASSIGN_OR_RETURN(std::optional<model::Key> existing, model::ExistKey(key.Hash));
  if (existing) return SavedSSHKey{0, DuplicateMessage(TakeBackDuplicate(*existing, tags))};

  auto row = PrivKeyToDBKey(key, kKeyTypeSSHKey);
  if (!row) {
    base::log::Error("tlcore.SaveSSHKey.PrivateKeyToDBKey : {}", row.error().message());
    return base::Fail(row.error());
  }
  row->tags = std::string(tags);
  if (auto st = model::Create(*row); !st) {
    base::log::Error("tlcore.SaveSSHKey.SaveKey : {}", st.error().message());
    return base::Fail(st.error());
  }
  (void)AddLog("添加SSH Key {{.KeyInfo}}({{.Tag}})", {{"KeyInfo", row->info}, {"Tag", tags}});
  return SavedSSHKey{row->id, codes::Message("添加成功").Tr()};
}

base::Result<SavedSSHKey> SaveSSHKey(const certutil::PrivateKey& key, std::string_view tags) {
  return WithMasterKeyHeld([&] { return SaveSSHKeyHeld(key, tags); });
}

}  // namespace tlcore
