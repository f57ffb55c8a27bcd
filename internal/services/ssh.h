// Routes of SSH deployment targets, of deploying a stored certificate to
// one, and of the SSH keys used to log in. All sit behind the login check;
// every one answers the JSON envelope.
//
//   GET    /ssh                 HandleGetSSHList         query page, pagesize
//   GET    /ssh/detail          HandleGetSSHInfoDetail   query ssh_id
//   GET    /ssh/search/:key_id  HandleGetSSHInfoOfKey    path key_id
//   POST   /ssh/add             HandleAddSSHInfo         form tags, ssh_key_id, user_name, host, port, cert_path,
//                                                        key_path, auth_type, reload, password, server_type
//   POST   /ssh/update          HandleUpdateSSHInfo      form ssh_id and the fields of add
//   POST   /ssh/tag             HandleUpdateSSHInfoTag   form id, tags
//   DELETE /ssh/delete          DeleteSSHInfo            query ssh_id
//   POST   /cert/deploy         HandleDeployCertBySSH    form cert_id, ssh_id
//   POST   /key/ssh/add         HandleAddSSHKey          form tags, key_password, ssh_key or the file key_url
//   POST   /key/ssh/create      HandleCreateSSHKey       form key_algorithm, key_strength, key_pass_word, tags
//   GET    /key/ssh/pem         HandleGetSSHKeyPEM       query key_id
//
// Passwords and keys are answered to the caller only and never logged.
#pragma once

#include "internal/response.h"
#include "internal/server/context.h"

namespace services {

void HandleGetSSHList(server::Context& c, internal::ServiceResponse& resp);
void HandleGetSSHInfoDetail(server::Context& c, internal::ServiceResponse& resp);
void HandleGetSSHInfoOfKey(server::Context& c, internal::ServiceResponse& resp);
void HandleAddSSHInfo(server::Context& c, internal::ServiceResponse& resp);
void HandleUpdateSSHInfo(server::Context& c, internal::ServiceResponse& resp);
void HandleUpdateSSHInfoTag(server::Context& c, internal::ServiceResponse& resp);
void DeleteSSHInfo(server::Context& c, internal::ServiceResponse& resp);
void HandleDeployCertBySSH(server::Context& c, internal::ServiceResponse& resp);
void HandleAddSSHKey(server::Context& c, internal::ServiceResponse& resp);
void HandleCreateSSHKey(server::Context& c, internal::ServiceResponse& resp);
void HandleGetSSHKeyPEM(server::Context& c, internal::ServiceResponse& resp);

}  // namespace services
