// The private keys of certificates in the keys table.
//
// A stored key is its PEM text (key.h of the toolkit, PKCS#8 off) encrypted
// with the 32 raw bytes of the held master key as pass phrase; its identity
// is the record's Hash, the SHA-1 of the unencrypted PEM text. A key is
// stored once: a second save of the same key finds the first row (any kind,
// any status), puts it back when it is in the trash and adds no row.
//
// Nothing is ever stored unencrypted: with no master key held every store
// fails. All operations run on the caller's thread and may be called from
// any thread; the duplicate check and the insert of a key, a credential or a
// certificate's key are one step under KeySaveLock().
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "model/schema.h"
#include "pkg/base/result.h"
#include "pkg/helper/certutil/key.h"

namespace tlcore {

// The store needs the held master key and there is none.
inline const base::Error ErrNoMasterKey = base::Error::Sentinel("tlcore: master key not held");

// Held around every fingerprint check and the insert that follows it.
std::mutex& KeySaveLock();

// The key kind of an algorithm code: 1 RSA, 3 ECDSA, 4 SM2 and 5 ML-DSA have
// their own kinds, any other code the plain certificate-key kind.
std::string KeyKindOfAlgo(int algo);

// A new keys row (not inserted) for the record: the encrypted PEM, the
// record's hash and info, the kind, key_type "tl_cert_private_key", status
// 1, access_at now, no tags. ErrNoMasterKey when no master key is held.
base::Result<model::Key> PrivKeyToDBKey(const certutil::PrivateKey& key, std::string_view kind);

struct SavedKey {
  int64_t id = 0;
  bool existed = false;  // the key was stored already (and is active now)
};

// Stores a key that arrives with a certificate or CSR, once. With attach,
// the key is then given to every stored certificate and CA certificate
// without key that it matches (failures there are logged and ignored). No
// activity-log line is written.
base::Result<SavedKey> savePrivateKey(const certutil::PrivateKey& key, bool attach);

// A new key of the algorithm code and size as a record; code 0 means RSA
// and size 0 means 2048, each on its own. The generator's error otherwise
// ("wrong key length", the unsupported-algorithm text).
base::Result<certutil::PrivateKey> CreatePrivateKey(int algo, int size);

// Stores a newly generated key with the tags (no duplicate check) and logs
// "保存来自创建私钥私钥(<info>)". Returns the new row id.
base::Result<int64_t> SavePrivateKey(const certutil::PrivateKey& key, std::string_view tags);

// What a stored secret decrypts to: a key object for the certificate-key
// kinds and SSH keys, plaintext bytes for stored passwords.
using DecryptedKey = std::variant<certutil::KeyObject, std::string>;

// Reads and decrypts the keys row with the id under the held master key. A
// missing row is wrapped as "get key failed: ..."; kinds that hold neither a
// key nor a password fail with the localised "不支持的秘钥类型"; decryption
// errors come back as they are.
base::Result<DecryptedKey> GetDecryptKey(int64_t id);

// The unencrypted PEM texts of a stored key.
struct KeyPEM {
  std::string pkcs1;  // traditional form ("RSA PRIVATE KEY", "EC PRIVATE KEY", SM2 PKCS#8, ML-DSA)
  std::string pkcs8;  // PKCS#8 form
  std::string pub;    // public key of RSA, ECDSA and SM2 keys; empty otherwise
};

// Id 0 gives three empty texts. Failures are GetDecryptKey's, or the
// encoders' wrapped as "private key to pkcs1", "private key to pkcs8" and
// "public key to pem".
base::Result<KeyPEM> GetKeyPEM(int64_t id);

// Whether an uploaded key file (exactly one private key) belongs to the
// first certificate of an uploaded certificate file. Bad uploads fail with
// the localised "上传私钥文件格式错误！", "上传证书文件格式错误！" or
// "上传证书格式不支持！".
base::Result<bool> MatchPrivateKeyAndCert(std::string_view cert_upload, std::string_view key_upload);

// The first stored key (any status, storage order) of the kind the
// certificate's public-key algorithm gives that belongs to the certificate
// of the X.509 reader; nullopt when none does. A row that does not decrypt
// or parse is passed over with a warning.
base::Result<std::optional<model::Key>> matchCertKey(const X509* cert);

// The same for a certificate of the SM2 reader, whose EC keys count as SM2.
base::Result<std::optional<model::Key>> sm2matchCertKey(const X509* cert);

// Gives key (stored as key_id) to every certs row without key that it
// matches, then to the ca_certs rows (fetchKeyForCACert). A certificate that
// does not parse is passed over; a read or save failure is returned.
base::Status fetchKeyForCert(const certutil::PrivateKey& key, int64_t key_id);

// The same for ca_certs rows; here a row that does not parse ends the pass
// with its error.
base::Status fetchKeyForCACert(const certutil::PrivateKey& key, int64_t key_id);

}  // namespace tlcore
