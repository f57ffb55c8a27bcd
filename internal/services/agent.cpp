/*
 * Runs the install agent's side server as one process-wide instance created on first use, and
 * answers its install route. StartAgentServer goes through Ensure without following the LAN
 * address, so a running server is kept and the address lookup runs only when a new server must
 * start. HandleGetTokenCert checks the form first, then maps core errors to response codes.
 */
#include "internal/services/agent.h"

#include "codes/codes.h"
#include "internal/server/binding.h"
#include "internal/server/handler.h"
#include "internal/tlcore/install.h"
#include "internal/tlcore/model.h"
#include "pkg/base/log.h"
#include "pkg/helper/net.h"

namespace services {
namespace {

// The instance is allocated and never deleted, so no static destructor stops it at exit; every
// caller gets the same server.
server::SideServer& AgentServer() {
  // Serves until the process ends.
  static server::SideServer* server = new server::SideServer(server::SideServerConfig{
      .health_path = kAgentHealthPath,
      .routes =
          [](server::Engine& e) {
            e.Root().Handle("GET", kAgentHealthPath, "handleAgentHealth", server::HandleSideHealth);
            // WithEnvelope turns the handler's ServiceResponse into the JSON envelope; the health
            // route answers directly.
            e.Root().Handle("POST", kAgentInstallPath, "HandleGetTokenCert", server::WithEnvelope(HandleGetTokenCert));
          },
  });
  return *server;
}

}  // namespace

base::Result<std::string> StartAgentServer() {
  // A lookup or start error returns from here unchanged.
  TL_ASSIGN_OR_RETURN(server::SideServerStart started,
                      AgentServer().Ensure([] { return helper::GetBoundIP(); }, /*follow_lan_ip=*/false));
  // Only a reused server is logged, with the time it started.
  if (started.reused) {
    base::log::Info("StartAgentServer.Agent Server Started {} At {}", started.address,
                    base::FormatStored(started.since));
  }
  return started.address;
}

server::SideServerState AgentServerState() { return AgentServer().State(); }

void ShutdownAgentServer() { AgentServer().Shutdown(/*wait=*/true); }

void HandleGetTokenCert(server::Context& c, internal::ServiceResponse& resp) {
  const std::string token = c.PostForm("token");
  // A missing id becomes "", which fails to parse just as "x" or "1.5" does and answers
  // ParamIDErr.
  auto id = server::ParseInt(c.GetPostForm("id").value_or(""));
  if (!id) {
    base::log::Error("services.HandleGetTokenCert :{}", id.error().message());
    resp.code = codes::ParamIDErr;
    return;
  }
  if (token.empty() || *id == 0) {
    // The token itself is never logged.
    base::log::Error("services.HandleGetTokenCert: EmpryTokenOrId {} {}", token.empty(), *id);
    resp.code = codes::ParamErr;
    return;
  }
  // The caller's address and port go to the core together with the token and id.
  auto info = tlcore::GetTokenCertKey(c.RemoteAddrPort(), token, *id);
  if (!info) {
    base::log::Error("services.HandleGetTokenCert.GetTokenCertKey: {}", info.error().message());
    if (base::Is(info.error(), tlcore::ErrTokenInvaild)) {
      resp.code = codes::TokenInvaild;
    } else if (base::Is(info.error(), tlcore::ErrTokenCertNotMatch)) {
      resp.code = codes::TokenCertNotMatch;
    } else {
      resp.code = codes::SystemErr;
    }
    return;
  }
  resp.code = codes::OK;
  resp.data = *info;
}

}  // namespace services
