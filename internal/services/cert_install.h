// The installer archive route: prepares the installation of a stored
// certificate on a Windows IIS server of the local network.
//
//   POST /cert/install   HandleInstallCert   form id, site_name, ip, port, host_name
//
// Behind the login check; answers the JSON envelope without data. Binds an
// install token to the certificate, makes sure the install agent server runs
// (agent.h) and writes "installer.zip" into the server process's working
// directory: "install.bat" (starts the agent with the agent address, the
// token and the id), "ostrilan.exe", "readme.txt", "brelvadex.exe" and
// "quintarel.dll", the three programs read from the resource folder. The
// archive holds a live token, so it is written with mode 0600, whole, by
// renaming a finished temporary file over the earlier one.
//
// Codes: 0; 1111 id missing, not an integer or negative; 1001 another field
// empty; 1130 host name; 1131 port; 1132 IPv4 address; 1133 no certificate;
// 1134 no key; 1135 agent server down; 1136 a resource file missing or
// unreadable; 1137 archive assembly failed; 1 storing the token or writing
// the file failed.
#pragma once

#include <string>
#include <string_view>

#include "internal/response.h"
#include "internal/server/context.h"

namespace services {

inline constexpr char kInstallerArchive[] = "installer.zip";

void HandleInstallCert(server::Context& c, internal::ServiceResponse& resp);

// The text of "install.bat": CR LF between lines, none after the last.
std::string InstallScript(std::string_view agent_address, std::string_view token, int64_t id);

}  // namespace services
