// The master key of the open keystore and the passwords that wrap it.
//
// Every secret of a keystore is sealed under one 32-byte master key MK. The
// keystore's configs row keeps MK sealed (AES-256-GCM, 12-byte nonce, tag
// appended) under the password key KP = AES256Padding(password, 32); a
// password of 32 bytes or more pads to 64 bytes, which the cipher refuses, so
// it can neither be set nor used. A recovery code is the 16-byte recovery key
// RK sealed under the recovery wrapping key (padded to 32 bytes) and nonce of
// the settings; the row keeps a second copy of MK sealed under
// AES256Padding(RK, 32). Bytes are stored raw in the row's text columns.
//
// The held master key is the key of the open keystore that the user unlocked
// by first use or login; readers get a whole copy. A recovery-code check
// opens a recovery window of 300 seconds holding the recovered key for one
// password reset. Opening another keystore or resetting this one drops both
// (DropSecrets), so a key never outlives its keystore.
//
// Every operation may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "internal/tlcore/db.h"
#include "internal/tlcore/model.h"
#include "pkg/base/result.h"

namespace tlcore {

inline constexpr int64_t kConfigVersion = 5;
inline constexpr std::size_t kMasterKeySize = 32;
inline constexpr std::size_t kRecoverKeySize = 16;
inline constexpr std::chrono::seconds kRecoveryWindow{300};
// The longest password in bytes: a longer one pads past an AES-256 key.
inline constexpr std::size_t kMaxPasswordSize = 31;

// InitAccount on a keystore that already has its configs row.
inline const base::Error ErrConfigExist = base::Error::Sentinel("tlcore: keystore already initialized");
// A reset id that is not the open window's.
inline const base::Error ErrUnknowResetID = base::Error::Sentinel("tlcore: unknow reset id");

// A copy of the held master key; empty when none is held.
std::string TLMasterKey();

// Runs seal_and_store, and returns what it returns, while the open keystore
// cannot be switched (the shared side of KeystoreLock()). Every operation
// that seals a secret with the held master key and stores the result does
// both steps inside one such hold, so a secret is never sealed under one
// keystore's key and stored in another keystore. The hold is not
// re-entrant: never call it from inside itself or with KeystoreLock() held.
template <typename F>
auto WithMasterKeyHeld(F&& seal_and_store) -> decltype(seal_and_store()) {
  std::shared_lock keystore(KeystoreLock());
  return seal_and_store();
}

// First use of the open keystore: draws a new master key, seals it under the
// password and, when wanted, makes a recovery code; inserts the configs row
// (version 5, a new UUID) and only then holds the key. Returns the recovery
// code text, empty when none was wanted. Checking that no row exists and
// inserting it are one step: a second caller gets ErrConfigExist.
base::Result<std::string> InitAccount(std::string_view tip, std::string_view password, bool want_recover);

// Login: unseals the stored master key with the password and holds it. The
// storage layer's ErrRowNotFound when the keystore has no configs row; the
// cipher's authentication error for a wrong password (held key unchanged).
base::Status VerifyPwd(std::string_view password);

// Seals the master key under a new password and tip. ErrPasswordError when
// the old password does not unseal it. The recovery code stays valid.
base::Status ChangePassword(std::string_view old_password, std::string_view new_password,
                            std::string_view new_tip);

// Makes a recovery code for the held master key. ErrExistRecoverKey when the
// keystore already has one; fails when no key is held.
base::Result<std::string> SetRecoverKey();

// Checks a recovery code (64 hexadecimal digits, either case) against the
// keystore and opens the recovery window with the recovered key, replacing an
// open one. Returns the window's reset id. ErrRecoverKeyNotSet when the
// keystore has no recovery code.
base::Result<std::string> RecoverKey(std::string_view code);

// Seals the key of the recovery window under a new password and tip. The
// window closes once that is stored; the recovered key does not become the
// held key. ErrRecoverKeyNotSet without an open window (never opened, expired,
// used, dropped), ErrUnknowResetID for another id (the window stays open).
base::Status ResetPassword(std::string_view reset_id, std::string_view new_password,
                           std::string_view new_tip);

// The configuration view; nullopt without error when there is no configs row.
base::Result<std::optional<Config>> GetConfig();

// Sets the certificate-application menu flag; writes only when it was unset.
base::Status ShowCertApplyMenu();

// Forgets the held master key and closes the recovery window. The keystore
// life cycle calls it whenever the open keystore changes.
void DropSecrets();

// ---- Building blocks, exposed for tests ----------------------------------------

struct RecoverKeyParts {
  std::string encrypted;  // MK sealed under the recovery key (48 bytes)
  std::string salt;       // its nonce (12 bytes)
  std::string code;       // the recovery code text
};

// A new recovery key for master_key (32 bytes).
base::Result<RecoverKeyParts> genRecoverKey(std::string_view master_key);

// The master key from a recovery code and the stored recovery copy.
base::Result<std::string> recoverMasterKey(std::string_view code, std::string_view encrypted,
                                           std::string_view salt);

// Recovery code bytes as their text: upper-case hexadecimal, 16 digits per
// line in four dash-joined groups of four, lines joined by "\n".
std::string FormatRecoveryCode(std::string_view bytes);

// Replaces the clock that opens and expires recovery windows; an empty
// function restores the steady clock.
using RecoveryClock = std::function<std::chrono::steady_clock::time_point()>;
void SetRecoveryClock(RecoveryClock now);

}  // namespace tlcore
