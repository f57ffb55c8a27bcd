// Routes of the keys table: private keys made for the user, their lists,
// details and PEM texts, tags and trash, and cloud and DNS API credentials.
// All sit behind the login check; every one answers the JSON envelope.
//
//   POST   /key/create            HandleCreatePrivateKey       form key_algorithm, key_strength, key_password, tags
//   GET    /key/list              HandleGetPrivateKeyList      query page, pagesize, key_type
//   GET    /key/detail            HandleGetPrivateKeyDetail    query key_id
//   GET    /key/pem               HandleGetPrivateKeyPEM       query key_id
//   POST   /key/tag               HandleUpdateKeyTag           form id, tags
//   DELETE /key/delete            DeleteKey                    query key_id
//   GET    /key/cert/list         HandleGetRealatedCertWithKey query page, pagesize, key_id
//   GET    /key/csr/list          HandleGetRealatedCSRWithKey  query page, pagesize, key_id
//   GET    /key/add_api_key/temp  HandleGetAddAPIKeyTemp
//   POST   /key/add_api_key       HandleAddAPIKey              form platform, tags, the platform's fields
//   GET    /trash/key/list        HandleGetKeyTrashList        query page, pagesize
//   GET    /trash/key/put_back    HandlePutBackKey             query key_id
//   DELETE /trash/key/delete      HandleDeleteKeyFromTrash     query key_id
//   DELETE /trash/key/empty       HandleEmptyKeyTrash
//
// Parameters are checked before any storage access. Private key texts are
// answered to the caller only and never logged; a key password is used for
// the answer's PEM texts and never stored.
#pragma once

#include <nlohmann/json.hpp>

#include "internal/response.h"
#include "internal/server/context.h"

namespace services {

void HandleCreatePrivateKey(server::Context& c, internal::ServiceResponse& resp);
void HandleGetPrivateKeyList(server::Context& c, internal::ServiceResponse& resp);
void HandleGetPrivateKeyDetail(server::Context& c, internal::ServiceResponse& resp);
void HandleGetPrivateKeyPEM(server::Context& c, internal::ServiceResponse& resp);
void HandleUpdateKeyTag(server::Context& c, internal::ServiceResponse& resp);
void DeleteKey(server::Context& c, internal::ServiceResponse& resp);
void HandleGetRealatedCertWithKey(server::Context& c, internal::ServiceResponse& resp);
void HandleGetRealatedCSRWithKey(server::Context& c, internal::ServiceResponse& resp);
void HandleGetAddAPIKeyTemp(server::Context& c, internal::ServiceResponse& resp);
void HandleAddAPIKey(server::Context& c, internal::ServiceResponse& resp);
void HandleGetKeyTrashList(server::Context& c, internal::ServiceResponse& resp);
void HandlePutBackKey(server::Context& c, internal::ServiceResponse& resp);
void HandleDeleteKeyFromTrash(server::Context& c, internal::ServiceResponse& resp);
void HandleEmptyKeyTrash(server::Context& c, internal::ServiceResponse& resp);

// The credential form templates in the current language: {"Platform": one
// field per platform, "Fileds": platform id to its credential fields and a
// tags field}.
nlohmann::ordered_json getCloudAuthKeyTemp();

}  // namespace services
