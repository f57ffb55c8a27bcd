// SSH deployment targets (table sshs) and the deployment of a stored
// certificate chain and key to one of them.
//
// A target logs in with a stored SSH key (ssh_key_id) or with a password
// kept as a keys row of kind "tl_ssh_password", sealed with AES-GCM under
// the held master key (pass_id). Deploying writes the chain and the key to
// the target's paths through one remote command and then runs the target's
// reload command. The server's host keys are kept in the known-hosts file
// "ssh_known_hosts" of the data folder: a new host and port is recorded, a
// changed key is refused.
//
// Passwords, keys and the PEM texts of a deployment never reach a log. All
// operations run on the caller's thread and may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/tlcore/model.h"
#include "model/schema.h"
#include "pkg/base/result.h"

namespace tlcore {

// The input of storing and updating a target. ID is 0 when adding; KeyID 0
// means no key; an empty Password means none (adding) or unchanged
// (updating).
struct SSHInfoForm {
  int64_t ID = 0;
  std::string Tags;
  int64_t KeyID = 0;
  std::string UserName;
  std::string Host;
  std::string Port;
  std::string Password;
  std::string AuthType;
  std::string CertPath;
  std::string KeyPath;
  std::string Reload;
  std::string ServerType;
};

// File name of the known-hosts store in the data folder.
inline constexpr char kSSHKnownHostsFile[] = "ssh_known_hosts";

// Stores a login password for the target info text (user@host); an empty
// password stores nothing and gives 0. Logs "保存SSH登陆信息(<info>)".
base::Result<int64_t> SaveSSHPassword(std::string_view password, std::string_view info);

// Stores a target (its password first) and returns the new row id.
base::Result<int64_t> SaveSSHInfo(const SSHInfoForm& form);

// Replaces the stored fields of the target form.ID in place. A new password
// is stored, the target updated with it, and only then the old password row
// deleted; the same password keeps its row; an empty one keeps the stored
// password. A target deleted meanwhile is never written again: the update
// fails with the storage layer's ErrRowNotFound and drops its new password.
base::Status UpdateSSHInfo(const SSHInfoForm& form);

// Deletes a target and its password row; an id without row deletes nothing.
// Updates and deletions of targets run one at a time, each within one hold
// of the open keystore.
base::Status DeleteSSHInfo(int64_t id);

base::Result<SSHInfoList> GetSSHInfoList(int64_t page, int64_t page_size);
base::Result<SSHInfo> GetSSHInfoDetail(int64_t id);
// Every target that logs in with the SSH key, Count = their number.
base::Result<SSHInfoList> GetSSHInfoDetailsOfKey(int64_t key_id);

SSHInfoList DBSSHToSSHList(const std::vector<model::SSH>& rows, int64_t count);
base::Result<SSHInfo> DBSSHInfoToDetail(const model::SSH& row);

// Writes the chain and key of the stored certificate to the target and runs
// its reload command. A certificate without key fails before connecting
// with the localised "证书私钥不存在，请部署含私钥证书"; a failing remote
// command gives its output as the error text.
base::Status DeployCertBySSH(int64_t cert_id, int64_t ssh_id);

// The remote command of a deployment whose chain and key PEM texts (of the
// given byte counts, chain first) arrive on standard input once the command
// has written the line kDeployInputReady.
inline constexpr char kDeployInputReady[] = "tl-deploy-input-ready";
std::string DeployCommand(const model::SSH& target, std::size_t chain_size, std::size_t key_size);

// The parent directory of a slash-separated path in cleaned form: "." for a
// name without "/", "/" for a file in the root.
std::string PathDir(std::string_view path);

}  // namespace tlcore
