/*
 * Handlers of the key routes, each filling the envelope: it reads query or form fields and rejects
 * bad ones with a code before touching storage, then calls a tlcore or model function and puts its
 * result in resp.data, or logs the failure under the handler and step names and sets an error
 * code. The helpers in the anonymous namespace and RenderIDOperation share the common shapes of
 * list answers, id operations and form-template entries.
 */
#include "internal/services/key.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codes/codes.h"
#include "internal/paging.h"
#include "internal/server/binding.h"
#include "internal/services/key_form.h"
#include "internal/services/row_params.h"
#include "internal/tlcore/cert.h"
#include "internal/tlcore/credential.h"
#include "internal/tlcore/csr.h"
#include "internal/tlcore/key.h"
#include "internal/tlcore/key_view.h"
#include "internal/tlcore/model.h"
#include "model/model.h"
#include "pkg/base/log.h"

namespace services {
namespace {

// The step logged is always GetKeyList, for the trash list too; on failure resp.data is left
// untouched.
void RenderKeyList(internal::ServiceResponse& resp, std::string_view handler, const base::Result<tlcore::KeyList>& list) {
  if (!list) {
    LogRouteFailure(handler, "GetKeyList", list.error());
    resp.code = codes::SystemErr;
    return;
  }
  resp.data = *list;
}

// The active rows linked to the key_id of the query, one page: 1110 for
// paging, 1000 for a key_id that is no integer (0 lists the rows without
// key), fail_code for a storage failure.
template <class List>
void RelatedList(server::Context& c, internal::ServiceResponse& resp, std::string_view handler, std::string_view step,
                 base::Result<List> (*list)(int64_t, int64_t, int64_t), codes::Code fail_code) {
  auto paging = internal::HandlePagingParams(c.Query("page"), c.Query("pagesize"));
  if (!paging) {
    resp.code = codes::PaggingErr;
    return;
  }
  auto id = QueryInt(c, "key_id");
  if (!id) {
    resp.code = codes::ParamErr;
    return;
  }
  auto rows = list(*id, paging->page, paging->page_size);
  if (!rows) {
    LogRouteFailure(handler, step, rows.error());
    resp.code = fail_code;
    return;
  }
  resp.data = *rows;
}

// Builds one form-field entry from key and label, with its other three members fixed;
// getCloudAuthKeyTemp changes two of them on the tags entry afterwards.
model::FrontEndTemp TemplateField(std::string key, std::string label) {
  return model::FrontEndTemp{std::move(key), std::move(label), nullptr, false, true};
}

}  // namespace

void HandleCreatePrivateKey(server::Context& c, internal::ServiceResponse& resp) {
  const std::string algorithm = c.PostForm("key_algorithm");
  const std::string strength = c.PostForm("key_strength");
  const std::string password = c.PostForm("key_password");
  const std::string tags = c.PostForm("tags");

  // Empty fields choose the defaults (0, 0); a rejected algorithm or strength becomes the answer's
  // code unchanged.
  auto params = KeyAlgoAndSize(algorithm, strength);
  if (!params) {
    resp.code = params.error();
    return;
  }

  auto key = tlcore::CreatePrivateKey(params->first, params->second);
  if (!key) {
    LogRouteFailure("HandleCreatePrivateKey", "CreatePrivateKey", key.error());
    resp.code = codes::CreatePrivateKeyFailed;
    return;
  }
  // The key is stored before any PEM text is made, so an encoding failure below answers
  // CreatePrivateKeyFailed with the key already saved.
  if (auto id = tlcore::SavePrivateKey(*key, tags); !id) {
    LogRouteFailure("HandleCreatePrivateKey", "SavePrivateKey", id.error());
    resp.code = codes::CreatePrivateKeyFailed;
    return;
  }
  auto pkcs1 = key->EncodeToPEM(password);
  // Each encoding runs only when the one before succeeded; otherwise its result is a copy of the
  // earlier error, so the single check of pub covers all three. The ternaries need all three
  // results to share one type.
  auto pkcs8 = pkcs1 ? key->EncodeToPKCS8PEM(password) : pkcs1;
  auto pub = pkcs8 ? key->EncodePublicKey() : pkcs8;
  if (!pub) {
    LogRouteFailure("HandleCreatePrivateKey", "Encode", pub.error());
    resp.code = codes::CreatePrivateKeyFailed;
    return;
  }
  resp.data = nlohmann::ordered_json{{"pkcs1_key_pem", *pkcs1}, {"pkcs8_key_pem", *pkcs8}, {"pub_key_pem", *pub}};
}

void HandleGetPrivateKeyList(server::Context& c, internal::ServiceResponse& resp) {
  auto paging = internal::HandlePagingParams(c.Query("page"), c.Query("pagesize"));
  if (!paging) {
    resp.code = codes::PaggingErr;
    return;
  }
  // Any text not found in TLKeyTypes answers KeyTypeErr; the found value is the kind GetKeyList
  // filters by.
  auto kind = tlcore::TLKeyTypes().find(c.Query("key_type"));
  if (kind == tlcore::TLKeyTypes().end()) {
    resp.code = codes::KeyTypeErr;
    return;
  }
  RenderKeyList(resp, "HandleGetPrivateKeyList", tlcore::GetKeyList(paging->page, paging->page_size, kind->second));
}

void HandleGetPrivateKeyDetail(server::Context& c, internal::ServiceResponse& resp) {
  auto id = NonZeroQueryID(c, "key_id");
  if (!id) {
    resp.code = codes::ParamErr;
    return;
  }
  auto fields = tlcore::GetKeyDetail(*id);
  if (!fields) {
    LogRouteFailure("HandleGetPrivateKeyDetail", "GetKeyDetail", fields.error());
    resp.code = codes::GetKeyInfoErr;
    return;
  }
  // Starting from an empty array makes a key with no detail fields answer [] rather than null, and
  // the fields keep their order.
  resp.data = nlohmann::ordered_json::array();
  for (const model::FrontEndTemp& f : *fields) resp.data.push_back(f);
}

void HandleGetPrivateKeyPEM(server::Context& c, internal::ServiceResponse& resp) {
  // A key_id of 0 passes this check, as in RelatedList, and goes on to GetKeyPEM.
  auto id = QueryInt(c, "key_id");
  if (!id) {
    resp.code = codes::ParamErr;
    return;
  }
  auto pems = tlcore::GetKeyPEM(*id);
  if (!pems) {
    LogRouteFailure("HandleGetPrivateKeyPEM", "GetKeyPEM", pems.error());
    resp.code = codes::ShowKeyPemErr;
    return;
  }
  resp.data = nlohmann::ordered_json::object();
  // priv_key_pem is left out when the stored key has no PKCS#1 text, while pkcs8_key_pem and
  // pub_key_pem are always set, empty or not.
  if (!pems->pkcs1.empty()) resp.data["priv_key_pem"] = pems->pkcs1;
  resp.data["pkcs8_key_pem"] = pems->pkcs8;
  resp.data["pub_key_pem"] = pems->pub;
}

void HandleUpdateKeyTag(server::Context& c, internal::ServiceResponse& resp) {
  const std::string tags = c.PostForm("tags");
  // The id comes from the form field id, not key_id, and an empty tags text is passed on as it is.
  RenderIDOperation(PositiveID(c.PostForm("id")), resp, "HandleUpdateKeyTag", "UpdateKeyTag",
                    [&](int64_t id) { return model::UpdateKeyTag(id, tags); }, codes::ModifySuccess);
}

void DeleteKey(server::Context& c, internal::ServiceResponse& resp) {
  // Only moves the key to the trash; HandlePutBackKey brings it back and HandleDeleteKeyFromTrash
  // removes it with tlcore::DeleteKey.
  RenderIDOperation(NonZeroQueryID(c, "key_id"), resp, "DeleteKey", "MoveKey2Trash", tlcore::MoveKey2Trash,
                    codes::DeleteSuccess);
}

void HandleGetRealatedCertWithKey(server::Context& c, internal::ServiceResponse& resp) {
  RelatedList(c, resp, "HandleGetRealatedCertWithKey", "GetCertListOfKey", tlcore::GetCertListOfKey,
              codes::GetCertWithKeyErr);
}

void HandleGetRealatedCSRWithKey(server::Context& c, internal::ServiceResponse& resp) {
  RelatedList(c, resp, "HandleGetRealatedCSRWithKey", "GetCSRListOfKey", tlcore::GetCSRListOfKey,
              codes::GetCsrWithKeyErr);
}

// For a template with CloudKey x and fields a and b, Platform gets an entry for x with its
// translated label, and Fileds.x lists a and b, each labelled by its own name, then an optional
// tags entry holding a translated message. Two templates with one CloudKey give two Platform
// entries but one Fileds entry, the later one.
nlohmann::ordered_json getCloudAuthKeyTemp() {
  nlohmann::ordered_json platforms = nlohmann::ordered_json::array();
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  for (const tlcore::CloudAuthKey& t : tlcore::CloudAuthKeyTemps()) {
    platforms.push_back(TemplateField(t.CloudKey, codes::Translate(t.CloudLabel)));
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const std::string& name : t.KeyFileds) list.push_back(TemplateField(name, name));
    model::FrontEndTemp tags = TemplateField("tags", "");
    tags.necessary = false;
    tags.value = codes::Message("标签").Tr();
    list.push_back(tags);
    fields[t.CloudKey] = std::move(list);
  }
  return nlohmann::ordered_json{{"Platform", std::move(platforms)}, {"Fileds", std::move(fields)}};
}

void HandleGetAddAPIKeyTemp(server::Context& c, internal::ServiceResponse& resp) { resp.data = getCloudAuthKeyTemp(); }

void HandleAddAPIKey(server::Context& c, internal::ServiceResponse& resp) {
  const std::string platform = c.PostForm("platform");
  auto tmpl = tlcore::CloudAuthKeyTempMap().find(platform);
  if (tmpl == tlcore::CloudAuthKeyTempMap().end()) {
    resp.code = codes::UnsupportCloud;
    return;
  }
  tlcore::CredentialMap fields;
  // Only the template's field names are read, and each is required: the first empty one answers
  // ParamEmpty and nothing is saved, other posted fields are ignored, and tags may be empty.
  for (const std::string& name : tmpl->second.KeyFileds) {
    std::string value = c.PostForm(name);
    if (value.empty()) {
      resp.code = codes::ParamEmpty;
      return;
    }
    fields[name] = std::move(value);
  }
  auto saved = tlcore::SaveAPIKey(platform, c.PostForm("tags"), fields);
  if (!saved) {
    LogRouteFailure("HandleAddAPIKey", "SaveAPIKey", saved.error());
    resp.code = codes::CertKeyUploadErr;
    return;
  }
  resp.data = saved->message;
}

void HandleGetKeyTrashList(server::Context& c, internal::ServiceResponse& resp) {
  auto paging = internal::HandlePagingParams(c.Query("page"), c.Query("pagesize"));
  if (!paging) {
    resp.code = codes::PaggingErr;
    return;
  }
  RenderKeyList(resp, "HandleGetKeyTrashList", tlcore::GetKeyTrashList(paging->page, paging->page_size));
}

void HandlePutBackKey(server::Context& c, internal::ServiceResponse& resp) {
  RenderIDOperation(NonZeroQueryID(c, "key_id"), resp, "HandlePutBackKey", "MoveKeyOutTrash", tlcore::MoveKeyOutTrash,
                    codes::PutBackSuccess);
}

void HandleDeleteKeyFromTrash(server::Context& c, internal::ServiceResponse& resp) {
  RenderIDOperation(NonZeroQueryID(c, "key_id"), resp, "HandleDeleteKeyFromTrash", "DeleteKey", tlcore::DeleteKey,
                    codes::DeleteSuccess);
}

void HandleEmptyKeyTrash(server::Context& c, internal::ServiceResponse& resp) {
  // A storage failure answers SystemErr; success answers only the DeleteSuccess code, with no
  // data.
  if (auto st = tlcore::EmptyKeyTrash(); !st) {
    LogRouteFailure("HandleEmptyKeyTrash", "EmptyKeyTrash", st.error());
    resp.code = codes::SystemErr;
    return;
  }
  resp.code = codes::DeleteSuccess;
}

}  // namespace services
