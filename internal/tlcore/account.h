// Saved accounts: a label (the platform or CA), an account name and a
// password, kept in the accounts table. The password is a keys row of kind
// "tl_password", sealed with AES-GCM under the held master key with a
// random 12-byte nonce in its salt; the account row points to it. Nothing
// is stored unsealed: with no master key held, saving fails with the
// cipher's key error, and so do the views.
//
// The accounts table also holds the ACME accounts of certificate issuance,
// whose key rows hold account keys, not passwords: their views show an
// empty password, and saving never writes a password over such a key.
//
// Every operation may be called from any thread; the look-up and the
// inserts of a save are one step under KeySaveLock(). A save writes the rows
// it read only in place, by their ids: a row deleted meanwhile (an account,
// its password row) is never written again.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "model/fixed.h"
#include "model/schema.h"
#include "pkg/base/result.h"

namespace tlcore {

// Saves the password of the account under the label. An account already
// stored under the same label and account name (any status) only gets the
// new password and keeps its status. No activity-log line is written.
base::Status SaveAccount(std::string_view account, std::string_view password, std::string_view label);

// Active accounts (respectively those in the trash), newest first, with the
// count of all of them. A row that fails its view fails the whole list.
base::Result<model::AccountListOut> GetAccountList(int64_t page, int64_t page_size);
base::Result<model::AccountListOut> GetTrashAccountList(int64_t page, int64_t page_size);

// One account of any status; the storage layer's ErrRowNotFound for none.
// Reading changes neither access_at nor access_count.
base::Result<model::OutAccount> GetAccount(int64_t id);

// The active accounts whose label equals label exactly (case included).
base::Result<std::vector<model::OutAccount>> SearchAccount(std::string_view label);

// Deletes every account in the trash and logs "清空回收站(账号列表)". Their
// password rows stay in the keys table.
base::Status EmptyAccountTrash();

// The view of a row with its password decrypted.
base::Result<model::OutAccount> trAccount(const model::Account& row);

}  // namespace tlcore
