#include "internal/tlcore/key.h"

#include <openssl/evp.h>

#include <string>
#include <utility>
#include <vector>

#include "codes/codes.h"
#include "internal/tlcore/config.h"
#include "internal/tlcore/log.h"
#include "internal/tlcore/model.h"
#include "model/model.h"
#include "pkg/base/log.h"
#include "pkg/helper/certutil/algo.h"
#include "pkg/helper/certutil/cert.h"
#include "pkg/helper/certutil/csr.h"
#include "pkg/helper/certutil/key_decrypt.h"
#include "pkg/helper/certutil/match.h"
#include "pkg/helper/crypto.h"

namespace tlcore {
namespace {

base::Error Localised(const char* id) { return base::Error(codes::Message(id).Tr()); }

// The X509 object of a parsed certificate, whichever reader read it.
const X509* X509Of(const certutil::Certificate& cert) {
  return cert.Raw.X509 ? cert.Raw.X509.get() : cert.Raw.SM2.get();
}

// Reads the rows of the kind and returns the first whose key decrypts and
// matches; rows that do not decrypt are passed over with a warning.
base::Result<std::optional<model::Key>> FirstMatchingKey(
    const std::string& algo_name, const char* caller,
    const std::function<base::Result<certutil::KeyObject>(const model::Key&, const std::string&)>& decrypt,
    const std::function<bool(const certutil::KeyObject&)>& matches) {
  std::string kind;
  if (auto it = TLKeyTypes().find(algo_name); it != TLKeyTypes().end()) kind = it->second;
  TL_ASSIGN_OR_RETURN(std::vector<model::Key> rows, model::GetKeyByType(kind));
  const std::string master = TLMasterKey();
  for (model::Key& row : rows) {
    auto key = decrypt(row, master);
    if (!key) {
      base::log::Warning("tlcore.{}: key {} skipped: {}", caller, row.id, key.error().message());
      continue;
    }
    if (matches(*key)) return std::optional<model::Key>(std::move(row));
  }
  return std::optional<model::Key>();
}

}  // namespace

std::mutex& KeySaveLock() {
  static std::mutex mu;
  return mu;
}

std::string KeyKindOfAlgo(int algo) {
  switch (algo) {
    case certutil::AlgoRSA: return kKeyTypeRSA;
    case certutil::AlgoECDSA: return kKeyTypeECC;
    case certutil::AlgoSM2: return kKeyTypeSM2;
    case certutil::AlgoMLDSA: return kKeyTypePQC;
    default: return kKeyTypeCertPrivateKey;
  }
}

base::Result<model::Key> PrivKeyToDBKey(const certutil::PrivateKey& key, std::string_view kind) {
  const std::string master = TLMasterKey();
  if (master.empty()) return base::Fail(ErrNoMasterKey);
  TL_ASSIGN_OR_RETURN(std::string pem,
                      certutil::PrivateKeyToPEM(key.IsSM2 ? key.SM2Key : key.Key, master, /*pkcs8=*/false));
  model::Key row;
  row.key_hash = key.Hash;
  row.ext_type = std::string(kind);
  row.ext_info = key.Info;
  row.info = key.Info;
  row.key_type = kKeyTypeCertPrivateKey;
  row.private_key = std::move(pem);
  row.access_at = base::Time::Now();
  row.status = 1;
  return row;
}

base::Result<SavedKey> savePrivateKey(const certutil::PrivateKey& key, bool attach) {
  SavedKey saved;
  // The key is sealed and inserted in one hold of the open keystore.
  base::Status stored = WithMasterKeyHeld([&]() -> base::Status {
    std::lock_guard lock(KeySaveLock());
    auto existing = model::ExistKey(key.Hash);
    if (!existing) {
      base::log::Error("tlcore.savePrivateKey.ExistKey err: {}", existing.error().message());
      return base::Fail(existing.error());
    }
    if (*existing) {
      saved = {(*existing)->id, true};
      if ((*existing)->status == 2) (void)model::SetKeyStatus(saved.id, 1);
    } else {
      auto row = PrivKeyToDBKey(key, KeyKindOfAlgo(key.Type));
      if (!row) {
        base::log::Error("tlcore.savePrivateKey.PrivKeyToDBKey err: {} {}", row.error().message(), key.Type);
        return base::Fail(row.error());
      }
      if (auto st = model::Create(*row); !st) {
        base::log::Error("tlcore.savePrivateKey.SaveKey err: {}", st.error().message());
        return base::Fail(st.error());
      }
      saved.id = row->id;
    }
    return {};
  });
  if (!stored) return base::Fail(stored.error());
  if (attach) {
    if (auto st = fetchKeyForCert(key, saved.id); !st) {
      base::log::Warning("tlcore.SavePrivateKey.FetchKeyForCert err: {}", st.error().message());
    }
  }
  return saved;
}

base::Result<certutil::PrivateKey> CreatePrivateKey(int algo, int size) {
  if (algo == 0) algo = DefeultPubKeyAlgo;
  if (size == 0) size = DefeultPubKeyStrength;
  TL_ASSIGN_OR_RETURN(certutil::KeyObject key, certutil::CreatePrivateKey(algo, size));
  return certutil::ParsePrivateKeyi(key);
}

static base::Result<int64_t> SavePrivateKeyHeld(const certutil::PrivateKey& key, std::string_view tags) {
  auto row = PrivKeyToDBKey(key, KeyKindOfAlgo(key.Type));
  if (!row) {
    base::log::Error("tlcore.SavePrivateKey.PrivateKeyToDBKey : {}", row.error().message());
    return base::Fail(row.error());
  }
  row->tags = std::string(tags);
  if (auto st = model::Create(*row); !st) {
    base::log::Error("tlcore.SavePrivateKey.SaveKey : {}", st.error().message());
    return base::Fail(st.error());
  }
  (void)AddLog("保存来自创建私钥私钥({{.KeyExtInfo}})", {{"KeyExtInfo", row->ext_info}});
  return row->id;
}

base::Result<int64_t> SavePrivateKey(const certutil::PrivateKey& key, std::string_view tags) {
  return WithMasterKeyHeld([&] { return SavePrivateKeyHeld(key, tags); });
}

base::Result<DecryptedKey> GetDecryptKey(int64_t id) {
  model::Key row;
  row.id = id;
  if (auto st = model::Find(row); !st) return base::Fail("get key failed", st.error());
  const std::string master = TLMasterKey();
  const std::string& kind = row.ext_type;
  if (kind == kKeyTypeRSA || kind == kKeyTypeECC || kind == kKeyTypePQC || kind == kKeyTypeSSHKey) {
    TL_ASSIGN_OR_RETURN(certutil::KeyObject key, certutil::DecryptPrivateKey(row.private_key, master));
    return DecryptedKey(std::move(key));
  }
  if (kind == kKeyTypeSM2) {
    TL_ASSIGN_OR_RETURN(certutil::KeyObject key, certutil::DecryptGMPrivateKeyPEM(row.private_key, master));
    return DecryptedKey(std::move(key));
  }
  if (kind == kKeyTypePassword || kind == kKeyTypeSSHPassword) {
    TL_ASSIGN_OR_RETURN(std::string plain, helper::AESGCMDecrypt(master, row.salt, row.private_key));
    return DecryptedKey(std::move(plain));
  }
  return base::Fail(Localised("不支持的秘钥类型"));
}

base::Result<KeyPEM> GetKeyPEM(int64_t id) {
  if (id == 0) return KeyPEM{};
  TL_ASSIGN_OR_RETURN(DecryptedKey decrypted, GetDecryptKey(id));
  const auto* key = std::get_if<certutil::KeyObject>(&decrypted);
  if (key == nullptr) return base::Fail(Localised("不支持的秘钥类型"));
  KeyPEM out;
  TL_ASSIGN_OR_WRAP(certutil::pem::Block pkcs1, certutil::PrivateKeyToBlock(*key, "", false),
                    "private key to pkcs1");
  TL_ASSIGN_OR_WRAP(certutil::pem::Block pkcs8, certutil::PrivateKeyToBlock(*key, "", true),
                    "private key to pkcs8");
  const certutil::KeyKind kind = key->Kind();
  if (kind == certutil::KeyKind::kRSA || kind == certutil::KeyKind::kECDSA || kind == certutil::KeyKind::kSM2) {
    TL_ASSIGN_OR_WRAP(certutil::pem::Block pub, certutil::PublickKeyToPEMBlock(key->evp()), "public key to pem");
    out.pub = certutil::pem::EncodeToMemory(pub);
  }
  out.pkcs1 = certutil::pem::EncodeToMemory(pkcs1);
  out.pkcs8 = certutil::pem::EncodeToMemory(pkcs8);
  return out;
}

base::Result<std::optional<model::Key>> matchCertKey(const X509* cert) {
  const EVP_PKEY* pub = X509_get0_pubkey(cert);
  std::string name;
  switch (pub ? EVP_PKEY_get_base_id(pub) : EVP_PKEY_NONE) {
    case EVP_PKEY_RSA: name = "RSA"; break;
    case EVP_PKEY_DSA: name = "DSA"; break;
    case EVP_PKEY_EC: name = "ECDSA"; break;
    case EVP_PKEY_ED25519: name = "Ed25519"; break;
    default: name = "0"; break;
  }
  return FirstMatchingKey(
      name, "matchCertKey",
      [](const model::Key& row, const std::string& master) -> base::Result<certutil::KeyObject> {
        TL_ASSIGN_OR_RETURN(certutil::pem::Block block,
                            certutil::DecryptPrivateKeyPEMToBlock(row.private_key, master));
        return certutil::ParsePrivateKey(block.bytes);
      },
      [cert](const certutil::KeyObject& key) { return certutil::MatchCertAndPrivateKey(cert, key); });
}

base::Result<std::optional<model::Key>> sm2matchCertKey(const X509* cert) {
  const EVP_PKEY* pub = X509_get0_pubkey(cert);
  std::string name = "Unknown";
  switch (pub ? EVP_PKEY_get_base_id(pub) : EVP_PKEY_NONE) {
    case EVP_PKEY_RSA: name = "RSA"; break;
    case EVP_PKEY_DSA: name = "DSA"; break;
    case EVP_PKEY_EC:
    case EVP_PKEY_SM2: name = "SM2"; break;
    default: break;
  }
  return FirstMatchingKey(
      name, "sm2matchCertKey",
      [](const model::Key& row, const std::string& master) {
        return certutil::DecryptGMPrivateKeyPEM(row.private_key, master);
      },
      [cert](const certutil::KeyObject& key) { return certutil::SM2MatchCertAndPrivateKey(cert, key); });
}

base::Status fetchKeyForCert(const certutil::PrivateKey& key, int64_t key_id) {
  TL_ASSIGN_OR_RETURN(std::vector<model::Cert> rows, model::GetNoKeyCert());
  for (model::Cert& row : rows) {
    if (row.key_id != 0 || key.Type == certutil::AlgoMLDSA) continue;
    auto cert = key.IsSM2 ? certutil::ParseSM2Certificate(row.public_key) : certutil::ParseCertificate(row.public_key);
    if (!cert) {
      base::log::Warning("tlcore.fetchKeyForCert.ParseCertificate: {}", cert.error().message());
      continue;
    }
    bool match = key.IsSM2 ? certutil::SM2MatchCertAndPrivateKey(cert->Raw.SM2.get(), key.SM2Key)
                           : certutil::MatchCertAndPrivateKey(X509Of(*cert), key.Key);
    if (!match) continue;
    TL_RETURN_IF_ERROR(model::SetCertKeyID(row.id, key_id));
  }
  return fetchKeyForCACert(key, key_id);
}

base::Status fetchKeyForCACert(const certutil::PrivateKey& key, int64_t key_id) {
  TL_ASSIGN_OR_RETURN(std::vector<model::CACert> rows, model::GetNoKeyCACerts());
  for (model::CACert& row : rows) {
    if (row.key_id != 0) continue;
    TL_ASSIGN_OR_RETURN(certutil::Certificate cert, key.IsSM2 ? certutil::ParseSM2Certificate(row.public_key)
                                                              : certutil::ParseCertificate(row.public_key));
    bool match = key.IsSM2 ? certutil::SM2MatchCertAndPrivateKey(cert.Raw.SM2.get(), key.SM2Key)
                           : certutil::MatchCertAndPrivateKey(X509Of(cert), key.Key);
    if (!match) continue;
    TL_RETURN_IF_ERROR(model::SetCACertKeyID(row.id, key_id));
  }
  return {};
}

}  // namespace tlcore
