/*
 * Stores SSH deploy targets and deploys a certificate chain and key to one of them over SSH. A
 * target row names an optional password row in the key table, encrypted with AES-GCM under
 * TLMasterKey; saving writes the password row first, updating makes a new one only when the text
 * changed, and the save, update and delete paths try to remove any password row no target would
 * name. Encrypting writes run inside WithMasterKeyHeld, and updates and deletions also take
 * TargetWriteLock. Deploying decrypts the login key or password, builds a shell command that reads
 * the chain and key from standard input, and runs it through helper::SSHRemoteExec.
 */
#include "internal/tlcore/ssh.h"

#include <openssl/crypto.h>

#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>

#include "codes/codes.h"
#include "config/config.h"
#include "internal/tlcore/cert_chain.h"
#include "internal/tlcore/config.h"
#include "internal/tlcore/db.h"
#include "internal/tlcore/key.h"
#include "internal/tlcore/log.h"
#include "model/model.h"
#include "pkg/base/log.h"
#include "pkg/base/times.h"
#include "pkg/helper/crypto.h"
#include "pkg/helper/ssh.h"

namespace tlcore {
namespace {

// The user@host form is also the info text of password rows and log entries.
std::string InfoText(std::string_view user, std::string_view host) {
  return std::string(user) + "@" + std::string(host);
}

// A secret text wiped when it goes.
struct Wiped {
  // Only this object's buffer is wiped when it is destroyed; copies taken from it are not.
  std::string text;
  ~Wiped() {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  }
};

// The password held by a stored password row.
base::Result<std::string> DecryptPassword(int64_t id) {
  // GetDecryptKey yields a variant; only its string alternative counts as a password, so a row
  // holding a key object gives an error.
  TL_ASSIGN_OR_RETURN(DecryptedKey decrypted, GetDecryptKey(id));
  auto* text = std::get_if<std::string>(&decrypted);
  if (text == nullptr) return base::Fail("tlcore: stored row holds no password");
  return std::move(*text);
}

// Deletes a stored password row; rows of other kinds are left alone.
base::Status DeletePasswordRow(int64_t id) {
  // Zero means no password row. A missing row counts as deleted, and a row of another kind, such
  // as an SSH login key, is kept even when the id names it.
  if (id == 0) return {};
  auto row = model::FindByID<model::Key>(id);
  if (!row) return base::Is(row.error(), model::ErrRowNotFound) ? base::Status{} : base::Fail(row.error());
  if (row->ext_type != kKeyTypeSSHPassword) return {};
  return model::Delete(*row);
}

// Go's path.Clean for slash-separated paths.
std::string CleanPath(std::string_view path) {
  // For example "a/./b/../c" gives "a/c", "/../x" gives "/x" because ".." at the root is dropped,
  // "../x" stays "../x" because a leading ".." of a relative path is kept, and "" or "a/.." gives
  // ".".
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the previous name but never a kept "..", so "../../x" keeps both.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// Target updates and deletions run one at a time, so that neither leaves
// behind a password row that no target names.
std::mutex& TargetWriteLock() {
  static std::mutex mu;
  return mu;
}

// SaveSSHPassword inside a hold of the open keystore.
base::Result<int64_t> SaveSSHPasswordHeld(std::string_view password, std::string_view info) {
  // An empty password stores nothing and gives id 0, the value a target's pass_id holds for no
  // password.
  if (password.empty()) return int64_t{0};
  // A fresh nonce for each row, kept in the salt column beside the ciphertext in private_key so
  // that decryption can use it.
  const std::string nonce = helper::GenerateRandomKey(helper::kGCMNonceSize);
  model::Key row;
  row.ext_type = kKeyTypeSSHPassword;
  row.ext_info = "ssh:" + std::string(info);
  row.salt = nonce;
  row.access_at = base::Time::Now();
  row.status = 1;
  TL_ASSIGN_OR_RETURN(row.private_key, helper::AESGCMEncrypt(TLMasterKey(), nonce, password));
  TL_RETURN_IF_ERROR(model::Create(row));
  (void)AddLog("保存SSH登陆信息({{.Info}})", {{"Info", info}});
  return row.id;
}

base::Result<int64_t> SaveSSHInfoHeld(const SSHInfoForm& form) {
  const std::string info = InfoText(form.UserName, form.Host);
  // The password row is written first so that its id can go into the target row.
  TL_ASSIGN_OR_RETURN(int64_t pass_id, SaveSSHPasswordHeld(form.Password, info));
  model::SSH row;
  row.tags = form.Tags;
  row.user_name = form.UserName;
  row.host = form.Host;
  row.port = form.Port;
  row.auth_type = form.AuthType;
  row.server_type = form.ServerType;
  row.cert_path = form.CertPath;
  row.key_path = form.KeyPath;
  row.reload = form.Reload;
  row.ssh_key_id = form.KeyID;
  row.pass_id = pass_id;
  row.status = 1;
  row.create_at = row.access_at = base::Time::Now();
  if (auto st = model::Create(row); !st) {
    // The password row would belong to no target.
    (void)DeletePasswordRow(pass_id);
    return base::Fail(st.error());
  }
  (void)AddLog("保存SSH登陆信息({{.Info}})", {{"Info", info}});
  return row.id;
}

base::Status UpdateSSHInfoHeld(const SSHInfoForm& form) {
  auto found = model::GetSSHInfoByID(form.ID);
  if (!found) return base::Fail("get ssh info faild", found.error());
  model::SSH row = std::move(*found);
  const std::string info = InfoText(form.UserName, form.Host);

  const int64_t old_pass = row.pass_id;
  int64_t new_pass = old_pass;
  // An empty password in the form keeps the target's current password row.
  if (!form.Password.empty()) {
    bool same = false;
    // The stored text is compared so that an unchanged password keeps its row; the decrypted copy
    // is wiped after the comparison, and a stored row holding no string counts as different.
    if (old_pass != 0) {
      auto stored = GetDecryptKey(old_pass);
      if (!stored) return base::Fail("tlcore: ssh update get key failed", stored.error());
      if (auto* text = std::get_if<std::string>(&*stored)) {
        same = *text == form.Password;
        OPENSSL_cleanse(text->data(), text->size());
      }
    }
    if (!same) {
      auto id = SaveSSHPasswordHeld(form.Password, info);
      if (!id) return base::Fail("tlcore: update save ssh pass failed", id.error());
      new_pass = *id;
    }
  }

  row.tags = form.Tags;
  row.user_name = form.UserName;
  row.host = form.Host;
  row.port = form.Port;
  row.server_type = form.ServerType;
  row.auth_type = form.AuthType;
  row.cert_path = form.CertPath;
  row.key_path = form.KeyPath;
  row.reload = form.Reload;
  row.ssh_key_id = form.KeyID;
  row.pass_id = new_pass;
  row.access_at = base::Time::Now();
  row.status = 1;
  // In place: a target deleted since it was read (with its SSH key) stays
  // deleted, and the update fails.
  if (auto st = model::UpdateSSHInfo(row); !st) {
    // The target still names its old password, or is gone; the new row is dropped.
    if (new_pass != old_pass) (void)DeletePasswordRow(new_pass);
    return st;
  }
  // The old password goes only once the target no longer names it.
  if (new_pass != old_pass) (void)DeletePasswordRow(old_pass);
  (void)AddLog("更新SSH登陆信息({{.Info}})", {{"Info", info}});
  return {};
}

}  // namespace

// Takes the part through the last slash and cleans it: "/etc/ssl/cert.pem" gives "/etc/ssl",
// "/cert.pem" gives "/", and "cert.pem" has no slash, so it gives ".".
std::string PathDir(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view dir = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  return CleanPath(dir);
}

base::Result<int64_t> SaveSSHPassword(std::string_view password, std::string_view info) {
  return WithMasterKeyHeld([&] { return SaveSSHPasswordHeld(password, info); });
}

base::Result<int64_t> SaveSSHInfo(const SSHInfoForm& form) {
  return WithMasterKeyHeld([&] { return SaveSSHInfoHeld(form); });
}

base::Status UpdateSSHInfo(const SSHInfoForm& form) {
  return WithMasterKeyHeld([&] {
    // Taken after the master-key hold is entered, the same order DeleteSSHInfo keeps by taking
    // TargetWriteLock after its keystore lock.
    std::lock_guard lock(TargetWriteLock());
    return UpdateSSHInfoHeld(form);
  });
}

base::Status DeleteSSHInfo(int64_t id) {
  std::shared_lock keystore(KeystoreLock());
  std::lock_guard lock(TargetWriteLock());
  // A target already gone counts as deleted; the target goes before its password row, so a failed
  // target deletion leaves the row it still names, and the password deletion's error is returned.
  auto row = model::GetSSHInfoByID(id);
  if (!row) return base::Is(row.error(), model::ErrRowNotFound) ? base::Status{} : base::Fail(row.error());
  TL_RETURN_IF_ERROR(model::Delete(*row));
  return DeletePasswordRow(row->pass_id);
}

SSHInfoList DBSSHToSSHList(const std::vector<model::SSH>& rows, int64_t count) {
  SSHInfoList out;
  // Count is whatever the caller passes: the total of all targets for a page, the row count for a
  // key's targets.
  out.Count = count;
  for (const model::SSH& r : rows) {
    out.Infos.push_back(SSHInfoSimple{r.id, r.tags, InfoText(r.user_name, r.host), r.port, r.auth_type,
                                      r.server_type, r.ssh_key_id, r.pass_id, base::FormatDisplay(r.create_at)});
  }
  return out;
}

base::Result<SSHInfo> DBSSHInfoToDetail(const model::SSH& row) {
  // The password stays empty unless pass_id is set; a failed decryption fails the whole detail.
  SSHInfo out{row.id,         row.tags,     row.user_name, row.host,     row.port,
              "",             row.ssh_key_id, row.auth_type, row.server_type, row.cert_path,
              row.key_path,   row.reload,   base::FormatDisplay(row.access_at), base::FormatDisplay(row.create_at)};
  if (row.pass_id != 0) {
    auto password = DecryptPassword(row.pass_id);
    if (!password) {
      base::log::Debug("tlcore.DBSSHInfoToDetail AESGCMEecrypt password err : {}", password.error().message());
      return base::Fail(password.error());
    }
    out.Password = std::move(*password);
  }
  return out;
}

base::Result<SSHInfoList> GetSSHInfoList(int64_t page, int64_t page_size) {
  // The total and the page are read by separate queries.
  TL_ASSIGN_OR_RETURN(int64_t count, model::GetSSHInfoListCount());
  TL_ASSIGN_OR_RETURN(std::vector<model::SSH> rows, model::GetSSHInfoList(page, page_size));
  return DBSSHToSSHList(rows, count);
}

base::Result<SSHInfo> GetSSHInfoDetail(int64_t id) {
  TL_ASSIGN_OR_RETURN(model::SSH row, model::GetSSHInfoByID(id));
  return DBSSHInfoToDetail(row);
}

base::Result<SSHInfoList> GetSSHInfoDetailsOfKey(int64_t key_id) {
  TL_ASSIGN_OR_RETURN(std::vector<model::SSH> rows, model::GetSSHInfoByKeyID(key_id));
  return DBSSHToSSHList(rows, static_cast<int64_t>(rows.size()));
}

std::string DeployCommand(const model::SSH& target, std::size_t chain_size, std::size_t key_size) {
  // Each path goes through helper::ShellQuote before it enters the command.
  const std::string dir = helper::ShellQuote(PathDir(target.cert_path));
  const std::string cert = helper::ShellQuote(target.cert_path);
  const std::string key = helper::ShellQuote(target.key_path);
  // Echo off before the PEM texts arrive on the terminal; privileged steps
  // through sudo unless the login is root; the key file is made 0600 before
  // it receives the key.
  std::string out = "\n";
  // With a chain of 1200 bytes and a key of 240, the first head -c 1200 takes the chain and the
  // second head -c 240 the key, so the input must hold the chain before the key; the marker is
  // printed only after echo is off, and options.ready_marker carries the same text.
  out += "stty -echo && echo " + std::string(kDeployInputReady) + " && \\\n";
  // tl_run calls the command directly for uid 0, else through sudo -n, which fails rather than
  // asking for a password.
  out += "if [ \"$(id -u)\" = 0 ]; then tl_run() { \"$@\"; }; else tl_run() { sudo -n \"$@\"; }; fi && \\\n";
  out += "tl_run mkdir -p -- " + dir + " && \\\n";
  out += "head -c " + std::to_string(chain_size) + " | tl_run tee -- " + cert + " >/dev/null && tl_run chmod 644 -- " +
         cert + " && \\\n";
  // The umask applies only inside the subshell, so the key file is created without group or other
  // access before any key bytes are written.
  out += "(umask 077 && tl_run touch -- " + key + ") && tl_run chmod 600 -- " + key + " && head -c " +
         std::to_string(key_size) + " | tl_run tee -- " + key + " >/dev/null && \\\n";
  out += "tl_run chmod 755 -- " + dir + " && \\\n";
  // An empty reload command would leave the list ending in "&&".
  out += target.reload.find_first_not_of(" \t\r\n") == std::string::npos ? ":" : target.reload;
  return out;
}

base::Status DeployCertBySSH(int64_t cert_id, int64_t ssh_id) {
  auto pem = ExportChainAndKey(cert_id);
  if (!pem) return base::Fail("tlcore: ssh deploy export cert failed", pem.error());
  Wiped key_pem{std::move(pem->key)};
  // A certificate without a private key cannot be deployed.
  if (key_pem.text.empty()) return base::Fail(codes::Message("证书私钥不存在，请部署含私钥证书").Tr());

  auto found = model::GetSSHInfoByID(ssh_id);
  if (!found) return base::Fail("tlcore: get ssh info failed", found.error());
  const model::SSH& target = *found;

  certutil::KeyObject login_key;
  Wiped password;
  // A stored login key takes precedence over a password; with neither, an empty password and a
  // null key are passed.
  if (target.ssh_key_id != 0) {
    auto key = GetDecryptKey(target.ssh_key_id);
    if (!key) return base::Fail("tlcore: ssh deploy get decrypt key failed", key.error());
    auto* obj = std::get_if<certutil::KeyObject>(&*key);
    if (obj == nullptr || obj->evp() == nullptr) {
      return base::Fail("tlcore: ssh deploy get decrypt key failed", base::Error("stored row holds no key"));
    }
    login_key = std::move(*obj);
  } else if (target.pass_id != 0) {
    auto text = DecryptPassword(target.pass_id);
    if (!text) return base::Fail("tlcore: get ssh password faild", text.error());
    password.text = std::move(*text);
  }

  helper::SSHExecOptions options;
  // Host keys are checked against a file kept beside the database.
  options.known_hosts = config::DBPath() + kSSHKnownHostsFile;
  options.ready_marker = kDeployInputReady;
  // The chain comes before the key, in the order the command's head -c reads take them.
  Wiped input{pem->chain + key_pem.text};
  options.input = input.text;
  const std::string command = DeployCommand(target, pem->chain.size(), key_pem.text.size());
  auto out = helper::SSHRemoteExec(command, target.user_name, target.host + ":" + target.port, password.text,
                                   login_key.evp(), options);
  // Wipes the copy held by the options; input and key_pem wipe their own buffers when they go.
  OPENSSL_cleanse(options.input.data(), options.input.size());
  // The remote output is logged at info level, and as empty text when the command failed.
  base::log::Info("tlcore: ssh deploy stdout {}", out ? *out : std::string());
  if (!out) return base::Fail(out.error());
  return {};
}

}  // namespace tlcore
