// Routes of the USB security tokens. All sit behind the login check and
// answer the JSON envelope with HTTP 200.
//
//   GET  /token/list         HandleGetTokenList      the initialised tokens plugged in
//   GET  /token/cert/list    HandleGetTokenCertList  query slot_id
//   POST /token/cert/upload  HandleUploadTokenCert   form upload_type, token_slotid, token_label,
//                                                    token_passwd, cert_file_passwd, cert;
//                                                    files cert_file
//
// Token and core error texts reach only the log; the PIN never does.
#pragma once

#include "internal/response.h"
#include "internal/server/context.h"
#include "model/import.h"

namespace services {

void HandleGetTokenList(server::Context& c, internal::ServiceResponse& resp);
void HandleGetTokenCertList(server::Context& c, internal::ServiceResponse& resp);
// upload_type "file" (the cert_file files) or "paste" (the text of cert):
// each certificate of the material is written with its RSA key to the token
// in slot token_slotid (PIN token_passwd, label token_label; encrypted
// material opened with cert_file_passwd), answered with the summary of
// fmtMutiOut. When nothing was written and something failed (a wrong PIN,
// keys without certificate, material that needs a password) the answer is
// 1210 with the summary as data; material without anything usable answers
// code 0 with the summary of nothing found. "system": the identity of the
// user's store whose certificate fingerprint is cert, written with its key;
// the first bundle written answers with the summary, none written (no match,
// every write failed, the store failed) answers 1210 without data.
void HandleUploadTokenCert(server::Context& c, internal::ServiceResponse& resp);

// The import summary in the current language: one part per non-empty list
// (written certificates, written keys, certificates present, keys present,
// certificates failed, keys failed, material needing a password) joined by
// "，" and "；", or the text of "未发现可用的证书或私钥文件" when every list
// is empty.
model::ImportOut fmtMutiOut(const model::ImportCertAndKeyResponse& detail);

}  // namespace services
