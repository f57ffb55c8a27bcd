/*
 * Converts the one-click application record to ordered JSON and reads it back from stored text
 * with strict type checks. It also owns the process-wide queue of new applications.
 */
#include "internal/tlcore/oneclick.h"

#include "pkg/helper/answer.h"

namespace tlcore {

void to_json(nlohmann::ordered_json& j, const OneClickApplyInfo& info) {
  // Starting from an empty object makes the five keys come out in this order, whatever j held
  // before.
  j = nlohmann::ordered_json::object();
  j["api_key_id"] = info.APIKeyID;
  j["auth_data"] = info.AuthData ? nlohmann::ordered_json(*info.AuthData) : nlohmann::ordered_json(nullptr);
  j["dir_url"] = info.DirURL;
  j["retry_count"] = info.RetryCount;
  j["dns_record_ids"] = info.DNSRecordIDs ? nlohmann::ordered_json(*info.DNSRecordIDs) : nlohmann::ordered_json(nullptr);
}

base::Result<OneClickApplyInfo> ParseOneClickApplyInfo(std::string_view text) {
  // The record holds the one-click service's answer; a keystore may come
  // from anywhere.
  if (auto st = helper::CheckJSONDepth(text); !st) return base::Fail("tlcore: one-click apply info", st.error());
  // With exceptions off, malformed text gives a discarded value instead of throwing.
  auto j = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return base::Fail("tlcore: one-click apply info is not JSON");
  OneClickApplyInfo info;
  // A JSON null stands for a record with every field at its default.
  if (j.is_null()) return info;
  if (!j.is_object()) return base::Fail("tlcore: one-click apply info is not an object");
  // Integers are integers: a number with a fraction or out of range is refused.
  for (auto [name, target] : {std::pair{"api_key_id", &info.APIKeyID}, std::pair{"retry_count", &info.RetryCount}}) {
    auto it = j.find(name);
    if (it == j.end() || it->is_null()) continue;
    // helper::AsInt takes a plain json and refuses fractions such as 2.5, and values outside int64
    // such as 1e300 or 18446744073709551615, instead of converting them.
    auto n = helper::AsInt(nlohmann::json(*it), name);
    if (!n) return base::Fail("tlcore: one-click apply info", n.error());
    *target = *n;
  }
  // get<> throws on a wrong type, for example a number inside dns_record_ids. The catch turns that
  // into a failed Result.
  try {
    if (auto it = j.find("auth_data"); it != j.end() && !it->is_null()) {
      if (!it->is_object()) return base::Fail("tlcore: one-click apply info: auth_data is not an object");
      info.AuthData = it->get<model::AuthData>();
    }
    if (auto it = j.find("dir_url"); it != j.end() && !it->is_null()) info.DirURL = it->get<std::string>();
    if (auto it = j.find("dns_record_ids"); it != j.end() && !it->is_null()) {
      info.DNSRecordIDs = it->get<std::map<std::string, std::string>>();
    }
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(std::string("tlcore: one-click apply info: ") + e.what());
  }
  return info;
}

base::Queue<oneClickApplyCSR>& oneClickApplyChan() {
  // Never destroyed: the worker thread waits on it until the process ends.
  static auto* q = new base::Queue<oneClickApplyCSR>(kOneClickApplyQueueSize);
  return *q;
}

}  // namespace tlcore
