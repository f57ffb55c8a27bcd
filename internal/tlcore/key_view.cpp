/*
 * Turns keys-table rows into list, trash and detail views, and carries out the trash operations.
 * List rows come from DBKey2KeySimple, which reads only the plain ext_info text. Detail goes
 * through DBKey2KeyDetail, which decrypts the stored material with TLMasterKey to work out
 * strength and pin. DBKeyToFrontEndTemp then turns that detail into JSON and picks the fields in
 * the order of the kind's field list. GetKeyDetail builds its fields before it touches the access
 * time, so they show the previous access. The trash operations set status 1 (active) or 2 (trash),
 * or delete rows, and write their log line only after the change succeeded.
 */
#include "internal/tlcore/key_view.h"

#include <openssl/x509.h>

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "codes/codes.h"
#include "internal/tlcore/config.h"
#include "internal/tlcore/log.h"
#include "internal/tlcore/model.h"
#include "model/model.h"
#include "pkg/base/times.h"
#include "pkg/helper/certutil/cert.h"
#include "pkg/helper/certutil/key_decrypt.h"
#include "pkg/helper/crypto.h"

namespace tlcore {
namespace {

// Splits on every ':' and keeps empty pieces, so the result always has at least one element: ""
// gives {""}, "RSA:2048" gives {"RSA", "2048"} and "a::b" gives {"a", "", "b"}.
std::vector<std::string> SplitColon(const std::string& s) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = s.find(':', start);
    // For the last piece the length is npos, which takes the rest of the string; otherwise it is
    // the distance to the colon.
    parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

// The four kinds whose rows hold a certificate private key; SSH keys, credentials and passwords
// are other kinds.
bool IsCertKeyKind(const std::string& kind) {
  return kind == kKeyTypeRSA || kind == kKeyTypeECC || kind == kKeyTypeSM2 || kind == kKeyTypePQC;
}

// The translated label of a platform id, or the id when no template has it.
std::string PlatformLabel(const std::string& id) {
  auto it = CloudAuthKeyTempMap().find(id);
  return it == CloudAuthKeyTempMap().end() ? id : codes::Translate(it->second.CloudLabel);
}

// Strength ("<bits> bits") and pin of an RSA, ECDSA or SM2 key object.
base::Status FillStrengthAndPin(const certutil::KeyObject& key, KeyDetail& d) {
  // The bit count gets the " bits" suffix here, so a 2048-bit key shows "2048 bits", while list
  // rows show the bare "2048" from ext_info.
  d.strength = std::to_string(certutil::GetPublicKeyStrength(key.evp())) + " bits";
  std::string spki;
  if (key.Kind() == certutil::KeyKind::kRSA) {
    // With a null output pointer, i2d_PUBKEY allocates the DER buffer itself; it is copied into
    // spki and then released with OPENSSL_free.
    unsigned char* der = nullptr;
    int n = i2d_PUBKEY(key.evp(), &der);
    if (n <= 0) return base::Fail("tlcore: public key cannot be encoded");
    spki.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
    OPENSSL_free(der);
  } else {
    // Keys that are not RSA, that is ECDSA and SM2 here, get their public key bytes from
    // MarshalECPublicKey instead.
    TL_ASSIGN_OR_RETURN(spki, certutil::MarshalECPublicKey(key.evp()));
  }
  d.pin = certutil::GetPIN(spki);
  return {};
}

// Gives null for kinds with no field list, such as passwords; DBKeyToFrontEndTemp turns that into
// an empty field list rather than an error.
const std::vector<std::string>* FieldListOf(const std::string& kind) {
  if (kind == kKeyTypeAPIKey) return &model::APIKeyFileds();
  if (kind == kKeyTypeSSHKey) return &model::SSHKeyFileds();
  if (IsCertKeyKind(kind)) return &model::SSLKeyFileds();
  return nullptr;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const KeySimple& k) {
  j = nlohmann::ordered_json{{"id", k.id},       {"tags", k.tags},         {"key_hash", k.key_hash},
                             {"create_at", k.create_at}, {"pin", k.pin}, {"strength", k.strength},
                             {"platform", k.platform},   {"platform_key", k.platform_key}};
}

void to_json(nlohmann::ordered_json& j, const KeyList& l) {
  j = nlohmann::ordered_json{{"count", l.count}, {"keys", l.keys}};
}

void to_json(nlohmann::ordered_json& j, const KeyDetail& d) {
  nlohmann::ordered_json api = nullptr;
  // Parsing without exceptions yields a discarded value for malformed JSON, which becomes null
  // below; an empty string is never parsed and stays null.
  if (!d.api_key_map.empty()) api = nlohmann::ordered_json::parse(d.api_key_map, nullptr, false);
  j = nlohmann::ordered_json{{"id", d.id},
                             {"tags", d.tags},
                             {"key_hash", d.key_hash},
                             {"access_at", d.access_at},
                             {"create_at", d.create_at},
                             {"pin", d.pin},
                             {"strength", d.strength},
                             {"platform", d.platform},
                             {"api_key_map", api.is_discarded() ? nlohmann::ordered_json() : api}};
}

base::Result<KeySimple> DBKey2KeySimple(const model::Key& row) {
  KeySimple k;
  k.id = row.id;
  k.tags = row.tags;
  k.key_hash = row.key_hash;
  k.create_at = base::FormatDisplay(row.create_at);
  // ext_info is read as "<first>:<second>" and only the second piece is used; with fewer than two
  // pieces, platform and strength stay empty, and any further pieces are ignored.
  std::vector<std::string> parts = SplitColon(row.ext_info);
  if (parts.size() >= 2) {
    if (row.ext_type == kKeyTypeAPIKey) {
      // For credentials the second piece is the platform id, kept raw in platform_key, while
      // platform gets its label.
      k.platform_key = parts[1];
      k.platform = PlatformLabel(parts[1]);
    } else if (row.ext_type == kKeyTypeSSHKey || IsCertKeyKind(row.ext_type)) {
      // For certificate and SSH keys the second piece is the strength, e.g. "RSA:2048" gives
      // "2048".
      k.strength = parts[1];
    }
  }
  return k;
}

base::Result<KeyList> DBKeys2KeyList(const std::vector<model::Key>& rows, int64_t count) {
  KeyList list;
  // count is the total passed in from the count query, not the number of rows on this page.
  list.count = count;
  for (const model::Key& row : rows) {
    // The first row that fails to convert fails the whole list.
    TL_ASSIGN_OR_RETURN(KeySimple k, DBKey2KeySimple(row));
    list.keys.push_back(std::move(k));
  }
  return list;
}

base::Result<KeyDetail> DBKey2KeyDetail(const model::Key& row) {
  KeyDetail d;
  d.id = row.id;
  d.tags = row.tags;
  d.key_hash = row.key_hash;
  d.access_at = base::FormatDisplay(row.access_at);
  d.create_at = base::FormatDisplay(row.create_at);
  const std::vector<std::string> parts = SplitColon(row.ext_info);
  const std::string& kind = row.ext_type;
  if (kind == kKeyTypeAPIKey) {
    // Unlike list rows, the platform is set only when ext_info has exactly two pieces.
    if (parts.size() == 2) d.platform = PlatformLabel(parts[1]);
    // The credential JSON is decrypted with AES-GCM under the master key and the row's salt; a
    // decryption failure fails the whole detail.
    TL_ASSIGN_OR_RETURN(d.api_key_map, helper::AESGCMDecrypt(TLMasterKey(), row.salt, row.private_key));
  } else if (kind == kKeyTypeRSA || kind == kKeyTypeECC) {
    TL_ASSIGN_OR_RETURN(certutil::KeyObject key, certutil::DecryptPrivateKey(row.private_key, TLMasterKey()));
    TL_RETURN_IF_ERROR(FillStrengthAndPin(key, d));
  } else if (kind == kKeyTypeSM2) {
    TL_ASSIGN_OR_RETURN(certutil::KeyObject key, certutil::DecryptGMPrivateKeyPEM(row.private_key, TLMasterKey()));
    TL_RETURN_IF_ERROR(FillStrengthAndPin(key, d));
  } else if (kind == kKeyTypePQC) {
    // ML-DSA rows are not decrypted; their strength is the text after the first colon, and the pin
    // stays empty.
    if (parts.size() >= 2) d.strength = parts[1];
  } else if (kind == kKeyTypeSSHKey) {
    // The SSH key is decrypted before its algorithm is checked, so a row that cannot be decrypted
    // fails even when no strength or pin would be shown. parts[0] always exists because SplitColon
    // returns at least one piece.
    TL_ASSIGN_OR_RETURN(certutil::KeyObject key, certutil::DecryptPrivateKey(row.private_key, TLMasterKey()));
    // Other SSH key algorithms show neither strength nor pin.
    if (parts[0] == "RSA" || parts[0] == "ECDSA") TL_RETURN_IF_ERROR(FillStrengthAndPin(key, d));
  }
  // Other kinds keep only the common fields: id, tags, hash and the two times.
  return d;
}

base::Result<std::vector<model::FrontEndTemp>> DBKeyToFrontEndTemp(const model::Key& row) {
  // The detail is built first, so a decryption failure fails the call even before the field list
  // is checked.
  TL_ASSIGN_OR_RETURN(KeyDetail detail, DBKey2KeyDetail(row));
  std::vector<model::FrontEndTemp> fields;
  const std::vector<std::string>* names = FieldListOf(row.ext_type);
  if (names == nullptr) return fields;

  // Converting through to_json makes the field-list names match the JSON keys, e.g. "key_hash" or
  // "access_at".
  nlohmann::ordered_json values = detail;
  if (row.ext_type == kKeyTypeAPIKey && values["api_key_map"].is_object()) {
    // Credential entries are lifted to the top level so the field list can name them directly
    // (AccessKeyId, AccessKeySecret); an entry named like a top-level key overwrites it.
    for (auto& [name, value] : values["api_key_map"].items()) values[name] = value;
  }
  // The output order is the field list's; names missing from the values or from the front-end
  // template map are skipped silently.
  for (const std::string& name : *names) {
    if (!values.contains(name)) continue;
    auto tmpl = model::DBFieldsToFrontEndFields().find(name);
    if (tmpl == model::DBFieldsToFrontEndFields().end()) continue;
    // The template is copied, so translating the label and setting the value leave the shared
    // template map unchanged.
    model::FrontEndTemp field = tmpl->second;
    field.label = codes::Translate(field.label);
    field.value = values[name];
    // A platform value that is itself a key of the template map is replaced by its translated
    // label; any other value is kept as it is.
    if (name == "platform" && field.value.is_string()) {
      const std::string id = field.value.get<std::string>();
      if (CloudAuthKeyTempMap().contains(id)) field.value = PlatformLabel(id);
    }
    fields.push_back(std::move(field));
  }
  return fields;
}

base::Result<KeyList> GetKeyList(int64_t page, int64_t page_size, const std::string& kind) {
  // Status 1 selects active rows of the given kind.
  model::KeyListParams p{.page = page, .page_size = page_size, .kind = kind, .status = 1};
  TL_ASSIGN_OR_RETURN(int64_t count, model::GetKeyListCount(p));
  TL_ASSIGN_OR_RETURN(std::vector<model::Key> rows, model::GetCertKeyList(p));
  return DBKeys2KeyList(rows, count);
}

base::Result<KeyList> GetKeyTrashList(int64_t page, int64_t page_size) {
  // An empty kind with status 2 selects trashed rows of every kind.
  model::KeyListParams p{.page = page, .page_size = page_size, .kind = "", .status = 2};
  TL_ASSIGN_OR_RETURN(int64_t count, model::GetKeyTrashListCount(p));
  TL_ASSIGN_OR_RETURN(std::vector<model::Key> rows, model::GetKeyTrashList(p));
  return DBKeys2KeyList(rows, count);
}

base::Result<std::vector<model::FrontEndTemp>> GetKeyDetail(int64_t id) {
  // A missing id fails here with the model's not-found error, before any fields are built.
  TL_ASSIGN_OR_RETURN(model::Key row, model::FindByID<model::Key>(id));
  TL_ASSIGN_OR_RETURN(std::vector<model::FrontEndTemp> fields, DBKeyToFrontEndTemp(row));
  (void)model::TouchKey(row.id, base::Time::Now());
  return fields;
}

namespace {


}  // namespace

base::Status MoveKey2Trash(int64_t id) {
  // The row is read first so a missing id fails before any change, and its tags are available for
  // the log line.
  TL_ASSIGN_OR_RETURN(model::Key row, model::FindByID<model::Key>(id));
  TL_RETURN_IF_ERROR(model::SetKeyStatus(id, 2));
  (void)LoggingMoveKey2Trash(row.tags);
  return {};
}

base::Status MoveKeyOutTrash(int64_t id) {
  TL_ASSIGN_OR_RETURN(model::Key row, model::FindByID<model::Key>(id));
  TL_RETURN_IF_ERROR(model::SetKeyStatus(id, 1));
  (void)LoggingMoveKeyOutTrash(row.tags);
  return {};
}

base::Status DeleteKey(int64_t id) {
  TL_ASSIGN_OR_RETURN(model::Key row, model::FindByID<model::Key>(id));
  // For an SSH key, its deployment targets are removed first and the key row last.
  if (row.ext_type == kKeyTypeSSHKey) {
    TL_ASSIGN_OR_RETURN(std::vector<model::SSH> targets, model::GetSSHInfoByKeyID(id));
    for (const model::SSH& target : targets) {
      TL_RETURN_IF_ERROR(model::Delete(target));
      // A target's login password goes with it.
      if (target.pass_id == 0) continue;
      // A password row is removed only when it exists and is of the SSH password kind; a failed
      // lookup is skipped without error.
      auto pass = model::FindByID<model::Key>(target.pass_id);
      if (pass && pass->ext_type == kKeyTypeSSHPassword) TL_RETURN_IF_ERROR(model::Delete(*pass));
    }
  }
  TL_RETURN_IF_ERROR(model::Delete(row));
  (void)LoggingDeleteKey(row.tags);
  return {};
}

base::Status EmptyKeyTrash() {
  // Removes every row with status 2; SSH targets of trashed SSH keys are not touched here.
  TL_RETURN_IF_ERROR(model::EmptyMarkedKey(2));
  (void)LoggingEmptyKeyTrash();
  return {};
}

}  // namespace tlcore
