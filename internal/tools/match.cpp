#include <optional>
#include <string>

#include "internal/tlcore/config.h"
#include "internal/tlcore/key.h"
#include "internal/tools/tools.h"
#include "pkg/base/log.h"

namespace tools {

namespace {

// The query value from that marks a caller coming from the maker's
// free-certificate service.
constexpr std::string_view kFromFreeCertService = "orvinta";

// A text of the match request: the form field, else the first file posted
// under file_field. nullopt with code set when neither is there (1000) or
// the file cannot be read (1205).
std::optional<std::string> MatchInput(server::Context& c, std::string_view field, std::string_view file_field,
                                      codes::Code* code) {
  std::string text = c.PostForm(field);
  if (!text.empty()) return text;
  auto files = c.FormFiles(file_field);
  if (files.empty()) {
    *code = codes::ParamErr;
    return std::nullopt;
  }
  auto data = files.front()->ReadAll();
  if (!data) {
    base::log::Error("HandleMachCertAndKey read {}: {}", file_field, data.error().message());
    *code = codes::URLInvalid;
    return std::nullopt;
  }
  return std::move(*data);
}

}  // namespace

void HandleMachCertAndKey(server::Context& c, internal::ServiceResponse& resp) {
  if (c.Query("from") == kFromFreeCertService) {
    if (auto st = tlcore::ShowCertApplyMenu(); !st) {
      base::log::Warning("HandleMachCertAndKey ShowCertApplyMenu: {}", st.error().message());
    }
  }
  codes::Code code = codes::OK;
  auto cert = MatchInput(c, "cert_pem", "cert_url", &code);
  if (!cert) {
    resp.code = code;
    return;
  }
  auto key = MatchInput(c, "key_pem", "key_url", &code);
  if (!key) {
    resp.code = code;
    return;
  }
  auto matched = tlcore::MatchPrivateKeyAndCert(*cert, *key);
  if (!matched) {
    resp.code = codes::MatchFailed;
    resp.error = codes::MatchFailedInfo.FString(matched.error().message());
    return;
  }
  resp.data = *matched;
}

}  // namespace tools
