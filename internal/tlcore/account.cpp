/*
 * Stores account passwords encrypted with AES-GCM under the master key in a key row that the
 * account row points to, and decrypts them into views. SaveAccount runs inside WithMasterKeyHeld
 * and then takes KeySaveLock before it reads or writes rows. Listings page by status, 1 for active
 * and 2 for trashed, and build each view with trAccount, which leaves the password empty when the
 * key row holds an ACME account key.
 */
#include "internal/tlcore/account.h"

#include <mutex>
#include <string>
#include <utility>

#include "internal/tlcore/config.h"
#include "internal/tlcore/key.h"
#include "internal/tlcore/log.h"
#include "internal/tlcore/model.h"
#include "model/model.h"
#include "pkg/helper/crypto.h"

namespace tlcore {
namespace {

constexpr int64_t kActive = 1;
constexpr int64_t kTrashed = 2;

struct Sealed {
  std::string nonce;
  std::string bytes;
};

// Each call draws a fresh random nonce, so sealing one password twice gives different bytes; the
// nonce is stored with the ciphertext, and decryption needs both.
base::Result<Sealed> SealPassword(std::string_view password) {
  Sealed s;
  s.nonce = helper::GenerateRandomKey(helper::kGCMNonceSize);
  TL_ASSIGN_OR_RETURN(s.bytes, helper::AESGCMEncrypt(TLMasterKey(), s.nonce, password));
  return s;
}

// The key row of an ACME account holds its account key, not a password.
bool IsAcmeKey(const model::Key& key) {
  return key.ext_type == kKeyTypeAcmeKey || key.key_type == kKeyTypeAcmeKey;
}

// One row whose view fails fails the whole list.
base::Result<std::vector<model::OutAccount>> Views(const std::vector<model::Account>& rows) {
  std::vector<model::OutAccount> out;
  out.reserve(rows.size());
  for (const model::Account& row : rows) {
    TL_ASSIGN_OR_RETURN(model::OutAccount view, trAccount(row));
    out.push_back(std::move(view));
  }
  return out;
}

// Count and page come from separate queries, so count is the total with that status, not the
// length of the page.
base::Result<model::AccountListOut> ListWithStatus(int64_t page, int64_t page_size, uint64_t status) {
  model::AccountListOut out;
  TL_ASSIGN_OR_RETURN(out.count, model::GetAccountCount(status));
  TL_ASSIGN_OR_RETURN(std::vector<model::Account> rows, model::GetAccountList(page, page_size, status));
  TL_ASSIGN_OR_RETURN(out.accounts, Views(rows));
  return out;
}

}  // namespace

// A found account row is reused, a missing one is built in memory, and any other lookup error
// returns before anything is written; sealing also comes before every write.
static base::Status SaveAccountHeld(std::string_view account, std::string_view password, std::string_view label) {
  std::lock_guard lock(KeySaveLock());
  model::Account row;
  auto found = model::GetSpecifiedAccount(std::string(label), std::string(account));
  if (found) {
    row = std::move(*found);
  } else if (base::Is(found.error(), model::ErrRowNotFound)) {
    row.info = std::string(label);
    row.account = std::string(account);
    row.access_at = base::Time::Now();
    row.access_count = 0;
    row.status = kActive;
  } else {
    return base::Fail(found.error());
  }

  TL_ASSIGN_OR_RETURN(Sealed sealed, SealPassword(password));

  // An account with a key id has the secret of that key row replaced; a key row that cannot be
  // found, or that holds an ACME key, fails with nothing changed.
  if (row.key_id != 0) {
    model::Key key;
    key.id = row.key_id;
    TL_RETURN_IF_ERROR(model::Find(key));
    if (IsAcmeKey(key)) return base::Fail("tlcore: an ACME account's key is not a password");
    // In place: a password row deleted since it was read is not brought
    // back, and a tag or trash given to it meanwhile stays.
    return model::SetKeySecret(key.id, sealed.bytes, sealed.nonce);
  }

  model::Key key;
  key.private_key = std::move(sealed.bytes);
  key.salt = std::move(sealed.nonce);
  key.ext_type = kKeyTypePassword;
  key.key_type = kKeyTypePassword;
  key.ext_info = "account:" + std::string(label);
  key.info = std::string(label);
  key.access_at = base::Time::Now();
  key.status = kActive;
  // The key row is created first so that its id can go into the account row.
  TL_RETURN_IF_ERROR(model::Create(key));
  row.key_id = key.id;
  if (row.id == 0) return model::Create(row);
  // An account found without a password row gets one, never a second
  // account row; one deleted since it was read stays deleted, and so does
  // its new password row.
  if (auto st = model::SetAccountKeyID(row.id, key.id); !st) {
    (void)model::Delete(key);
    return st;
  }
  return {};
}

base::Status SaveAccount(std::string_view account, std::string_view password, std::string_view label) {
  return WithMasterKeyHeld([&] { return SaveAccountHeld(account, password, label); });
}

base::Result<model::AccountListOut> GetAccountList(int64_t page, int64_t page_size) {
  return ListWithStatus(page, page_size, kActive);
}

base::Result<model::AccountListOut> GetTrashAccountList(int64_t page, int64_t page_size) {
  return ListWithStatus(page, page_size, kTrashed);
}

base::Result<model::OutAccount> GetAccount(int64_t id) {
  TL_ASSIGN_OR_RETURN(model::Account row, model::FindByID<model::Account>(id));
  return trAccount(row);
}

base::Result<std::vector<model::OutAccount>> SearchAccount(std::string_view label) {
  TL_ASSIGN_OR_RETURN(std::vector<model::Account> rows, model::SearchAccount(std::string(label), kActive));
  return Views(rows);
}

base::Status EmptyAccountTrash() {
  TL_RETURN_IF_ERROR(model::EmptyMarkedAccount(kTrashed));
  (void)LoggingEmptyAccountTrash();
  return {};
}

base::Result<model::OutAccount> trAccount(const model::Account& row) {
  model::OutAccount out;
  out.id = row.id;
  out.info = row.info;
  out.account = row.account;
  out.access_at = base::FormatDisplay(row.access_at);
  out.access_count = row.access_count;
  out.create_at = base::FormatDisplay(row.create_at);
  model::Key key;
  key.id = row.key_id;
  TL_RETURN_IF_ERROR(model::Find(key));
  if (IsAcmeKey(key)) return out;  // no password to show
  // key.salt holds the nonce that SealPassword wrote; a key row that cannot be found fails the
  // whole view.
  TL_ASSIGN_OR_RETURN(out.password, helper::AESGCMDecrypt(TLMasterKey(), key.salt, key.private_key));
  return out;
}

}  // namespace tlcore
