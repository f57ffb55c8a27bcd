#include "internal/tlcore/acme_account.h"

#include <openssl/evp.h>

#include "codes/codes.h"
#include "internal/tlcore/config.h"
#include "internal/tlcore/model.h"
#include "model/db.h"
#include "model/queries.h"
#include "pkg/helper/certutil/key.h"
#include "pkg/helper/certutil/key_decrypt.h"

namespace tlcore {
namespace {

constexpr char kUnsupportedVersion[] = "不支持的ACME版本";

// The account key as a signer; the master key is the PEM's pass phrase.
base::Result<std::shared_ptr<EVP_PKEY>> getAcmeAccountKey(int64_t key_id) {
  model::Key row;
  row.id = key_id;
  if (key_id == 0) return base::Fail(model::ErrRowNotFound);
  TL_RETURN_IF_ERROR(model::Find(row));
  TL_ASSIGN_OR_RETURN(auto block, certutil::DecryptPrivateKeyPEMToBlock(row.private_key, TLMasterKey()));
  TL_ASSIGN_OR_RETURN(certutil::KeyObject key, certutil::ParsePrivateKey(block.bytes));
  EVP_PKEY* evp = key.evp();
  if (!evp || (EVP_PKEY_get_base_id(evp) != EVP_PKEY_RSA && EVP_PKEY_get_base_id(evp) != EVP_PKEY_EC)) {
    return base::Fail(ErrUnknowKeyType);
  }
  EVP_PKEY_up_ref(evp);
  return std::shared_ptr<EVP_PKEY>(evp, EVP_PKEY_free);
}

base::Result<std::unique_ptr<acme::Client>> newClient(std::shared_ptr<EVP_PKEY> key, const AcmeConfig& cfg,
                                                      const std::string& authz_type) {
  if (!key) return base::Fail(ErrNoAvailableAcmeAccount);
  if (cfg.Version != acme::kV1 && cfg.Version != acme::kV2) {
    return base::Fail(codes::Message(kUnsupportedVersion).Tr());
  }
  std::string method, prefix;
  for (const AuthzMethod& m : cfg.Authz) {
    if (m.Type == authz_type) {
      method = m.Type;
      prefix = m.Prefix;
      break;
    }
  }
  return acme::NewClient(cfg.Version, std::move(key), cfg.DirURL, method, prefix);
}

struct NewAccount {
  std::shared_ptr<EVP_PKEY> key;
  int64_t account_id = 0;
};

base::Result<NewAccount> newAcmeAccount(const base::Context& ctx, const std::string& version, const std::string& email,
                                        const std::string& info, const std::string& dir_url) {
  EVP_PKEY* raw = EVP_EC_gen("P-256");
  if (!raw) return base::Fail("acme account: generating the key failed");
  std::shared_ptr<EVP_PKEY> key(raw, EVP_PKEY_free);
  TL_ASSIGN_OR_RETURN(auto client, acme::NewClient(version, key, dir_url, "", ""));
  std::vector<std::string> contacts;
  if (!email.empty()) contacts.push_back("mailto:" + email);
  TL_ASSIGN_OR_RETURN(acme::Account account, client->Register(ctx, contacts));

  EVP_PKEY_up_ref(raw);
  certutil::KeyObject obj{base::EvpPkeyPtr(raw)};
  const base::Time now = base::Time::Now();
  model::Key key_row;
  key_row.ext_type = kAcmeKeyType;
  key_row.key_type = kAcmeKeyType;
  key_row.ext_info = info;
  key_row.info = info;
  key_row.access_at = now;
  key_row.status = 1;
  model::Account acct_row;
  acct_row.info = info;
  acct_row.account = nlohmann::ordered_json(account).dump();
  acct_row.access_at = now;
  acct_row.access_count = 0;
  acct_row.status = 1;
  // The key is sealed and both rows stored while no other keystore can be
  // opened, so the account never lands in a keystore whose key did not seal it.
  TL_RETURN_IF_ERROR(WithMasterKeyHeld([&]() -> base::Status {
    TL_ASSIGN_OR_RETURN(key_row.private_key, certutil::PrivateKeyToPEM(obj, TLMasterKey(), false));
    TL_RETURN_IF_ERROR(model::Create(key_row));
    acct_row.key_id = key_row.id;
    return model::Create(acct_row);
  }));
  return NewAccount{key, acct_row.id};
}

}  // namespace

base::Result<std::string> getAcmeInfo(const std::string& version, const std::string& provider) {
  if (version == acme::kV1) return "acmev1:" + provider;
  if (version == acme::kV2) return "acmev2:" + provider;
  return base::Fail(codes::Message(kUnsupportedVersion).Tr());
}

base::Result<AcmeClient> GetAcmeClient(const base::Context& ctx, const std::string& authz_type,
                                       const std::string& email, const AcmeConfig& cfg) {
  if (TLMasterKey().empty()) return base::Fail(ErrNoAvailableAcmeAccount);
  TL_ASSIGN_OR_RETURN(std::string info, getAcmeInfo(cfg.Version, cfg.Provider));
  TL_ASSIGN_OR_RETURN(auto accounts, model::SearchAccount(info, 1));
  for (const model::Account& a : accounts) {
    if (a.key_id == 0) continue;
    TL_ASSIGN_OR_RETURN(auto key, getAcmeAccountKey(a.key_id));
    TL_ASSIGN_OR_RETURN(auto client, newClient(std::move(key), cfg, authz_type));
    return AcmeClient{std::move(client), a.id};
  }
  TL_ASSIGN_OR_RETURN(NewAccount acct, newAcmeAccount(ctx, cfg.Version, email, info, cfg.DirURL));
  TL_ASSIGN_OR_RETURN(auto client, newClient(acct.key, cfg, authz_type));
  return AcmeClient{std::move(client), acct.account_id};
}

base::Result<std::unique_ptr<acme::Client>> GetOrderAcmeClient(const base::Context&, const std::string& authz_type,
                                                               int64_t config_id, int64_t account_id) {
  TL_ASSIGN_OR_RETURN(AcmeConfig cfg, GetAcmeConfig(config_id));
  model::Account acct;
  acct.id = account_id;
  if (account_id == 0) return base::Fail(model::ErrRowNotFound);
  TL_RETURN_IF_ERROR(model::Find(acct));
  TL_ASSIGN_OR_RETURN(auto key, getAcmeAccountKey(acct.key_id));
  return newClient(std::move(key), cfg, authz_type);
}

}  // namespace tlcore
