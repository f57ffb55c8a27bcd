/*
 * Serves SSH deployment targets and SSH keys. Targets are listed, shown, added, updated, tagged,
 * deleted and used to deploy a certificate, and keys are uploaded, generated, or shown with their
 * public line. Each handler parses ids and fields from the query, form or path, hands the work to
 * the core or the model, and on failure logs through LogRouteFailure and answers its own code. Add
 * and update share ReadSSHForm, while listing, tagging and deleting go through RenderPage and
 * RenderIDOperation.
 */
#include "internal/services/ssh.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "codes/codes.h"
#include "internal/paging.h"
#include "internal/server/binding.h"
#include "internal/services/key_form.h"
#include "internal/services/row_params.h"
#include "internal/tlcore/credential.h"
#include "internal/tlcore/key.h"
#include "internal/tlcore/ssh.h"
#include "model/model.h"
#include "pkg/base/log.h"
#include "pkg/helper/certutil/key.h"
#include "pkg/helper/ssh.h"

namespace services {
namespace {

// The fields shared by add and update; false when "ssh_key_id" is neither
// empty nor an integer.
bool ReadSSHForm(server::Context& c, tlcore::SSHInfoForm& form) {
  // An empty ssh_key_id leaves form.KeyID at the form's default rather than failing. A non-integer
  // such as "abc" makes both add and update answer ParamErr.
  const std::string key_id = c.PostForm("ssh_key_id");
  if (!key_id.empty()) {
    auto id = server::ParseInt(key_id);
    if (!id) return false;
    form.KeyID = *id;
  }
  form.Tags = c.PostForm("tags");
  form.UserName = c.PostForm("user_name");
  form.Host = c.PostForm("host");
  // Port is copied as text. Only the add route checks its range; update passes it on unchecked.
  form.Port = c.PostForm("port");
  form.Password = c.PostForm("password");
  form.AuthType = c.PostForm("auth_type");
  form.CertPath = c.PostForm("cert_path");
  form.KeyPath = c.PostForm("key_path");
  form.Reload = c.PostForm("reload");
  form.ServerType = c.PostForm("server_type");
  return true;
}

// The text a user runs on a server to let the key log in.
std::string AuthorizeCommand(const std::string& authorized_line) {
  // The heredoc terminator is appended straight after authorized_line, so it lands on a line of
  // its own only when that line ends in a newline. The script then switches PubkeyAuthentication
  // on with sudo and restarts sshd.
  return "mkdir -p ~/.ssh \n"
         "cat << EOF >> ~/.ssh/authorized_keys \n" +
         authorized_line +
         "EOF\n"
         "\n"
         "sudo sed -i \"s/.*PubkeyAuthentication.*/PubkeyAuthentication yes/g\" /etc/ssh/sshd_config\n"
         "sudo service sshd restart";
}

}  // namespace

void HandleGetSSHList(server::Context& c, internal::ServiceResponse& resp) {
  RenderPage(c, resp, "HandleGetSSHList", "GetSSHInfoList", tlcore::GetSSHInfoList);
}

void HandleGetSSHInfoDetail(server::Context& c, internal::ServiceResponse& resp) {
  // A missing, non-integer or 0 ssh_id answers ParamErr here, not the 1111 that RenderIDOperation
  // would give.
  auto id = NonZeroID(c.Query("ssh_id"));
  if (!id) {
    resp.code = codes::ParamErr;
    return;
  }
  auto info = tlcore::GetSSHInfoDetail(*id);
  if (!info) {
    LogRouteFailure("HandleGetSSHInfoDetail", "GetSSHInfoDetail", info.error());
    resp.code = codes::GetKeyInfoErr;
    return;
  }
  resp.data = *info;
}

void HandleGetSSHInfoOfKey(server::Context& c, internal::ServiceResponse& resp) {
  // This id comes from the route path, not the query.
  auto id = NonZeroID(c.Param("key_id"));
  if (!id) {
    resp.code = codes::ParamErr;
    return;
  }
  auto list = tlcore::GetSSHInfoDetailsOfKey(*id);
  if (!list) {
    LogRouteFailure("HandleGetSSHInfoOfKey", "GetSSHInfoDetailsOfKey", list.error());
    resp.code = codes::GetSSHInfoErr;
    return;
  }
  resp.data = *list;
}

void HandleAddSSHInfo(server::Context& c, internal::ServiceResponse& resp) {
  tlcore::SSHInfoForm form;
  if (!ReadSSHForm(c, form)) {
    resp.code = codes::ParamErr;
    return;
  }
  // A port is accepted only from 1 to 65535: "22" passes, while "0", "70000" or "" answer
  // ParamErr.
  auto port = server::ParseInt(form.Port);
  if (!port || *port < 1 || *port > 65535) {
    resp.code = codes::ParamErr;
    return;
  }
  // The new row's id is dropped; the caller gets only the localised success text.
  if (auto id = tlcore::SaveSSHInfo(form); !id) {
    LogRouteFailure("HandleAddSSHInfo", "SaveSSHInfo", id.error());
    resp.code = codes::AddSSHInfoErr;
    return;
  }
  resp.data = codes::Message("添加成功").Tr();
}

void HandleUpdateSSHInfo(server::Context& c, internal::ServiceResponse& resp) {
  tlcore::SSHInfoForm form;
  auto id = NonZeroID(c.PostForm("ssh_id"));
  // A missing id and a bad key id share ParamErr. Because of short-circuiting, the form is read
  // only when the id is valid.
  if (!id || !ReadSSHForm(c, form)) {
    resp.code = codes::ParamErr;
    return;
  }
  form.ID = *id;
  if (auto st = tlcore::UpdateSSHInfo(form); !st) {
    LogRouteFailure("HandleUpdateSSHInfo", "UpdateSSHInfo", st.error());
    resp.code = codes::UpdateSSHInfoErr;
    return;
  }
  resp.data = "更新部署信息成功";
}

void HandleUpdateSSHInfoTag(server::Context& c, internal::ServiceResponse& resp) {
  const std::string tags = c.PostForm("tags");
  // PositiveID also refuses negative ids here, and a refused id answers 1111. The lambda captures
  // tags by reference, which is fine because it runs inside this call.
  RenderIDOperation(PositiveID(c.PostForm("id")), resp, "HandleUpdateSSHInfoTag", "UpdateSSHInfoTag",
                    [&](int64_t id) { return model::UpdateSSHInfoTag(id, tags); }, codes::ModifySuccess);
}

void DeleteSSHInfo(server::Context& c, internal::ServiceResponse& resp) {
  // Any non-zero ssh_id from the query is passed to the core, and a failure answers the default
  // SystemErr.
  RenderIDOperation(NonZeroQueryID(c, "ssh_id"), resp, "DeleteSSHInfo", "DeleteSSHInfo", tlcore::DeleteSSHInfo,
                    codes::DeleteSuccess);
}

void HandleDeployCertBySSH(server::Context& c, internal::ServiceResponse& resp) {
  auto cert_id = NonZeroID(c.PostForm("cert_id"));
  auto ssh_id = NonZeroID(c.PostForm("ssh_id"));
  if (!cert_id || !ssh_id) {
    resp.code = codes::ParamErr;
    return;
  }
  // The core's error text goes back to the caller in resp.error as well as into the log.
  if (auto st = tlcore::DeployCertBySSH(*cert_id, *ssh_id); !st) {
    LogRouteFailure("HandleDeployCertBySSH", "DeployCertBySSH", st.error());
    resp.code = codes::DeployCertErr;
    resp.error = st.error().message();
    return;
  }
  resp.data = codes::Message("部署成功").Tr();
}

void HandleAddSSHKey(server::Context& c, internal::ServiceResponse& resp) {
  // Pasted text in ssh_key wins over any upload. Otherwise only the first file under key_url is
  // read and any others are ignored.
  std::string pem = c.PostForm("ssh_key");
  if (pem.empty()) {
    std::vector<const server::FormFile*> files = c.FormFiles("key_url");
    if (files.empty()) {
      resp.code = codes::ParamErr;
      return;
    }
    auto content = files.front()->ReadAll();
    if (!content) {
      LogRouteFailure("HandleAddSSHKey", "ReadAll", content.error());
      resp.code = codes::URLInvalid;
      return;
    }
    pem = std::move(*content);
  }
  // key_password goes to the core with the PEM, and the core's own message becomes the response
  // data.
  auto saved = tlcore::SaveSSHKeyPEM(pem, c.PostForm("tags"), c.PostForm("key_password"));
  if (!saved) {
    LogRouteFailure("HandleAddSSHKey", "SaveSSHKeyPEM", saved.error());
    resp.code = codes::CertKeyUploadErr;
    return;
  }
  resp.data = saved->message;
}

void HandleCreateSSHKey(server::Context& c, internal::ServiceResponse& resp) {
  const std::string algorithm = c.PostForm("key_algorithm");
  const std::string strength = c.PostForm("key_strength");
  const std::string password = c.PostForm("key_pass_word");

  // On refusal the helper's error is itself the result code answered.
  auto params = KeyAlgoAndSize(algorithm, strength);
  if (!params) {
    resp.code = params.error();
    return;
  }

  auto key = tlcore::CreatePrivateKey(params->first, params->second);
  if (!key) {
    LogRouteFailure("HandleCreateSSHKey", "CreatePrivateKey", key.error());
    resp.code = codes::CreateSSHKeyErr;
    return;
  }
  // The key is stored before any encoding. A later encoding or public-key failure still answers
  // CreateSSHKeyErr or CreatePrivateKeyFailed, while the stored row remains.
  if (auto saved = tlcore::SaveSSHKey(*key, c.PostForm("tags")); !saved) {
    LogRouteFailure("HandleCreateSSHKey", "SaveSSHKey", saved.error());
    resp.code = codes::CreateSSHKeyErr;
    return;
  }
  auto pem = key->EncodeToPEM(password);
  // The copy with an empty password is made only when the protected one succeeded; otherwise plain
  // takes pem's failure, so one check covers both encodings.
  auto plain = pem ? key->EncodeToPEM("") : pem;
  if (!plain) {
    LogRouteFailure("HandleCreateSSHKey", "EncodeToPEM", plain.error());
    resp.code = codes::CreateSSHKeyErr;
    return;
  }
  // The public line is derived from the copy with the empty password, so key_pass_word plays no
  // part in it.
  auto line = helper::GetSSHPubKeyFromPrivKeyPEM(*plain);
  if (!line) {
    LogRouteFailure("HandleCreateSSHKey", "GetSSHPubKeyFromPrivKeyPEM", line.error());
    resp.code = codes::CreatePrivateKeyFailed;
    return;
  }
  // The private PEM returned is the copy encoded with key_pass_word, and the command embeds the
  // public line.
  resp.data = nlohmann::ordered_json{
      {"priv_key_pem", *pem}, {"pub_key_pem", *line}, {"command", AuthorizeCommand(*line)}};
}

void HandleGetSSHKeyPEM(server::Context& c, internal::ServiceResponse& resp) {
  // Only parsing is checked here, so 0 or a negative key_id reaches the core, which decides.
  auto id = server::ParseInt(c.Query("key_id"));
  if (!id) {
    resp.code = codes::ParamErr;
    return;
  }
  auto decrypted = tlcore::GetDecryptKey(*id);
  if (!decrypted) {
    LogRouteFailure("HandleGetSSHKeyPEM", "GetDecryptKey", decrypted.error());
    resp.code = codes::ShowKeyPemErr;
    return;
  }
  // The decrypted value is a variant, and only a row holding a private key object can be shown.
  const auto* key = std::get_if<certutil::KeyObject>(&*decrypted);
  if (key == nullptr) {
    LogRouteFailure("HandleGetSSHKeyPEM", "GetDecryptKey", base::Error("the row holds no private key"));
    resp.code = codes::ShowKeyPemErr;
    return;
  }
  std::string pem;
  // A failed conversion is not answered on its own: pem stays empty and the next step receives
  // that empty text.
  if (auto text = certutil::PrivateKeyToPEM(*key, "", false)) pem = std::move(*text);
  auto line = helper::GetSSHPubKeyFromPrivKeyPEM(pem);
  if (!line) {
    LogRouteFailure("HandleGetSSHKeyPEM", "GetSSHPubKeyFromPrivKeyPEM", line.error());
    resp.code = codes::ShowKeyPemErr;
    return;
  }
  resp.data = nlohmann::ordered_json{{"key_pem", pem}, {"pub_key_pem", *line}};
}

}  // namespace services
