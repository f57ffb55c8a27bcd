// Routes of the saved accounts: logins at cloud platforms and certificate
// authorities kept in the keystore, each a label ("info"), an account name
// and a password stored sealed under the master key. All sit behind the
// login check; every one answers the JSON envelope.
//
//   POST   /account/save            HandleSaveAccount            form account, password, info
//   GET    /account/detail          HandleGetAccount             query id
//   GET    /account/list            HandleGetAccountList         query page, pagesize
//   GET    /account/search          HandleSearchAccount          query info
//   DELETE /account/delete          HandleDeleteAccount          query id
//   GET    /trash/account/list      HandleGetTrashAccountList    query page, pagesize
//   GET    /trash/account/put_back  HandlePutBackAccount         query id
//   DELETE /trash/account/delete    HandleDeleteAccountFromTrash query id
//   DELETE /trash/account/empty     HandleEmptyAccountTrash
//
// Paging (1110) and ids (1111: not an integer, or 0) are checked before any
// storage access; storage and decryption failures answer 1. Moving to the
// trash, putting back and deleting one account act by id whether or not
// the account exists, and write no activity-log line; emptying the trash
// writes one. Passwords are answered to the caller only and never logged.
#pragma once

#include "internal/response.h"
#include "internal/server/context.h"

namespace services {

void HandleSaveAccount(server::Context& c, internal::ServiceResponse& resp);
void HandleGetAccount(server::Context& c, internal::ServiceResponse& resp);
void HandleGetAccountList(server::Context& c, internal::ServiceResponse& resp);
void HandleSearchAccount(server::Context& c, internal::ServiceResponse& resp);
void HandleDeleteAccount(server::Context& c, internal::ServiceResponse& resp);
void HandleGetTrashAccountList(server::Context& c, internal::ServiceResponse& resp);
void HandlePutBackAccount(server::Context& c, internal::ServiceResponse& resp);
void HandleDeleteAccountFromTrash(server::Context& c, internal::ServiceResponse& resp);
void HandleEmptyAccountTrash(server::Context& c, internal::ServiceResponse& resp);

}  // namespace services
