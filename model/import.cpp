/*
 * Writes import results as JSON. The response writes only its non-empty lists, so an all-empty one
 * becomes {}, and its row id lists are never written.
 */
#include "model/import.h"

namespace model {

void to_json(nlohmann::ordered_json& j, const KeyID& k) { j = {{"id", k.id}, {"key", k.key}}; }

void to_json(nlohmann::ordered_json& j, const ImportCertAndKeyResponse& r) {
  j = nlohmann::ordered_json::object();
  // The auto parameter lets one lambda take both the string lists and the KeyID list.
  auto put = [&j](const char* name, const auto& list) {
    if (!list.empty()) j[name] = list;
  };
  put("cert", r.Cert);
  put("cert_fail", r.CertFail);
  put("cert_exist", r.CertExist);
  put("key", r.Key);
  put("key_fail", r.KeyFail);
  put("key_exist", r.KeyExist);
  put("need_password", r.NeedPassword);
}

void to_json(nlohmann::ordered_json& j, const ImportOut& o) {
  j = {{"msg", o.Msg}, {"need_password", o.NeedPassword}, {"detail", o.Detail}};
}

}  // namespace model
