/*
 * Manages the keystore's master key. The key is created sealed under a password in the configs
 * row, unsealed on login, and held in memory for TLMasterKey. A recovery code can also seal the
 * key. Redeeming that code opens a timed recovery window, which holds the key under a fresh id
 * until ResetPassword reseals it under a new password. Writers take the keystore lock shared and
 * config_mu to serialise read-modify-write on the single row; the window has its own mutex and a
 * timer thread that wipes the key.
 */
#include "internal/tlcore/config.h"

#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <thread>
#include <utility>

#include "config/config.h"
#include "internal/tlcore/db.h"
#include "internal/tlcore/log.h"
#include "model/db.h"
#include "model/queries.h"
#include "pkg/helper/crypto.h"

namespace tlcore {
namespace {

// ---- Held master key -------------------------------------------------------

std::shared_mutex key_mu;
// The unsealed master key. It is empty until InitAccount or VerifyPwd succeeds, and again after
// DropSecrets.
std::string held_key;

void HoldKey(std::string key) {
  std::unique_lock lock(key_mu);
  held_key = std::move(key);
}

// ---- Recovery window -------------------------------------------------------

using SteadyClock = std::chrono::steady_clock;

// One pending recovery: the key, id and expiry under mu_, plus a timer thread that wipes the key
// after kRecoveryWindow of real time. serial_ ties each timer to the window it was started for.
class RecoveryWindow {
 public:
  // Stops and joins the timer so the thread never outlives the object it captures.
  ~RecoveryWindow() { Close(); }

  void SetClock(RecoveryClock now) {
    std::lock_guard lock(mu_);
    now_ = std::move(now);
  }

  // Opens a window for key, replacing any open one; returns its id.
  std::string Open(std::string key) {
    std::jthread old_timer;
    // The UUID is made before the lock so that mu_ is not held while it is generated.
    std::string id = helper::UUID();
    {
      std::lock_guard lock(mu_);
      key_ = std::move(key);
      id_ = id;
      // Expiry uses the clock that tests can replace, while the timer always waits real time.
      expires_ = NowLocked() + kRecoveryWindow;
      // The new serial turns any running timer into a no-op, because each timer clears only when
      // its captured serial still matches.
      const uint64_t serial = ++serial_;
      // The previous timer is moved out rather than joined here, because that thread takes mu_
      // when it wakes and a join under mu_ could deadlock.
      old_timer = std::exchange(timer_, std::jthread([this, serial](std::stop_token stop) {
        // Clears the secret from memory in real time; expiry itself is
        // decided by the window's clock in Key().
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock l(m);
        // The predicate is always false, so only the timeout or a stop request ends the wait;
        // spurious wakes keep waiting.
        cv.wait_for(l, stop, kRecoveryWindow, [] { return false; });
        if (stop.stop_requested()) return;
        std::lock_guard lock(mu_);
        if (serial_ == serial) ClearLocked();
      }));
    }
    return id;  // old_timer stops and joins here, outside the lock
  }

  // The window's key when it is open, unexpired and has the given id.
  base::Result<std::string> Key(std::string_view id) {
    std::lock_guard lock(mu_);
    // An expired window is wiped on its first read even if the timer has not fired yet, for
    // example after a test moves the clock forward.
    if (!key_.empty() && NowLocked() >= expires_) ClearLocked();
    if (key_.empty() || id_.empty()) return base::Fail(ErrRecoverKeyNotSet);
    // A wrong id gives ErrUnknowResetID only while some window is open; a closed window always
    // gives ErrRecoverKeyNotSet.
    if (id != id_) return base::Fail(ErrUnknowResetID);
    return key_;
  }

  // Closes the window if it is still the one with that id.
  void CloseIf(std::string_view id) {
    // Locals are destroyed in reverse order, so the lock is released before the jthread stops and
    // joins.
    std::jthread old_timer;  // stopped and joined outside the lock
    std::lock_guard lock(mu_);
    // A window that was reopened under another id stays open.
    if (id_ != id) return;
    CloseLocked(old_timer);
  }

  void Close() {
    std::jthread old_timer;
    std::lock_guard lock(mu_);
    CloseLocked(old_timer);
  }

 private:
  SteadyClock::time_point NowLocked() const { return now_ ? now_() : SteadyClock::now(); }
  void ClearLocked() {
    key_.clear();
    id_.clear();
  }
  void CloseLocked(std::jthread& old_timer) {
    ClearLocked();
    // The new serial keeps the moved-out timer from clearing a later window if it wakes before it
    // is stopped.
    ++serial_;
    old_timer = std::move(timer_);
  }

  std::mutex mu_;
  std::string key_;
  std::string id_;
  SteadyClock::time_point expires_{};
  uint64_t serial_ = 0;
  RecoveryClock now_;
  std::jthread timer_;
};

RecoveryWindow& Window() {
  static RecoveryWindow w;
  return w;
}

// Serialises the read-modify-write steps on the configs row.
std::mutex config_mu;

// ---- Sealing ---------------------------------------------------------------

// The AES key a password stands for.
std::string PasswordKey(std::string_view password) { return helper::AES256Padding(password, 32); }

// The ciphertext plus its nonce; the nonce is stored in the salt column of the row.
struct Sealed {
  std::string data;
  std::string nonce;
};

// Seals the master key under key with a fresh nonce.
base::Result<Sealed> SealMasterKey(std::string_view key, std::string_view master_key) {
  // Only a key of kMasterKeySize is sealed, so an empty or short key is never stored.
  if (master_key.size() != kMasterKeySize) return base::Fail("tlcore: master key must be 32 bytes");
  // A new random nonce on every seal, so sealing the same key twice gives different data.
  Sealed s{.data = {}, .nonce = helper::GenerateRandomKey(helper::kGCMNonceSize)};
  TL_ASSIGN_OR_RETURN(s.data, helper::AESGCMEncrypt(key, s.nonce, master_key));
  return s;
}

// The key that wraps recovery keys, from the settings.
base::Result<std::string> RecoveryWrapKey() {
  const std::string& key = config::RecoveryWrapKey();
  // Both the wrap key and its nonce must have exact lengths; otherwise recovery codes can be
  // neither made nor read.
  if (key.size() != kRecoverKeySize || config::RecoveryWrapNonce().size() != helper::kGCMNonceSize) {
    return base::Fail("tlcore: recovery wrapping key or nonce not set");
  }
  return helper::AES256Padding(key, 16);
}

// Accepts lower-case hex digits only, and any other character fails. Example: "0aff" gives the
// bytes 0x0a 0xff; an odd length fails before any byte is read.
base::Result<std::string> DecodeHex(std::string_view text) {
  if (text.size() % 2 != 0) return base::Fail("tlcore: recovery code has an odd number of digits");
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = val(text[i]), lo = val(text[i + 1]);
    if (hi < 0 || lo < 0) return base::Fail("tlcore: recovery code is not hexadecimal");
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// A recovery key counts as set only when both the sealed key and its nonce are present.
bool HasRecoverKey(const model::Config& row) {
  return !row.encrypt_recover_key.empty() && !row.encrypt_recover_salt.empty();
}

base::Result<model::Config> ReadConfig() {
  model::Config row;
  TL_RETURN_IF_ERROR(model::First(row));
  return row;
}

// The result of the log write is ignored; every caller invokes this only after its own work has
// succeeded.
void AppendLog(const char* id) { (void)AddLog(id); }

}  // namespace

std::string TLMasterKey() {
  // Returns a copy under the shared lock, so a caller never sees a key while HoldKey is writing
  // it.
  std::shared_lock lock(key_mu);
  return held_key;
}

// Produces upper-case hex in groups of four digits joined by '-', starting a new line after every
// sixteen digits. Example: 8 bytes give the single line XXXX-XXXX-XXXX-XXXX, and a ninth byte
// starts a second line.
std::string FormatRecoveryCode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  std::size_t digit = 0;
  for (unsigned char c : bytes) {
    for (char d : {kHex[c >> 4], kHex[c & 15]}) {
      if (digit > 0 && digit % 16 == 0) out.push_back('\n');
      else if (digit % 4 == 0 && digit % 16 != 0) out.push_back('-');
      out.push_back(d);
      ++digit;
    }
  }
  return out;
}

// A random recovery key seals a copy of the master key, which is stored in the row. The recovery
// key itself is encrypted under the configured wrap key and fixed nonce to form the code returned
// to the caller.
base::Result<RecoverKeyParts> genRecoverKey(std::string_view master_key) {
  TL_ASSIGN_OR_RETURN(std::string wrap_key, RecoveryWrapKey());
  const std::string rk = helper::GenerateRandomKey(kRecoverKeySize);
  TL_ASSIGN_OR_RETURN(Sealed copy, SealMasterKey(helper::AES256Padding(rk, 32), master_key));
  TL_ASSIGN_OR_RETURN(std::string code, helper::AESGCMEncrypt(wrap_key, config::RecoveryWrapNonce(), rk));
  return RecoverKeyParts{std::move(copy.data), std::move(copy.nonce), FormatRecoveryCode(code)};
}

base::Result<std::string> recoverMasterKey(std::string_view code, std::string_view encrypted,
                                           std::string_view salt) {
  // Folds upper case so that the digits printed by FormatRecoveryCode decode as hex.
  std::string lower(code);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  TL_ASSIGN_OR_RETURN(std::string bytes, DecodeHex(lower));
  TL_ASSIGN_OR_RETURN(std::string wrap_key, RecoveryWrapKey());
  TL_ASSIGN_OR_RETURN(std::string rk, helper::AESGCMDecrypt(wrap_key, config::RecoveryWrapNonce(), bytes));
  // Each layer checks the length of its plaintext, so a code that decrypts to the wrong size fails
  // before the master key is unsealed.
  if (rk.size() != kRecoverKeySize) return base::Fail("tlcore: recovery key must be 16 bytes");
  TL_ASSIGN_OR_RETURN(std::string mk, helper::AESGCMDecrypt(helper::AES256Padding(rk, 32), salt, encrypted));
  if (mk.size() != kMasterKeySize) return base::Fail("tlcore: master key must be 32 bytes");
  return mk;
}

base::Result<std::string> InitAccount(std::string_view tip, std::string_view password, bool want_recover) {
  std::shared_lock keystore(KeystoreLock());
  const std::string mk = helper::GenerateRandomKey(kMasterKeySize);
  TL_ASSIGN_OR_RETURN(Sealed wrapped, SealMasterKey(PasswordKey(password), mk));
  RecoverKeyParts recover;
  // Without recovery, recover stays empty, so the row's recovery columns are empty and
  // HasRecoverKey is false.
  if (want_recover) {
    TL_ASSIGN_OR_RETURN(recover, genRecoverKey(mk));
  }
  model::Config row{
      .version = kConfigVersion,
      .uuid = helper::UUID(),
      .encrypted_master_key = std::move(wrapped.data),
      .encrypted_cycle_key = {},
      .salt = std::move(wrapped.nonce),
      .password_tip = std::string(tip),
      .show_cert_apply_menu = false,
      .encrypt_recover_key = std::move(recover.encrypted),
      .encrypt_recover_salt = std::move(recover.salt),
      .theme = {},
      .create_at = {},
  };
  {
    std::lock_guard lock(config_mu);
    TL_RETURN_IF_ERROR(model::WithKeystore([&](model::Conn& conn) -> base::Status {
      model::Config existing;
      auto found = model::FirstIn(conn, existing);
      // An existing row means the keystore is already initialised. Only row-not-found lets the
      // create go ahead; any other read error is returned.
      if (found) return base::Fail(ErrConfigExist);
      if (!base::Is(found.error(), model::ErrRowNotFound)) return found;
      return model::CreateIn(conn, row);
    }));
    // The key is held only after the row is stored.
    HoldKey(mk);
  }
  AppendLog("初始化 Tessellock");
  return recover.code;
}

base::Status VerifyPwd(std::string_view password) {
  std::shared_lock keystore(KeystoreLock());
  TL_ASSIGN_OR_RETURN(model::Config row, ReadConfig());
  // A wrong password fails in AES-GCM decryption, and that error is returned as it is.
  TL_ASSIGN_OR_RETURN(std::string mk, helper::AESGCMDecrypt(PasswordKey(password), row.salt,
                                                            row.encrypted_master_key));
  if (mk.size() != kMasterKeySize) return base::Fail("tlcore: master key must be 32 bytes");
  HoldKey(std::move(mk));
  return {};
}

base::Status ChangePassword(std::string_view old_password, std::string_view new_password,
                            std::string_view new_tip) {
  std::shared_lock keystore(KeystoreLock());
  {
    std::lock_guard lock(config_mu);
    TL_ASSIGN_OR_RETURN(model::Config row, ReadConfig());
    // Any decrypt failure is reported as a wrong old password.
    auto mk = helper::AESGCMDecrypt(PasswordKey(old_password), row.salt, row.encrypted_master_key);
    if (!mk) return base::Fail(ErrPasswordError);
    TL_ASSIGN_OR_RETURN(Sealed wrapped, SealMasterKey(PasswordKey(new_password), *mk));
    row.encrypted_master_key = std::move(wrapped.data);
    row.salt = std::move(wrapped.nonce);
    row.password_tip = std::string(new_tip);
    TL_RETURN_IF_ERROR(model::UpdateConfig(row));
  }
  AppendLog("修改启动密码");
  return {};
}

base::Result<std::string> SetRecoverKey() {
  std::shared_lock keystore(KeystoreLock());
  RecoverKeyParts parts;
  {
    std::lock_guard lock(config_mu);
    TL_ASSIGN_OR_RETURN(model::Config row, ReadConfig());
    if (HasRecoverKey(row)) return base::Fail(ErrExistRecoverKey);
    // Seals the held key; if no key is held, SealMasterKey rejects it for its size.
    TL_ASSIGN_OR_RETURN(parts, genRecoverKey(TLMasterKey()));
    row.encrypt_recover_key = parts.encrypted;
    row.encrypt_recover_salt = parts.salt;
    TL_RETURN_IF_ERROR(model::UpdateConfig(row));
  }
  AppendLog("生成恢复密钥");
  return parts.code;
}

base::Result<std::string> RecoverKey(std::string_view code) {
  std::shared_lock keystore(KeystoreLock());
  TL_ASSIGN_OR_RETURN(model::Config row, ReadConfig());
  if (!HasRecoverKey(row)) return base::Fail(ErrRecoverKeyNotSet);
  TL_ASSIGN_OR_RETURN(std::string mk, recoverMasterKey(code, row.encrypt_recover_key, row.encrypt_recover_salt));
  // Opening replaces any earlier window; the returned id is what ResetPassword needs.
  return Window().Open(std::move(mk));
}

base::Status ResetPassword(std::string_view reset_id, std::string_view new_password, std::string_view new_tip) {
  std::shared_lock keystore(KeystoreLock());
  {
    std::lock_guard lock(config_mu);
    // An expired or unknown id stops the reset before the row is read.
    TL_ASSIGN_OR_RETURN(std::string mk, Window().Key(reset_id));
    TL_ASSIGN_OR_RETURN(model::Config row, ReadConfig());
    TL_ASSIGN_OR_RETURN(Sealed wrapped, SealMasterKey(PasswordKey(new_password), mk));
    row.encrypted_master_key = std::move(wrapped.data);
    row.salt = std::move(wrapped.nonce);
    row.password_tip = std::string(new_tip);
    TL_RETURN_IF_ERROR(model::UpdateConfig(row));
    // Only a stored reset uses the window up; after a failure the user may
    // try again with the same id while it lasts.
    Window().CloseIf(reset_id);
  }
  AppendLog("通过恢复密钥重置密码");
  return {};
}

base::Result<std::optional<Config>> GetConfig() {
  model::Config row;
  auto found = model::First(row);
  if (!found) {
    // A missing row is not an error: it gives an empty optional, meaning the keystore is not
    // initialised.
    if (base::Is(found.error(), model::ErrRowNotFound)) return std::optional<Config>();
    return base::Fail(found.error());
  }
  return std::optional<Config>(Config{
      .Verson = row.version,
      .UUID = row.uuid,
      .ShowCertApplyMenu = row.show_cert_apply_menu,
      .RecoverKeyAlreadySet = HasRecoverKey(row),
      .Theme = row.theme,
  });
}

base::Status ShowCertApplyMenu() {
  std::shared_lock keystore(KeystoreLock());
  std::lock_guard lock(config_mu);
  TL_ASSIGN_OR_RETURN(model::Config row, ReadConfig());
  // Already on, so nothing is written.
  if (row.show_cert_apply_menu) return {};
  row.show_cert_apply_menu = true;
  return model::UpdateConfig(row);
}

void DropSecrets() {
  // Forgets the held key, then closes any recovery window and joins its timer.
  HoldKey({});
  Window().Close();
}

// Replaces the clock that decides window expiry; the timer thread still waits real time.
void SetRecoveryClock(RecoveryClock now) { Window().SetClock(std::move(now)); }

}  // namespace tlcore
