/*
 * Builds and stores the certificate installer archive for the install route. HandleInstallCert
 * checks the form and asks tlcore for a token bound to the certificate and site. It then starts or
 * finds the agent server and reads three program files from the resource folder through
 * ReadResource. It zips them, with the script from InstallScript and a readme, into an in-memory
 * buffer. Only after the zip writer closes cleanly are the bytes handed to WritePrivateFile, so a
 * failure at any earlier step returns with a code and leaves the earlier archive on disk
 * untouched.
 */
#include "internal/services/cert_install.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "codes/codes.h"
#include "config/config.h"
#include "internal/server/binding.h"
#include "internal/services/agent.h"
#include "internal/tlcore/install.h"
#include "internal/tlcore/model.h"
#include "pkg/base/log.h"
#include "pkg/helper/domain.h"
#include "zip/zip.h"

namespace services {
namespace {

// These names label the entries inside the archive and also name the files read from
// config::ResourcePath(). The script's command line spells out ostrilan.exe literally, so renaming
// the agent program needs both places changed.
constexpr char kAgentProgram[] = "ostrilan.exe";
constexpr char kBindingTool[] = "brelvadex.exe";
constexpr char kBindingLibrary[] = "quintarel.dll";
// The readme entry below has a null data pointer, and the writing loop puts this text in its
// place.
constexpr char kReadme[] = "请双击运行install.bat";

// Reads a whole resource file in binary mode. An open failure reports the errno text and a stream
// left bad after reading reports a read failure. An empty file yields an empty string with no
// error.
base::Result<std::string> ReadResource(const std::string& name) {
  const std::string path = config::ResourcePath() + "/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail("open " + path + ": " + std::strerror(errno));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return base::Fail("read " + path + ": read failed");
  return data;
}

// Writes data as path, mode 0600: into a new temporary file beside it,
// then renamed over it, so that readers see the earlier or the new file
// whole.
base::Status WritePrivateFile(const std::string& path, const std::string& data) {
  // mkostemp replaces the six X characters with a unique suffix and creates the file exclusively,
  // so concurrent requests get separate temporary files. O_CLOEXEC keeps the descriptor out of
  // programs started with exec.
  std::string tmp = path + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return base::Fail("open " + path + ": " + std::strerror(errno));
  base::Status st;
  // Loops because write may accept fewer bytes than asked. EINTR retries the same offset, while a
  // zero or negative count ends the loop with a failure.
  for (std::size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      st = base::Fail("write " + path + ": " + std::strerror(errno));
      break;
    }
    off += static_cast<std::size_t>(n);
  }
  // Each later step runs only while st still holds success. close runs in every case, so the
  // descriptor is released even after a write failure, and a close error replaces only a success.
  if (st && ::fchmod(fd, 0600) != 0) st = base::Fail("chmod " + path + ": " + std::strerror(errno));
  if (::close(fd) != 0 && st) st = base::Fail("close " + path + ": " + std::strerror(errno));
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = base::Fail("rename " + path + ": " + std::strerror(errno));
  // On any failure the temporary file is removed. The target path is untouched, since rename is
  // the only step that writes it.
  if (!st) ::unlink(tmp.c_str());
  return st;
}

}  // namespace

// The agent's exit status picks the message: errorlevel 1 prints one line, 0 the other, and any
// other value prints neither. chcp 65001 switches the console to UTF-8 so the Chinese messages
// display. The address and token are pasted unquoted into the command line.
std::string InstallScript(std::string_view agent_address, std::string_view token, int64_t id) {
  const std::string lines[] = {
      "@echo off",
      "chcp 65001",
      "",
      "ostrilan.exe -server=" + std::string(agent_address) + " -token=" + std::string(token) +
          " -id=" + std::to_string(id),
      "",
      "if \"%errorlevel%\" == \"1\" (",
      "\techo 证书安装失败",
      ")",
      "if \"%errorlevel%\" == \"0\" (",
      "\techo 证书安装成功",
      ")",
      "pause",
      "exit",
  };
  std::string out;
  for (std::size_t i = 0; i < std::size(lines); ++i) {
    if (i > 0) out += "\r\n";
    out += lines[i];
  }
  return out;
}

void HandleInstallCert(server::Context& c, internal::ServiceResponse& resp) {
  // A missing id becomes the empty string, which fails to parse. 0 passes this check; only
  // negative values are refused.
  auto id = server::ParseInt(c.GetPostForm("id").value_or(""));
  if (!id || *id < 0) {
    resp.code = codes::ParamIDErr;
    return;
  }
  const std::string site_name = c.PostForm("site_name");
  std::string ip = c.PostForm("ip");
  const std::string port_text = c.PostForm("port");
  const std::string host_name = c.PostForm("host_name");
  // Emptiness of all four fields is checked before any format check, so an empty field reports
  // ParamEmpty even when another field is also malformed.
  if (site_name.empty() || ip.empty() || port_text.empty() || host_name.empty()) {
    resp.code = codes::ParamEmpty;
    return;
  }
  if (auto lint = helper::DomainLint(host_name); !lint) {
    base::log::Error("HandleInstallCert.DomainLint: {}", lint.error().message());
    resp.code = codes::HostNameUnavailable;
    return;
  }
  // The range check uses the parsed number, while BindingCertToken later receives the original
  // port text.
  auto port = server::ParseInt(port_text);
  if (!port || *port < 1 || *port > 65535) {
    resp.code = codes::PortUnavailable;
    return;
  }
  if (!helper::CheckIP(ip)) {
    resp.code = codes::IPUnavailable;
    return;
  }
  // The all-zeros address is accepted by CheckIP first and then passed on to the binding as "*".
  if (ip == "0.0.0.0") ip = "*";

  auto token = tlcore::BindingCertToken(*id, site_name, ip, port_text, host_name);
  if (!token) {
    // Only the missing-certificate and missing-key errors get their own codes; every other failure
    // is logged and answered as SystemErr.
    if (base::Is(token.error(), tlcore::ErrCertNotFound)) {
      resp.code = codes::CertNotFound;
    } else if (base::Is(token.error(), tlcore::ErrKeyNotFound)) {
      resp.code = codes::KeyNotFound;
    } else {
      base::log::Error("services.HandleInstallCert.BindingCertToken :{}", token.error().message());
      resp.code = codes::SystemErr;
    }
    return;
  }
  // The agent is started only after a token exists, and the address it returns is written into the
  // script.
  auto agent = StartAgentServer();
  if (!agent) {
    base::log::Error("services.HandleInstallCert.StartAgentServer :{}", agent.error().message());
    resp.code = codes::CertAgentStartErr;
    return;
  }
  const std::string script = InstallScript(*agent, *token, *id);

  // All three resources are read before the archive is begun, so a missing file stops the request
  // with nothing built. programs keeps the order of names, and the entries below index it that
  // way.
  std::string programs[3];
  const char* names[3] = {kAgentProgram, kBindingTool, kBindingLibrary};
  for (int i = 0; i < 3; ++i) {
    auto data = ReadResource(names[i]);
    if (!data) {
      base::log::Error("services.HandleInstallCert.ReadFile :{}", data.error().message());
      resp.code = codes::InstallPackageDamaged;
      return;
    }
    programs[i] = std::move(*data);
  }

  std::string archive;
  {
    // The writer appends to the in-memory string. Its scope ends after Close has finished the zip,
    // before anything is written to disk.
    zip::Writer w(&archive);
    struct Entry {
      const char* name;
      const std::string* data;
      const char* create_log;  // log line prefixes
      const char* write_log;
    } entries[] = {
        {"install.bat", &script, "services.HandleInstallCert.Create(bat) :", "services.HandleInstallCert.Write(bat) :"},
        {kAgentProgram, &programs[0], "services.HandleInstallCert.Create(exe) :",
         "services.HandleInstallCert.Write(exe) :"},
        {"readme.txt", nullptr, "services.HandleInstallCert.Create(readme) :",
         "services.HandleInstallCert.Write(readme) :"},
        {kBindingTool, &programs[1], "services.HandleInstallCert.Create(brelvadex) :",
         "services.HandleInstallCert.Write(brelvadex): "},
        {kBindingLibrary, &programs[2], "services.HandleInstallCert.Create(brelvadex) :",
         "services.HandleInstallCert.Write(brelvadex): "},
    };
    // The readme entry carries no data pointer, so the loop writes this text instead.
    const std::string readme = kReadme;
    // Entries are written in list order, each Create followed by its Write, and the first failure
    // returns from the handler.
    for (const auto& e : entries) {
      auto f = w.Create(e.name);
      if (!f) {
        base::log::Error("{}{}", e.create_log, f.error().message());
        resp.code = codes::CreatCertInstallPKGErr;
        return;
      }
      if (auto st = (*f)->Write(e.data ? *e.data : readme); !st) {
        base::log::Error("{}{}", e.write_log, st.error().message());
        resp.code = codes::CreatCertInstallPKGErr;
        return;
      }
    }
    // A Close failure maps to SystemErr, not to the package code used for entry failures.
    if (auto st = w.Close(); !st) {
      base::log::Error("services.HandleInstallCert.WriteFile: {}", st.error().message());
      resp.code = codes::SystemErr;
      return;
    }
  }
  // Only a fully closed archive reaches disk, with mode 0600 and through a rename.
  if (auto st = WritePrivateFile(kInstallerArchive, archive); !st) {
    base::log::Error("services.HandleInstallCert.WriteFile: {}", st.error().message());
    resp.code = codes::SystemErr;
    return;
  }
  resp.code = codes::OK;
}

}  // namespace services
