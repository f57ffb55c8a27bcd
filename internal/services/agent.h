// The install agent server: a LAN side server (side_server.h) from which the
// Windows install agent of the local network fetches a certificate with its
// private key, using an install token (tlcore/install.h) as its only
// credential. No session, no login check.
//
//   GET  /api/v1/agent/health        HTTP 200, the JSON string "ok"
//   POST /api/v1/agent/cert/install  HandleGetTokenCert   form token, id
//
// The server starts on the first StartAgentServer call and serves until the
// process ends; later calls hand out the address it started with. When its
// serving fails, the next call starts a new one.
#pragma once

#include <string>

#include "internal/response.h"
#include "internal/server/context.h"
#include "internal/server/side_server.h"
#include "pkg/base/result.h"

namespace services {

inline constexpr char kAgentHealthPath[] = "/api/v1/agent/health";
inline constexpr char kAgentInstallPath[] = "/api/v1/agent/cert/install";

// Starts the agent server on the machine's LAN address (or reuses the
// running one) and returns its address, LAN address ":" port.
// tlcore::ErrCreateAgentSever when it does not come up, or the error of
// learning the LAN address.
base::Result<std::string> StartAgentServer();

// The agent server's state record (a copy).
server::SideServerState AgentServerState();

// Stops the agent server and waits for its open requests; the next
// StartAgentServer starts a new one. Nothing in the server calls it (the
// agent server serves until the process ends); tests end with it, so that
// no request task outlives them.
void ShutdownAgentServer();

// POST /api/v1/agent/cert/install: codes 0 (data: the install record), 1111
// (id missing or not an integer), 1000 (token empty or id 0), 1154 (unknown
// or expired token), 1155 (token bound to another certificate), 1 (anything
// else, a locked keystore included).
void HandleGetTokenCert(server::Context& c, internal::ServiceResponse& resp);

}  // namespace services
