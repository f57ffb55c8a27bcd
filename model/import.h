// The summary of an import of certificates and private keys, as the upload
// routes answer it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace model {

// One piece of material that needs a password: "id" names it (the file
// name, empty for pasted text), "key" tells what it is.
struct KeyID {
  std::string id;
  std::string key;
};
void to_json(nlohmann::ordered_json& j, const KeyID& k);

// What an import wrote, found already present and could not use. Names are
// certificate common names (or the material's name for keys without one).
struct ImportCertAndKeyResponse {
  std::vector<std::string> Cert, CertFail, CertExist;
  std::vector<std::string> Key, KeyFail, KeyExist;
  std::vector<KeyID> NeedPassword;
  // Row ids of what was stored; never serialised.
  std::vector<int64_t> CertIDs, CACertIDs, KeyIDs;

  bool Empty() const {
    return Cert.empty() && CertFail.empty() && CertExist.empty() && Key.empty() && KeyFail.empty() &&
           KeyExist.empty() && NeedPassword.empty();
  }
};
// "cert", "cert_fail", "cert_exist", "key", "key_fail", "key_exist",
// "need_password", each left out when empty.
void to_json(nlohmann::ordered_json& j, const ImportCertAndKeyResponse& r);

struct ImportOut {
  std::string Msg;
  bool NeedPassword = false;
  ImportCertAndKeyResponse Detail;
};
// "msg", "need_password", "detail".
void to_json(nlohmann::ordered_json& j, const ImportOut& o);

}  // namespace model
