// Cloud and DNS API credentials and SSH private keys in the keys table.
//
// A credential set is a map from field name to value. It is stored as its
// canonical JSON text (CredentialJSON) sealed with AES-GCM under the held
// master key, a random 12-byte nonce in salt, kind "tl_api_key", ext_info
// "APIKey:<platform id>". Its fingerprint is the SHA-1 of the canonical
// JSON, so the same values always give the same fingerprint whatever the
// platform. An SSH key is stored like a certificate key (key.h) with kind
// "tl_ssh_key".
//
// Saving what is already stored (any kind, any status) adds no row: a
// trashed row is put back, and differing tags are replaced. The check and
// the insert are one step under KeySaveLock(). Every operation may be
// called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "pkg/base/result.h"
#include "pkg/helper/certutil/key.h"

namespace tlcore {

using CredentialMap = std::map<std::string, std::string>;

// The canonical JSON text of a credential set: one object, keys in
// ascending byte order, no whitespace; strings escaped as Go's encoding/json
// writes them: \" \\ \b \f \n \r \t, other control characters as \u00xx,
// "<", ">" and "&" as \u003c, \u003e and \u0026, U+2028 and U+2029 as
// \u2028 and \u2029, and every byte that is not part of valid UTF-8 as
// \ufffd; all other text unchanged.
std::string CredentialJSON(const CredentialMap& fields);

struct SavedAPIKey {
  int64_t id = 0;         // 0 for a duplicate
  std::string message;    // localised text for the user
  bool duplicate = false;
};

// Stores a credential set for the platform with the tags and logs
// "添加APIKey<platform>(<tags>)"; a duplicate logs "更新APIKey..." instead
// and answers "API" + "Key已存在" (active) or "API" + "Key已在回收站中,
// 已找回" (put back from the trash). With no held master key the cipher's
// key error.
base::Result<SavedAPIKey> SaveAPIKey(std::string_view platform, std::string_view tags, const CredentialMap& fields);

struct APIKey {
  std::string platform;  // the part of ext_info after its last ":"
  CredentialMap fields;
};

// Reads and decrypts a stored credential set.
base::Result<APIKey> GetApiKey(int64_t id);

struct SavedSSHKey {
  int64_t id = 0;  // 0 for a duplicate
  std::string message;
};

// Stores an SSH private key given as PEM text, decrypted with password
// first when one is given. A text without a PEM block fails with
// "servies: no key found"; a wrong password with certutil's
// ErrDecryptionPassword.
base::Result<SavedSSHKey> SaveSSHKeyPEM(std::string_view pem, std::string_view tags, std::string_view password);

// Stores an SSH private key record and logs "添加SSH Key <info>(<tags>)";
// a duplicate answers "Key已存在" or "Key已在回收站中, 已找回" and logs nothing.
base::Result<SavedSSHKey> SaveSSHKey(const certutil::PrivateKey& key, std::string_view tags);

}  // namespace tlcore
