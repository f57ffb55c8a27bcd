// Views of keys rows for the key routes: list rows, the trash, labelled
// detail fields, and the trash operations with their activity-log lines.
//
// Times are shown as their stored wall clock, year-month-day
// hour:minute:second. Every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/fixed.h"
#include "model/schema.h"
#include "pkg/base/result.h"

namespace tlcore {

// One row of a key list.
struct KeySimple {
  int64_t id = 0;
  std::string tags;
  std::string key_hash;
  std::string create_at;
  std::string pin;           // always empty in lists
  std::string strength;      // SSH and certificate keys: ext_info after its first ":"
  std::string platform;      // credentials: translated platform label (or the id)
  std::string platform_key;  // credentials: platform id
};
// "id", "tags", "key_hash", "create_at", "pin", "strength", "platform",
// "platform_key".
void to_json(nlohmann::ordered_json& j, const KeySimple& k);

struct KeyList {
  int64_t count = 0;
  std::vector<KeySimple> keys;
};
// "count", "keys".
void to_json(nlohmann::ordered_json& j, const KeyList& l);

// The detail of one row before it becomes front-end fields.
struct KeyDetail {
  int64_t id = 0;
  std::string tags;
  std::string key_hash;
  std::string access_at;
  std::string create_at;
  std::string pin;       // base64 SHA-256 of the SubjectPublicKeyInfo
  std::string strength;  // "2048 bits"; the level for ML-DSA keys
  std::string platform;
  std::string api_key_map;  // the decrypted credential JSON; empty: null
};
// "id", "tags", "key_hash", "access_at", "create_at", "pin", "strength",
// "platform", "api_key_map".
void to_json(nlohmann::ordered_json& j, const KeyDetail& d);

// Active rows of one kind, newest first, with their count.
base::Result<KeyList> GetKeyList(int64_t page, int64_t page_size, const std::string& kind);
// Rows of every kind in the trash, newest first, with their count.
base::Result<KeyList> GetKeyTrashList(int64_t page, int64_t page_size);

// The labelled fields of a row; then records the access (the fields show
// the access time from before). Kinds without a field list give none.
base::Result<std::vector<model::FrontEndTemp>> GetKeyDetail(int64_t id);

// Trash operations; each logs its line only when it succeeded. DeleteKey
// removes the row whatever its status, for an SSH key after the SSH
// deployment targets that use it.
base::Status MoveKey2Trash(int64_t id);
base::Status MoveKeyOutTrash(int64_t id);
base::Status DeleteKey(int64_t id);
base::Status EmptyKeyTrash();

// The conversions behind the views.
base::Result<KeyList> DBKeys2KeyList(const std::vector<model::Key>& rows, int64_t count);
base::Result<KeySimple> DBKey2KeySimple(const model::Key& row);
base::Result<KeyDetail> DBKey2KeyDetail(const model::Key& row);
base::Result<std::vector<model::FrontEndTemp>> DBKeyToFrontEndTemp(const model::Key& row);

}  // namespace tlcore
