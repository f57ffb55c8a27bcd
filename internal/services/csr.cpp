/*
 * Serves the certificate signing request routes: creation, listing, detail, content, trash
 * handling and the one-click resubmit steps. HandleCreateCSR is the long path. It checks the form,
 * normalizes names through SplitNames and DomainLint, and maps algorithm texts to numbers. It
 * builds the request through tlcore or through the creator installed with SetTokenCSRCreator. It
 * may post the PEM through PushCSR to a callback URL and to a directory service, then stores
 * everything with SaveCSR and answers with the PEMs. PushCSR fills a PushTarget from the reply,
 * using DecodeAuthData for validation data, and the token creator is shared state guarded by
 * token_mu.
 */
#include "internal/services/csr.h"

#include <cctype>
#include <chrono>
#include <limits>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "codes/codes.h"
#include "internal/paging.h"
#include "internal/server/binding.h"
#include "internal/services/row_params.h"
#include "internal/tlcore/config.h"
#include "internal/tlcore/csr.h"
#include "internal/tlcore/key.h"
#include "internal/tlcore/oneclick_worker.h"
#include "model/db.h"
#include "model/schema.h"
#include "pkg/base/log.h"
#include "pkg/helper/answer.h"
#include "pkg/helper/certutil/algo.h"
#include "pkg/helper/certutil/pem.h"
#include "pkg/helper/domain.h"
#include "pkg/helper/httpclient/httpclient.h"
#include "pkg/helper/sign_util.h"
#include "pkg/helper/url.h"

namespace services {
namespace {

using json = nlohmann::ordered_json;

// The submission waits at most this long for the service or the callback.
constexpr std::chrono::milliseconds kPushTimeout{40'000};
// Largest reply read from a submission target.
constexpr std::size_t kMaxPushReply = 1u << 20;
// Key rows whose ext_type equals this text count as stored API keys in IsStoredAPIKey.
constexpr char kAPIKeyKind[] = "tl_api_key";

// The only accepted values of the type field; any other value fails before names are examined.
const std::set<std::string_view> kCSRTypes = {"pic", "web", "pweb", "email", "docsign", "codesign", "clientauth"};

// token_mu guards token_creator. Readers copy the creator under the lock and call the copy outside
// it, so a slow hardware call never holds the mutex and a replacement made during a call does not
// affect that call.
std::mutex token_mu;
TokenCSRCreator token_creator;

// Blanks at both ends removed (space, tab, line breaks, vertical tab, form feed).
std::string Trim(std::string_view s) {
  auto blank = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Splits at every sep and keeps empty pieces: "a,,b" gives three entries and "" gives one empty
// entry, so the result is never empty.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

// The names of extra_name: split at "," when it holds one, else at line
// breaks; each entry without blanks at its ends, empty ones left out, a
// repeated entry kept at its first place.
std::vector<std::string> SplitNames(const std::string& extra_name) {
  std::vector<std::string> out;
  if (extra_name.empty()) return out;
  std::set<std::string> seen;
  // A single comma switches the whole text to comma splitting, so "a.com, b.com\nc.com" yields
  // "a.com" and "b.com\nc.com". Line splitting uses '\n' alone, and a trailing '\r' is removed by
  // Trim.
  for (const std::string& raw : Split(extra_name, extra_name.find(',') != std::string::npos ? ',' : '\n')) {
    std::string name = Trim(raw);
    // A repeat fails seen.insert and is dropped, so "a, b, a" gives a and b.
    if (name.empty() || !seen.insert(name).second) continue;
    out.push_back(std::move(name));
  }
  return out;
}

// Whether a text parses as a URL: no control characters or blanks, a
// scheme (when present) of letters, digits, "+", "-", "." starting with a
// letter, a host with brackets closed and a numeric port.
bool ParsesAsURL(std::string_view url) {
  for (char ch : url) {
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f || ch == ' ') return false;
  }
  std::string_view rest = url;
  if (auto colon = url.find(':'); colon != std::string_view::npos) {
    std::string_view scheme = url.substr(0, colon);
    bool is_scheme = !scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme[0]));
    for (char ch : scheme) {
      if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '+' && ch != '-' && ch != '.') is_scheme = false;
    }
    if (colon == 0) return false;  // missing protocol scheme
    if (is_scheme) rest = url.substr(colon + 1);
  }
  // Text with no "//" after the scheme, such as "mailto:x" or a bare "example.com", passes without
  // any host or port check.
  if (!rest.starts_with("//")) return true;
  std::string_view authority = rest.substr(2);
  // The authority ends at the first "/", "?" or "#", and user information up to the last "@" is
  // dropped before the port is looked for.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view port;
  // A bracketed host such as "[::1]:8080" takes its port after "]"; any character other than ":"
  // right after the bracket fails.
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    port = authority.substr(colon + 1);
    authority = authority.substr(0, colon);
    for (char ch : authority) {
      if (ch == '[' || ch == ']') return false;
    }
  }
  for (char ch : port) {
    if (!std::isdigit(static_cast<unsigned char>(ch))) return false;
  }
  return true;
}

// The validation data of a reply's "data" object (member names in any letter
// case); nothing when a member has another shape.
std::optional<model::AuthData> DecodeAuthData(const nlohmann::json& data, bool& has_auth_info) {
  using helper::NameMatch;
  // has_auth_info is set only when the auth_info array exists and decodes. A missing array returns
  // the id and method with an empty list and the flag false, and any decoding failure clears the
  // flag and returns nothing.
  has_auth_info = false;
  auto decode = [&]() -> base::Result<model::AuthData> {
    model::AuthData out;
    TL_ASSIGN_OR_RETURN(out.id, helper::GetString(data, "id", NameMatch::kAnyCase));
    TL_ASSIGN_OR_RETURN(out.auth_method, helper::GetString(data, "auth_method", NameMatch::kAnyCase));
    TL_ASSIGN_OR_RETURN(const nlohmann::json* list, helper::GetArray(data, "auth_info", NameMatch::kAnyCase));
    if (list == nullptr) return out;
    for (const nlohmann::json& e : *list) {
      model::AuthInfo info;
      // A null element still adds an empty AuthInfo, so the list length matches the reply array.
      if (!e.is_null()) {
        if (!e.is_object()) return base::Fail("json: member \"auth_info\" holds a value that is not an object");
        TL_ASSIGN_OR_RETURN(info.auth_path, helper::GetString(e, "auth_path", NameMatch::kAnyCase));
        TL_ASSIGN_OR_RETURN(info.auth_key, helper::GetString(e, "auth_key", NameMatch::kAnyCase));
        TL_ASSIGN_OR_RETURN(info.auth_value, helper::GetString(e, "auth_value", NameMatch::kAnyCase));
        TL_ASSIGN_OR_RETURN(info.status, helper::GetString(e, "status", NameMatch::kAnyCase));
      }
      out.auth_info.push_back(std::move(info));
    }
    has_auth_info = true;
    return out;
  };
  auto decoded = decode();
  if (!decoded) {
    has_auth_info = false;
    return std::nullopt;
  }
  return std::move(*decoded);
}

// Shared by the two list routes; a failure is logged with "GetCSRList" as the step, even for the
// trash list.
void RenderList(internal::ServiceResponse& resp, std::string_view handler, const base::Result<tlcore::CSRList>& list) {
  if (!list) {
    LogRouteFailure(handler, "GetCSRList", list.error());
    resp.code = codes::SystemErr;
    return;
  }
  resp.data = *list;
}

// Whether id names a stored cloud or DNS API key.
bool IsStoredAPIKey(int64_t id) {
  // A missing row and a row of another kind both count as not stored.
  auto row = model::FindByID<model::Key>(id);
  return row && row->ext_type == kAPIKeyKind;
}

}  // namespace

// A new creator affects only requests that copy it afterwards. An empty creator makes hardware
// token requests fail with an unsupported-token error.
void SetTokenCSRCreator(TokenCSRCreator creator) {
  std::lock_guard lock(token_mu);
  token_creator = std::move(creator);
}


base::Result<int64_t> PushCSR(const std::string& url, const std::string& csr_pem, const std::string& order_id,
                              PushTarget& target) {
  // An empty URL posts nothing and returns 0, the same value as an accepted reply, and leaves
  // target unchanged.
  if (url.empty()) return 0;
  // The form carries the PEM and the current language, plus an "id" field only when order_id is
  // non-empty.
  std::vector<std::pair<std::string, std::string>> form = {{"csr", csr_pem}, {"language", codes::CurrentLanguage()}};
  if (!order_id.empty()) form.emplace_back("id", order_id);
  httpclient::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = helper::FormEncode(form);
  req.timeout = kPushTimeout;
  req.max_body = kMaxPushReply;
  auto resp = httpclient::Do(req);
  if (!resp) {
    base::log::Error("services.PushCSR.PostForm: {}", resp.error().message());
    // A read failure reports the HTTP status through CallBackContentErr; any other transport
    // failure reports the error text through CallBackErr.
    if (const auto* read = resp.error().As<httpclient::ReadFailure>()) {
      return base::Fail(codes::CallBackContentErr.FString(read->status));
    }
    return base::Fail(codes::CallBackErr.FString(resp.error().message()));
  }
  base::log::Debug("service pushCSR data: csr {} bytes, language {}, id {}", csr_pem.size(), codes::CurrentLanguage(),
                   order_id.empty() ? "none" : "set");
  base::log::Debug("service pushCSR reply: status {}, {} bytes", resp->status, resp->body.size());
  // The reply: {"code": integer, "error": text, "data": object or text},
  // member names in any letter case; null reads as an empty reply.
  using helper::NameMatch;
  int64_t reply_code = 0;
  std::string reply_error;
  // The lambda runs at once and fills reply_code and reply_error through captured references, so
  // they are read only after reply has succeeded.
  const auto reply = [&]() -> base::Result<nlohmann::json> {
    TL_ASSIGN_OR_RETURN(nlohmann::json doc, helper::ParseAnswer(resp->body));
    if (!doc.is_object() && !doc.is_null()) return base::Fail("json: the reply is not an object");
    TL_ASSIGN_OR_RETURN(reply_code, helper::GetInt(doc, "code", NameMatch::kAnyCase));
    TL_ASSIGN_OR_RETURN(reply_error, helper::GetString(doc, "error", NameMatch::kAnyCase));
    return doc;
  }();
  if (!reply) {
    base::log::Error("services.PushCSR.Unmarshal: reply of {} bytes is not the expected JSON: {}", resp->body.size(),
                     reply.error().message());
    // The error text is the callback format message followed by the HTTP status; a 502 reply with
    // a non-JSON body ends in "(status:502)".
    return base::Fail(codes::CallBackFormatErr.String() + "(status:" + std::to_string(resp->status) + ")");
  }
  // A non-zero service code becomes the error, carrying the service's own text shortened by
  // ClipText.
  if (reply_code != 0) return base::Fail(helper::ClipText(reply_error));
  if (const nlohmann::json* data = helper::Member(*reply, "data", NameMatch::kAnyCase)) {
    // Object data fills auth_data and has_auth_info, string data fills text, and any other shape
    // leaves target as it was.
    if (data->is_object()) target.auth_data = DecodeAuthData(*data, target.has_auth_info);
    if (data->is_string()) target.text = data->get<std::string>();
  }
  // At this point reply_code is always 0.
  return reply_code;
}

void HandleCreateCSR(server::Context& c, internal::ServiceResponse& resp) {
  std::string common_name = c.PostForm("common_name");
  std::string extra_name = c.PostForm("extra_name");
  const std::string email = c.PostForm("email");
  const std::string type = c.PostForm("type");
  const std::string key_algorithm = c.PostForm("key_algorithm");
  const std::string key_strength = c.PostForm("key_strength");
  std::string sign_hash = c.PostForm("sign_algo_hash");
  const std::string must_staple = c.PostForm("ocsp_must_staple");
  const std::string key_password = c.PostForm("key_password");
  const std::string save_key = c.PostForm("save_key");
  const std::string priv_key_id_text = c.PostForm("priv_key_id");
  const std::string token_slot_id = c.PostForm("token_slot_id");
  const std::string from = c.PostForm("from");
  const std::string comment = c.PostForm("comment");
  const std::string order_id = c.PostForm("id");
  const std::string api_key_id_text = c.PostForm("api_key_id");

  // dir is unescaped only when callback succeeded; otherwise it takes callback's error, so either
  // failure answers CallBackInvaild.
  auto callback = helper::QueryUnescape(c.PostForm("callback"));
  auto dir = callback ? helper::QueryUnescape(c.PostForm("dir")) : callback;
  if (!callback || !dir) {
    resp.code = codes::CallBackInvaild;
    return;
  }
  if (!kCSRTypes.contains(type)) {
    resp.code = codes::InvaildCSRType;
    return;
  }
  const bool email_type = type == "email";
  common_name = Trim(common_name);
  extra_name = Trim(extra_name);
  // The email type may come with neither name, and then the request gets no common name and no
  // SANs.
  if (common_name.empty() && extra_name.empty() && !email_type) {
    resp.code = codes::CommonNameEmpty;
    return;
  }
  if (!common_name.empty()) {
    auto linted = helper::DomainLint(common_name);
    if (!linted) {
      base::log::Error("HandleCreateCSR.DomainLint:{}", linted.error().message());
      resp.code = codes::DomainInvailable;
      return;
    }
    // DomainLint's returned form replaces the input, so names are kept as it normalizes them.
    common_name = *linted;
  }
  if (email_type && email.empty()) {
    resp.code = codes::InvaildEmail;
    return;
  }
  std::vector<std::string> names = SplitNames(extra_name);
  // Each side fills the other: a missing common name takes the first extra name, and an empty list
  // takes the common name. Common name "a.com" with no extras gives SANs ["a.com"].
  if (common_name.empty() && !names.empty()) common_name = names.front();
  if (!common_name.empty() && names.empty()) names.push_back(common_name);
  for (std::string& name : names) {
    auto linted = helper::DomainLint(name);
    if (!linted) {
      base::log::Error("HandleCreateCSR.DomainLint:{}", linted.error().message());
      resp.code = codes::DomainInvailable;
      return;
    }
    name = *linted;
  }
  base::log::Debug("HandleCreateCSR.csr type:{} {}", type, type == "web" || type == "pweb");

  // SM2 forces the SM3 hash and ML-DSA clears any hash, both before the hash lookup, so a hash
  // sent with these algorithms is ignored.
  if (key_algorithm == "SM2") sign_hash = "SM3";
  if (key_algorithm == "ML-DSA") sign_hash.clear();
  // An empty algorithm, hash or strength field leaves 0; a non-empty text that has no table entry
  // or does not parse fails.
  int algo = 0;
  if (!key_algorithm.empty()) {
    auto it = certutil::PublicKeyAlgoStr.find(key_algorithm);
    if (it == certutil::PublicKeyAlgoStr.end()) {
      resp.code = codes::UnsupportPubAlgo;
      return;
    }
    algo = it->second;
  }
  int hash = 0;
  if (!sign_hash.empty()) {
    auto it = certutil::HashAlgoStr.find(sign_hash);
    if (it == certutil::HashAlgoStr.end()) {
      resp.code = codes::UnsupportSignHash;
      return;
    }
    hash = it->second;
  }
  int strength = 0;
  if (!key_strength.empty()) {
    auto parsed = server::ParseInt(key_strength);
    if (!parsed) {
      base::log::Error("services.HandleCreateCSR.Atoi : {}", parsed.error().message());
      resp.code = codes::UnsupportKeyStrength;
      return;
    }
    // Sizes beyond int are no allowed size; -1 keeps them from reading as one.
    strength = *parsed >= std::numeric_limits<int>::min() && *parsed <= std::numeric_limits<int>::max()
                   ? static_cast<int>(*parsed)
                   : -1;
  }
  // The "orvinta" source also calls ShowCertApplyMenu; its failure is only logged and the request
  // goes on.
  if (from == "orvinta") {
    if (auto st = tlcore::ShowCertApplyMenu(); !st) LogRouteFailure("HandleCreateCSR", "ShowCertApplyMenu", st.error());
  }
  int64_t priv_key_id = 0;
  if (!priv_key_id_text.empty()) {
    auto parsed = server::ParseInt(priv_key_id_text);
    if (!parsed) {
      base::log::Error("services.CreateCSR.PrivateKeyID conv failed {}", parsed.error().message());
      resp.code = codes::ParamErr;
      return;
    }
    priv_key_id = *parsed;
  }

  certutil::CsrRequest request;
  request.CommonName = common_name;
  request.Organization = c.PostForm("organization");
  request.OrganizationalUnit = c.PostForm("organizational_unit");
  request.Province = c.PostForm("province");
  request.Locality = c.PostForm("locality");
  request.Country = c.PostForm("country");
  request.SANs = names;
  request.Email = email;
  request.SignHash = hash;
  request.KeyAlgo = algo;
  request.KeyStrength = strength;
  // Only "true" or "1" turn must-staple on; any other text gives 0.
  request.OCSPMustStaple = must_staple == "true" || must_staple == "1" ? 1 : 0;
  request.PostalCode = c.PostForm("postal_code");
  request.StreetAddress = c.PostForm("street_address");
  std::string label = codes::Message("CSR生成工具").Tr();

  // The one-click submission needs a usable API key before anything leaves
  // this machine, so that a refused key never leaves an application behind
  // at the service.
  const bool one_click = !dir->empty() && ParsesAsURL(*dir);
  // one_click holds for any non-empty dir that ParsesAsURL accepts, including text with no scheme.
  // api_key_id stays 0 outside one-click even when an id was sent, and 0 is accepted without a key
  // lookup.
  int64_t api_key_id = 0;
  if (one_click && !api_key_id_text.empty()) {
    auto parsed = server::ParseInt(api_key_id_text);
    if (!parsed || (*parsed != 0 && !IsStoredAPIKey(*parsed))) {
      base::log::Error("services.HandleCreateCSR.ParseApiKeyID failed {}",
                       parsed ? std::string("no stored API key with that id") : parsed.error().message());
      resp.code = codes::APIKeyIDErr;
      return;
    }
    api_key_id = *parsed;
  }

  certutil::CertificateRequest csr;
  std::optional<certutil::PrivateKey> key;
  // A non-empty slot id selects the hardware path, which yields no key, so nothing is saved or
  // returned as a key there.
  const bool token = !token_slot_id.empty();
  if (token) {
    label = codes::Message("安全模块").Tr();
    const std::string pin = c.PostForm("token_passwd");
    auto slot = server::ParseInt(token_slot_id);
    if (!slot) {
      resp.code = codes::ParamErr;
      return;
    }
    TokenCSRCreator creator;
    {
      std::lock_guard lock(token_mu);
      creator = token_creator;
    }
    auto made = creator ? creator(request, *slot, pin)
                        : base::Result<certutil::CertificateRequest>(base::Fail("hardware tokens are not supported"));
    if (!made) {
      base::log::Error("services.HandleCreateCSR.CreateTokenCSR failed: {}", made.error().message());
      resp.code = codes::CreateCSRFailed;
      return;
    }
    csr = std::move(*made);
  } else {
    auto made = tlcore::CreateCSR(request, priv_key_id);
    if (!made) {
      base::log::Error("services.HandleCreateCSR.CreateCSR failed: {}", made.error().message());
      resp.code = codes::CreateCSRFailed;
      return;
    }
    csr = std::move(made->Request);
    key = std::move(made->Key);
  }
  const std::string csr_pem = certutil::pem::EncodeToMemory({"CERTIFICATE REQUEST", {}, csr.RawBytes});

  const std::string& callback_url = *callback;
  // Without a callback, the label falls back to the untranslated tool text unless both dir and an
  // API key id were given; the one-click step below may still replace it.
  if (callback_url.empty() && !(!dir->empty() && !api_key_id_text.empty())) label = "CSR生成工具";

  int64_t push_result_code = 0;
  std::string push_result;
  // A callback that does not parse as a URL is skipped silently. One that parses must be accepted,
  // or the request stops before anything is stored.
  if (!callback_url.empty() && ParsesAsURL(callback_url)) {
    PushTarget target;
    auto pushed = PushCSR(callback_url, csr_pem, "", target);
    if (!pushed) {
      resp.code = codes::PushCSRFailed;
      resp.error = pushed.error().message();
      return;
    }
    push_result_code = *pushed;
    push_result = target.text;
    label = codes::Message("离线生成").Tr();
  }

  std::optional<model::AuthData> auth_data;
  // The submission posts to dir plus "/csr/submit" with the order id. It runs after any callback
  // push, so a failure here comes after the callback already received the CSR, and nothing is
  // saved.
  if (one_click) {
    PushTarget target;
    auto pushed = PushCSR(*dir + "/csr/submit", csr_pem, order_id, target);
    if (!pushed) {
      resp.code = codes::PushCSRFailed;
      resp.error = pushed.error().message();
      return;
    }
    base::log::Debug("Service.HandleCreateCSR onClick Submit CSR resp: {} validation records",
                     target.auth_data ? target.auth_data->auth_info.size() : 0);
    if (!target.auth_data || !target.has_auth_info) {
      base::log::Error("services.HandleCreateCSR nil authData");
      resp.code = codes::AuthDataInvaild;
      return;
    }
    auth_data = std::move(target.auth_data);
    label = codes::Message("一键申请").Tr();
  }

  tlcore::SaveCSRParams params;
  params.Request = csr;
  params.Key = key;
  params.From = from;
  params.Comment = comment;
  params.KeyID = priv_key_id;
  // The key is saved only when asked for, when no existing key id was given and when no hardware
  // token was used.
  params.SaveKey = save_key == "true" && priv_key_id == 0 && !token;
  params.DirURL = one_click ? *dir : "";
  params.APIKeyID = api_key_id;
  params.AuthData = auth_data;
  params.Source = label;
  auto saved = tlcore::SaveCSR(std::move(params));
  if (!saved) {
    base::log::Error("services.HandleCreateCSR.SaveCSR failed: {}", saved.error().message());
    resp.code = codes::CreateCSRFailed;
    return;
  }

  std::string key_pem, pkcs8_pem;
  if (key) {
    auto pem = key->EncodeToPEM(key_password);
    // pkcs8 takes pem's error when the first encoding fails, so one check covers both; both
    // encodings use key_password.
    auto pkcs8 = pem ? key->EncodeToPKCS8PEM(key_password) : pem;
    if (!pkcs8) {
      LogRouteFailure("HandleCreateCSR", "EncodeKey", pkcs8.error());
      resp.code = codes::CreateCSRFailed;
      return;
    }
    key_pem = *pem;
    pkcs8_pem = *pkcs8;
  }
  // Without an API key (none given, or 0) the user publishes the records:
  // the answer carries what to publish.
  const bool manual = one_click && api_key_id == 0;
  // auth_data and dir_url are filled only in manual mode. push_result is the callback's string
  // data, empty when no callback ran or its data was not a string.
  resp.data = json{
      {"csr", csr_pem},
      {"csr_id", saved->ID},
      {"key", key_pem},
      {"pkcs8_key_pem", pkcs8_pem},
      {"key_id", saved->KeyID},
      {"auth_data", manual && auth_data ? json(*auth_data) : json(nullptr)},
      {"dir_url", manual ? *dir : ""},
      {"push_result_code", push_result_code},
      {"push_result", push_result},
  };
}

void HandleGetCSRList(server::Context& c, internal::ServiceResponse& resp) {
  // page and pagesize go through HandlePagingParams, while key, order_by and order are passed to
  // GetCSRList as given.
  auto paging = internal::HandlePagingParams(c.Query("page"), c.Query("pagesize"));
  if (!paging) {
    resp.code = codes::PaggingErr;
    return;
  }
  RenderList(resp, "HandleGetCSRList",
             tlcore::GetCSRList(paging->page, paging->page_size, c.Query("key"), c.Query("order_by"), c.Query("order")));
}

void HandleGetCSRDetail(server::Context& c, internal::ServiceResponse& resp) {
  auto id = NonZeroQueryID(c, "id");
  if (!id) {
    resp.code = codes::ParamIDErr;
    return;
  }
  auto detail = tlcore::GetCSRDetail(*id);
  if (!detail) {
    LogRouteFailure("HandleGetCSRDetail", "GetCSRDetail", detail.error());
    resp.code = codes::SystemErr;
    return;
  }
  resp.data = *detail;
}

void HandleGetCSRContent(server::Context& c, internal::ServiceResponse& resp) {
  auto id = NonZeroQueryID(c, "id");
  if (!id) {
    resp.code = codes::ParamIDErr;
    return;
  }
  auto content = tlcore::GetCSRConent(*id);
  if (!content) {
    LogRouteFailure("HandleGetCSRContent", "GetCSRConent", content.error());
    resp.code = codes::SystemErr;
    return;
  }
  // The key PEMs are looked up by the CSR's KeyID, and their failure answers CsrKeyMiss rather
  // than SystemErr. pkcs1 is included only when non-empty, pkcs8 always.
  auto pems = tlcore::GetKeyPEM(content->KeyID);
  if (!pems) {
    LogRouteFailure("HandleGetCSRContent", "GetKeyPEM", pems.error());
    resp.code = codes::CsrKeyMiss;
    return;
  }
  resp.data = json{{"id", *id}, {"common_name", content->CommonName}, {"content", content->PEM}};
  if (!pems->pkcs1.empty()) resp.data["pkcs1_key_pem"] = pems->pkcs1;
  resp.data["pkcs8_key_pem"] = pems->pkcs8;
}

void DeleteCSR(server::Context& c, internal::ServiceResponse& resp) {
  RenderRowOperation(c, resp, "DeleteCSR", "MoveCSRToTrash", tlcore::MoveCSRToTrash, codes::DeleteSuccess);
}

void HandleGetResubmitInfo(server::Context& c, internal::ServiceResponse& resp) {
  const std::string text = c.Query("csr_id");
  if (text.empty()) {
    resp.code = codes::ParamEmpty;
    return;
  }
  // Empty text answers ParamEmpty and unparsable text ParamErr. A failed row lookup answers
  // SystemErr with the CSR id message in error.
  auto id = server::ParseInt(text);
  if (!id) {
    LogRouteFailure("HandleGetResubmitInfo", "ParseCSRID", id.error());
    resp.code = codes::ParamErr;
    return;
  }
  auto row = model::FindByID<model::CSR>(*id);
  if (!row) {
    LogRouteFailure("HandleGetResubmitInfo", "GetCSR", row.error());
    resp.code = codes::SystemErr;
    resp.error = codes::CSRID.String();
    return;
  }
  auto info = tlcore::GetResubmitStatusInfo(*row);
  if (!info) {
    LogRouteFailure("HandleGetResubmitInfo", "GetResubmitStatusInfo", info.error());
    resp.code = codes::SystemErr;
    return;
  }
  resp.data = json{{"csr_id", *id},
                   {"resubmit_status", info->State},
                   {"resubmit_auth_info", info->AuthData ? json(*info->AuthData) : json(nullptr)}};
}

void HandleGetCertStatusByResubmit(server::Context& c, internal::ServiceResponse& resp) {
  const std::string state = c.PostForm("resubmit_status");
  const std::string text = c.PostForm("csr_id");
  if (state.empty() || text.empty()) {
    resp.code = codes::ParamEmpty;
    return;
  }
  auto id = server::ParseInt(text);
  if (!id) {
    LogRouteFailure("HandleGetCertStatusByResubmit", "ParseCSRID", id.error());
    resp.code = codes::ParamErr;
    return;
  }
  if (auto row = model::FindByID<model::CSR>(*id); !row) {
    LogRouteFailure("HandleGetCertStatusByResubmit", "GetCSR", row.error());
    resp.code = codes::SystemErr;
    resp.error = codes::CSRID.String();
    return;
  }
  std::optional<int64_t> api_key_id;
  int64_t issue_status = 0;
  std::string issue_msg;
  // GetFix needs an API key id and sets status 2 with the wait-verification text. GetAgain and
  // GetManual pass no key and set status 3, and any other state answers SystemErr.
  if (state == "GetFix") {
    const std::string key_text = c.PostForm("api_key_id");
    if (key_text.empty()) {
      resp.code = codes::ParamEmpty;
      return;
    }
    auto key = server::ParseInt(key_text);
    if (!key) {
      LogRouteFailure("HandleGetCertStatusByResubmit", "ParseApiKeyID", key.error());
      resp.code = codes::SystemErr;
      return;
    }
    api_key_id = *key;
    issue_status = 2;
    issue_msg = codes::WaitVerification.String();
  } else if (state == "GetAgain" || state == "GetManual") {
    issue_status = 3;
    issue_msg = codes::CertIsTestingNow.String();
  } else {
    resp.code = codes::SystemErr;
    return;
  }
  // Only the one-click info error gets its own code; other failures answer SystemDBErr after a
  // debug log.
  if (auto st = tlcore::ResubmitOneClickApply(*id, issue_status, issue_msg, api_key_id); !st) {
    if (base::Is(st.error(), tlcore::ErrOneClickInfo)) {
      LogRouteFailure("HandleGetCertStatusByResubmit", "OneClickApplyInfo", st.error());
      resp.code = codes::DataSerializationErr;
      return;
    }
    base::log::Debug("service.HandleGetCertStatusByResubmit.UpdateCSR err = {}", st.error().message());
    resp.code = codes::SystemDBErr;
    return;
  }
  resp.code = codes::OK;
}

void HandleGetCSRTrashList(server::Context& c, internal::ServiceResponse& resp) {
  auto paging = internal::HandlePagingParams(c.Query("page"), c.Query("pagesize"));
  if (!paging) {
    resp.code = codes::PaggingErr;
    return;
  }
  // The trash list takes only paging; key and ordering query values are not read.
  RenderList(resp, "HandleGetCSRTrashList", tlcore::GetCSRTrashList(paging->page, paging->page_size));
}

void HandlePutBackCSR(server::Context& c, internal::ServiceResponse& resp) {
  RenderRowOperation(c, resp, "HandlePutBackCSR", "MoveCSROutTrash", tlcore::MoveCSROutTrash, codes::PutBackSuccess);
}

void HandleDeleteCSRFromTrash(server::Context& c, internal::ServiceResponse& resp) {
  RenderRowOperation(c, resp, "HandleDeleteCSRFromTrash", "DeleteCSR", tlcore::DeleteCSR, codes::DeleteSuccess);
}

void HandleEmptyCSRTrash(server::Context& c, internal::ServiceResponse& resp) {
  // Success answers DeleteSuccess, the same code a single delete gives.
  if (auto st = tlcore::EmptyCSRTrash(); !st) {
    LogRouteFailure("HandleEmptyCSRTrash", "EmptyCSRTrash", st.error());
    resp.code = codes::SystemErr;
    return;
  }
  resp.code = codes::DeleteSuccess;
}

}  // namespace services
