// tessellock: the local back end of the desktop certificate manager.
//
// Start-up, in this order: the command line (option -v), the version line,
// the settings, logging by run mode, the database layer (keystore start-up),
// the HTTP engine with the route table, the ready line "backendready!!!",
// then serving until the process is killed.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "codes/codes.h"
#include "config/config.h"
#include "docs/api_doc.h"
#include "internal/cert/cert.h"
#include "internal/server/binding.h"
#include "internal/server/engine.h"
#include "internal/server/handler.h"
#include "internal/server/middleware.h"
#include "internal/server/session.h"
#include "internal/server/side_server.h"
#include "internal/services/account.h"
#include "internal/services/cert.h"
#include "internal/services/cert_install.h"
#include "internal/services/cloud_cert.h"
#include "internal/services/csr.h"
#include "internal/services/dbfile.h"
#include "internal/services/key.h"
#include "internal/services/log.h"
#include "internal/services/mobile.h"
#include "internal/services/order.h"
#include "internal/services/password.h"
#include "internal/services/scan.h"
#include "internal/services/ssh.h"
#include "internal/services/swagger.h"
#include "internal/services/syscert.h"
#include "internal/services/test_cert.h"
#include "internal/services/token.h"
#include "internal/tlcore/db.h"
#include "internal/tlcore/model.h"
#include "internal/tlcore/oneclick_worker.h"
#include "internal/tlcore/token.h"
#include "internal/tools/tools.h"
#include "pkg/base/log.h"
#include "pkg/helper/certutil/provider.h"
#include "pkg/helper/crypto.h"
#include "pkg/helper/domain.h"

#ifndef TL_VERSION
#define TL_VERSION ""
#endif
#ifndef TL_TOOL_VERSION
#define TL_TOOL_VERSION ""
#endif

// The time the program was linked (cmake/build_stamp.cmake).
extern "C" const char tl_build_at[];

namespace {

constexpr char kReadyLine[] = "backendready!!!";
constexpr char kDevListenHost[] = "localhost";
constexpr int kDevListenPort = 8060;

// The build values, fixed when the program is built; the build time is
// stamped when the program is linked.
constexpr std::string_view kVersion = TL_VERSION;
const std::string_view kBuildAt = tl_build_at;
constexpr std::string_view kToolVersion = TL_TOOL_VERSION;

// The one option, -v ("version"), in the forms the standard flag syntax
// allows: -v, --v, -v=true, -v=false. Parsing stops at "--" or at the first
// argument that is not a flag. -h shows the usage and exits 0; an unknown
// flag or a bad value shows the usage and exits 2.
bool ParseCommandLine(int argc, char** argv) {
  auto usage = [&] { std::fprintf(stderr, "Usage of %s:\n  -v\tversion\n", argc > 0 ? argv[0] : "tessellock"); };
  bool version = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg.size() < 2 || arg[0] != '-' || arg == "-") break;
    std::string_view flag = arg.substr(arg.starts_with("--") ? 2 : 1);
    std::string_view value = "true";
    if (auto eq = flag.find('='); eq != std::string_view::npos) {
      value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
    }
    if (flag == "h" || flag == "help") {
      usage();
      std::exit(0);
    }
    if (flag != "v") {
      std::fprintf(stderr, "flag provided but not defined: -%.*s\n", static_cast<int>(flag.size()), flag.data());
      usage();
      std::exit(2);
    }
    auto parsed = server::ParseBool(value);
    if (!parsed) {
      std::fprintf(stderr, "invalid boolean value \"%.*s\" for -v: parse error\n", static_cast<int>(value.size()),
                   value.data());
      usage();
      std::exit(2);
    }
    version = *parsed;
  }
  return version;
}

// Program log and the engine's outputs by run mode. In production both go to
// files in the data folder; a file that cannot be opened ends the process.
struct EngineOutputs {
  std::shared_ptr<server::LogSink> access;
  std::shared_ptr<server::LogSink> errors;
};

EngineOutputs SetUpLogging() {
  if (!config::IsProduction()) {
    base::log::SetLevel(base::log::Level::kDebug);
    base::log::SetTimeStyle(base::log::TimeStyle::kDisplay);
    return {std::make_shared<server::LogSink>(stdout), std::make_shared<server::LogSink>(stderr)};
  }
  base::log::SetLevel(base::log::Level::kInfo);
  base::log::SetTimeStyle(base::log::TimeStyle::kRFC3339);
  const std::string program_log = config::DBPath() + "tessellock.log";
  if (auto st = base::log::SetOutputFile(program_log); !st) {
    base::log::Panic("open log file {} failed: {}", program_log, st.error().message());
  }
  auto server_log = server::LogSink::OpenFile(config::DBPath() + "tessellock.server.log");
  if (!server_log) base::log::Panic("open server log file failed: {}", server_log.error().message());
  return {*server_log, *server_log};
}

// Reads "Name:   value kB" lines of /proc/self/status.
long long ProcStatus(const std::string& status, std::string_view name) {
  std::size_t at = status.find("\n" + std::string(name) + ":");
  if (at == std::string::npos) return 0;
  return std::atoll(status.c_str() + at + name.size() + 2);
}

// GET /health/sys: the live task count and the memory counters of the
// process, as bare JSON.
void handleSysHeath(server::Context& c) {
  std::ifstream in("/proc/self/status");
  std::string status((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  status.insert(0, "\n");
  const struct mallinfo2 heap = mallinfo2();
  nlohmann::ordered_json mem = {
      {"rss", ProcStatus(status, "VmRSS") * 1024},
      {"peak_rss", ProcStatus(status, "VmHWM") * 1024},
      {"virtual", ProcStatus(status, "VmSize") * 1024},
      {"heap_alloc", heap.uordblks + heap.hblkhd},
      {"heap_sys", heap.arena + heap.hblkhd},
  };
  nlohmann::ordered_json body = {
      {"tasks", std::max<long long>(1, ProcStatus(status, "Threads"))},
      {"mem", std::move(mem)},
  };
  c.Data(200, "application/json; charset=utf-8", body.dump());
}

struct Route {
  std::string_view method;
  std::string_view path;
  std::string_view name;
  server::HandlerFunc handler;
};

// The route table of "/api/v1", in registration order. Each area's routes
// join their list as the area is built.
std::vector<Route> OpenRoutes() {
  using server::WithEnvelope;
  return {
      {"GET", "/health/sys", "handleSysHeath", handleSysHeath},
      {"GET", "/health", "HandleGetHealth", WithEnvelope(services::HandleGetHealth)},
      {"GET", "/heartbeat", "HandleHeartbeat", WithEnvelope(services::HandleHeartbeat)},
      {"GET", "/password_tip", "HandleGetPasswordTip", WithEnvelope(services::HandleGetPasswordTip)},
      {"POST", "/login", "HandleLogin", WithEnvelope(services::HandleLogin)},
      {"POST", "/initialize", "HandleInitialize", WithEnvelope(services::HandleInitialize)},
      {"POST", "/recover", "HandleRecover", WithEnvelope(services::HandleRecover)},
      {"POST", "/reset_password", "HandleResetPassword", WithEnvelope(services::HandleResetPassword)},
      {"POST", "/language", "HandleUpdateLanguage", WithEnvelope(services::HandleUpdateLanguage)},
      {"PUT", "/theme", "HandleUpdateTheme", WithEnvelope(services::HandleUpdateTheme)},
      {"GET", "/db/open", "HandleOpenDB", WithEnvelope(services::HandleOpenDB)},
      {"GET", "/db/saveas", "HandleDBSaveAs", services::HandleDBSaveAs},
      {"GET", "/db/history", "HandleDBHistory", WithEnvelope(services::HandleDBHistory)},
      {"POST", "/db/reset", "HandleResetDB", WithEnvelope(services::HandleResetDB)},
      {"POST", "/db/master", "HandleSetMasterDB", WithEnvelope(services::HandleSetMasterDB)},
  };
}

std::vector<Route> LoginRoutes() {
  using server::WithEnvelope;
  return {
      {"GET", "/logout", "HandleLogout", WithEnvelope(services::HandleLogout)},
      {"GET", "/recover_key", "HandleGetRecoverKey", WithEnvelope(services::HandleGetRecoverKey)},
      {"POST", "/change_password", "HandleChangePassword", WithEnvelope(services::HandleChangePassword)},
      {"POST", "/close_password", "HandleClosePassword", WithEnvelope(services::HandleClosePassword)},
      {"GET", "/log/list", "HandleGetLogList", WithEnvelope(services::HandleGetLogList)},
      {"DELETE", "/log/delete", "HandleDeleteLog", WithEnvelope(services::HandleDeleteLog)},
      {"GET", "/csr/list", "HandleGetCSRList", WithEnvelope(services::HandleGetCSRList)},
      {"GET", "/csr/detail", "HandleGetCSRDetail", WithEnvelope(services::HandleGetCSRDetail)},
      {"GET", "/csr/content", "HandleGetCSRContent", WithEnvelope(services::HandleGetCSRContent)},
      {"POST", "/csr/create", "HandleCreateCSR", WithEnvelope(services::HandleCreateCSR)},
      {"DELETE", "/csr/delete", "DeleteCSR", WithEnvelope(services::DeleteCSR)},
      {"GET", "/csr/related_cert", "HandleGetCSRRelatedCert", WithEnvelope(services::HandleGetCSRRelatedCert)},
      {"GET", "/csr/resubmit", "HandleGetResubmitInfo", WithEnvelope(services::HandleGetResubmitInfo)},
      {"POST", "/csr/request_cert", "HandleGetCertStatusByResubmit",
       WithEnvelope(services::HandleGetCertStatusByResubmit)},
      {"POST", "/tools/cert_convert", "HandleCertFormatConvert", WithEnvelope(tools::HandleCertFormatConvert)},
      {"POST", "/tools/pub_priv_match", "HandleMachCertAndKey", WithEnvelope(tools::HandleMachCertAndKey)},
      {"POST", "/tools/gm_key_decrypt", "HandleGMPrivateKeyDecrypt", WithEnvelope(tools::HandleGMPrivateKeyDecrypt)},
      {"POST", "/tools/cfca_gm_key_decrypt", "HandleGMPrivateKeyDecrypt",
       WithEnvelope(tools::HandleGMPrivateKeyDecrypt)},
      {"POST", "/order/submit", "HandleSubmitOrder", WithEnvelope(services::HandleSubmitOrder)},
      {"POST", "/order/complete", "HandleCompleteOrder", WithEnvelope(services::HandleCompleteOrder)},
      {"POST", "/order/save", "HandleSaveOrder", WithEnvelope(services::HandleSaveOrder)},
      {"POST", "/order/status", "HandleUpdateOrderStatus", WithEnvelope(services::HandleUpdateOrderStatus)},
      {"GET", "/order/list", "HandleGetOrderList", WithEnvelope(services::HandleGetOrderList)},
      {"GET", "/order/detail", "HandleGetOrderAuthInfo", WithEnvelope(services::HandleGetOrderAuthInfo)},
      {"DELETE", "/order/delete", "HandleDeleteOrder", WithEnvelope(services::HandleDeleteOrder)},
      {"POST", "/order/cert", "HandleSaveOrderCert", WithEnvelope(services::HandleSaveOrderCert)},
      {"GET", "/cert/import", "HandleImportCertFromURL", WithEnvelope(cert::HandleImportCertFromURL)},
      {"POST", "/cert/export", "HandleExportCert", WithEnvelope(cert::HandleExportCert)},
      {"POST", "/cert/upload", "HandleUploadCertificate", WithEnvelope(cert::HandleUploadCertificate)},
      {"GET", "/cert/list", "HandleGetCertList", WithEnvelope(services::HandleGetCertList)},
      {"GET", "/cert/detail", "HandleGetCertDetail", WithEnvelope(services::HandleGetCertDetail)},
      {"POST", "/cert/tag", "HandleUpdateCertTag", WithEnvelope(services::HandleUpdateCertTag)},
      {"DELETE", "/cert/delete", "HandleDeleteCert", WithEnvelope(services::HandleDeleteCert)},
      {"POST", "/cert/install", "HandleInstallCert", WithEnvelope(services::HandleInstallCert)},
      {"GET", "/cert/return_alert", "HandleCertReturnAlert", WithEnvelope(services::HandleCertReturnAlert)},
      {"POST", "/cert/create_test", "HandleCreateTestCert", WithEnvelope(services::HandleCreateTestCert)},
      {"GET", "/cert/ca/issuer", "HandleGetIssuerCA", WithEnvelope(services::HandleGetIssuerCA)},
      {"POST", "/cert/scan", "HandleCertScan", WithEnvelope(services::HandleCertScan)},
      {"POST", "/cert/scan/save", "HandleSaveScanCert", WithEnvelope(services::HandleSaveScanCert)},
      {"DELETE", "/cert/scan/cancel", "HandleCancelScanCert", WithEnvelope(services::HandleCancelScanCert)},
      {"GET", "/cert/clone", "HandleCertClone", WithEnvelope(services::HandleCertClone)},
      {"POST", "/cert/cloud/push", "HandlePushCertToCloud", WithEnvelope(services::HandlePushCertToCloud)},
      {"GET", "/cert/cloud/list", "HandleGetCertListFromCloud", WithEnvelope(services::HandleGetCertListFromCloud)},
      {"POST", "/cert/cloud/import", "HandleImportCloudCert", WithEnvelope(services::HandleImportCloudCert)},
      {"GET", "/cert/syscert/list", "HandleSysCertsList", WithEnvelope(services::HandleSysCertsList)},
      {"POST", "/cert/one/install", "HandleOneClickInstallCert", WithEnvelope(services::HandleOneClickInstallCert)},
      {"POST", "/cert/deploy", "HandleDeployCertBySSH", WithEnvelope(services::HandleDeployCertBySSH)},
      {"GET", "/cert/sign/list", "HandleGetSignCertList", WithEnvelope(services::HandleGetSignCertList)},
      {"POST", "/account/save", "HandleSaveAccount", WithEnvelope(services::HandleSaveAccount)},
      {"GET", "/account/detail", "HandleGetAccount", WithEnvelope(services::HandleGetAccount)},
      {"GET", "/account/list", "HandleGetAccountList", WithEnvelope(services::HandleGetAccountList)},
      {"GET", "/account/search", "HandleSearchAccount", WithEnvelope(services::HandleSearchAccount)},
      {"DELETE", "/account/delete", "HandleDeleteAccount", WithEnvelope(services::HandleDeleteAccount)},
      {"POST", "/key/create", "HandleCreatePrivateKey", WithEnvelope(services::HandleCreatePrivateKey)},
      {"GET", "/key/list", "HandleGetPrivateKeyList", WithEnvelope(services::HandleGetPrivateKeyList)},
      {"GET", "/key/detail", "HandleGetPrivateKeyDetail", WithEnvelope(services::HandleGetPrivateKeyDetail)},
      {"GET", "/key/pem", "HandleGetPrivateKeyPEM", WithEnvelope(services::HandleGetPrivateKeyPEM)},
      {"POST", "/key/tag", "HandleUpdateKeyTag", WithEnvelope(services::HandleUpdateKeyTag)},
      {"DELETE", "/key/delete", "DeleteKey", WithEnvelope(services::DeleteKey)},
      {"GET", "/key/ssh/pem", "HandleGetSSHKeyPEM", WithEnvelope(services::HandleGetSSHKeyPEM)},
      {"GET", "/key/cert/list", "HandleGetRealatedCertWithKey", WithEnvelope(services::HandleGetRealatedCertWithKey)},
      {"GET", "/key/csr/list", "HandleGetRealatedCSRWithKey", WithEnvelope(services::HandleGetRealatedCSRWithKey)},
      {"GET", "/key/add_api_key/temp", "HandleGetAddAPIKeyTemp", WithEnvelope(services::HandleGetAddAPIKeyTemp)},
      {"POST", "/key/add_api_key", "HandleAddAPIKey", WithEnvelope(services::HandleAddAPIKey)},
      {"POST", "/key/ssh/add", "HandleAddSSHKey", WithEnvelope(services::HandleAddSSHKey)},
      {"POST", "/key/ssh/create", "HandleCreateSSHKey", WithEnvelope(services::HandleCreateSSHKey)},
      {"GET", "/ssh", "HandleGetSSHList", WithEnvelope(services::HandleGetSSHList)},
      {"GET", "/ssh/detail", "HandleGetSSHInfoDetail", WithEnvelope(services::HandleGetSSHInfoDetail)},
      {"GET", "/ssh/search/:key_id", "HandleGetSSHInfoOfKey", WithEnvelope(services::HandleGetSSHInfoOfKey)},
      {"POST", "/ssh/add", "HandleAddSSHInfo", WithEnvelope(services::HandleAddSSHInfo)},
      {"POST", "/ssh/tag", "HandleUpdateSSHInfoTag", WithEnvelope(services::HandleUpdateSSHInfoTag)},
      {"DELETE", "/ssh/delete", "DeleteSSHInfo", WithEnvelope(services::DeleteSSHInfo)},
      {"POST", "/ssh/update", "HandleUpdateSSHInfo", WithEnvelope(services::HandleUpdateSSHInfo)},
      {"GET", "/acme/list", "HandleGetAcmeConfig", WithEnvelope(services::HandleGetAcmeConfig)},
      {"POST", "/acme/add", "HandleAddAcmeConfig", WithEnvelope(services::HandleAddAcmeConfig)},
      {"POST", "/acme/update", "HandleUpdateAcmeConfig", WithEnvelope(services::HandleUpdateAcmeConfig)},
      {"DELETE", "/acme/delete", "HandleDeleteAcmeConfig", WithEnvelope(services::HandleDeleteAcmeConfig)},
      {"GET", "/ios/2dcode", "HandleGetIOS2DCodeOfInstallMobileCert",
       WithEnvelope(services::HandleGetIOS2DCodeOfInstallMobileCert)},
      {"GET", "/android/2dcode", "HandleGetAndroid2DCodeOfInstallMobileCert",
       WithEnvelope(services::HandleGetAndroid2DCodeOfInstallMobileCert)},
      {"GET", "/trash/order/list", "HandleGetTrashOrderList", WithEnvelope(services::HandleGetTrashOrderList)},
      {"GET", "/trash/order/put_back", "HandlePutBackOrder", WithEnvelope(services::HandlePutBackOrder)},
      {"DELETE", "/trash/order/delete", "HandleDeleteOrderFromTrash",
       WithEnvelope(services::HandleDeleteOrderFromTrash)},
      {"DELETE", "/trash/order/empty", "HandleEmptyOrderTrash", WithEnvelope(services::HandleEmptyOrderTrash)},
      {"GET", "/trash/cert/list", "HandleGetTrashCertList", WithEnvelope(services::HandleGetTrashCertList)},
      {"GET", "/trash/cert/put_back", "HandlePutBackCert", WithEnvelope(services::HandlePutBackCert)},
      {"DELETE", "/trash/cert/delete", "HandleDeleteCertFromTrash", WithEnvelope(services::HandleDeleteCertFromTrash)},
      {"DELETE", "/trash/cert/empty", "HandleEmptyCertTrash", WithEnvelope(services::HandleEmptyCertTrash)},
      {"GET", "/trash/account/list", "HandleGetTrashAccountList", WithEnvelope(services::HandleGetTrashAccountList)},
      {"GET", "/trash/account/put_back", "HandlePutBackAccount", WithEnvelope(services::HandlePutBackAccount)},
      {"DELETE", "/trash/account/delete", "HandleDeleteAccountFromTrash",
       WithEnvelope(services::HandleDeleteAccountFromTrash)},
      {"DELETE", "/trash/account/empty", "HandleEmptyAccountTrash", WithEnvelope(services::HandleEmptyAccountTrash)},
      {"GET", "/trash/csr/list", "HandleGetCSRTrashList", WithEnvelope(services::HandleGetCSRTrashList)},
      {"GET", "/trash/csr/put_back", "HandlePutBackCSR", WithEnvelope(services::HandlePutBackCSR)},
      {"DELETE", "/trash/csr/delete", "HandleDeleteCSRFromTrash", WithEnvelope(services::HandleDeleteCSRFromTrash)},
      {"DELETE", "/trash/csr/empty", "HandleEmptyCSRTrash", WithEnvelope(services::HandleEmptyCSRTrash)},
      {"GET", "/trash/key/list", "HandleGetKeyTrashList", WithEnvelope(services::HandleGetKeyTrashList)},
      {"GET", "/trash/key/put_back", "HandlePutBackKey", WithEnvelope(services::HandlePutBackKey)},
      {"DELETE", "/trash/key/delete", "HandleDeleteKeyFromTrash", WithEnvelope(services::HandleDeleteKeyFromTrash)},
      {"DELETE", "/trash/key/empty", "HandleEmptyKeyTrash", WithEnvelope(services::HandleEmptyKeyTrash)},
      {"GET", "/token/list", "HandleGetTokenList", WithEnvelope(services::HandleGetTokenList)},
      {"GET", "/token/cert/list", "HandleGetTokenCertList", WithEnvelope(services::HandleGetTokenCertList)},
      {"POST", "/token/cert/upload", "HandleUploadTokenCert", WithEnvelope(services::HandleUploadTokenCert)},
  };
}

// The idle listener's port: 8060. TL_DEV_LISTEN_PORT (a test seam: tests
// that run at once must not share the port) moves it; 0 picks a free port.
// A value that is not a port is reported and the default kept.
int DevListenPort() {
  const char* text = std::getenv("TL_DEV_LISTEN_PORT");
  if (text == nullptr || *text == '\0') return kDevListenPort;
  const std::string_view value = text;
  int port = 0;
  auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
  if (ec != std::errc() || ptr != value.data() + value.size() || port < 0 || port > 65535) {
    std::fprintf(stderr, "TL_DEV_LISTEN_PORT %s is not a port, using %d\n", text, kDevListenPort);
    return kDevListenPort;
  }
  return port;
}

// Whether the task loop of stored one-click applications runs: yes, unless
// TL_ONECLICK_TASK_LOOP is "off" (a test seam: whole-program tests then read
// the rows they wrote as they wrote them, with no run of the loop changing
// them meanwhile; the worker still takes new applications).
bool OneClickTaskLoopOn() {
  const char* text = std::getenv("TL_ONECLICK_TASK_LOOP");
  return text == nullptr || std::string_view(text) != "off";
}

// Outside production: a listener on localhost (port DevListenPort()) without
// routes, which answers 404 to everything. When it cannot listen, the error
// goes to standard error and the API server goes on.
void StartDevListener() {
  std::thread([port = DevListenPort()] {
    server::Engine idle(server::EngineOptions{.max_connections = 8});
    if (auto st = idle.Bind(kDevListenHost, port); !st) {
      std::fprintf(stderr, "%s\n", st.error().message().c_str());
      return;
    }
    if (!idle.ListenAfterBind()) std::fprintf(stderr, "listen %s:%d failed\n", kDevListenHost, idle.port());
  }).detach();
}

// In a build with AddressSanitizer, SIGTERM checks for leaks before the
// process ends (exit status 23 when there are any), so the tests that stop a
// server learn what it leaked. Called before any other thread starts, so that
// every thread keeps SIGTERM blocked.
void CheckLeaksOnTerm() {
#if defined(__SANITIZE_ADDRESS__)
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  std::thread([term] {
    int sig = 0;
    sigwait(&term, &sig);
    std::_Exit(__lsan_do_recoverable_leak_check() != 0 ? 23 : 0);
  }).detach();
#endif
}

}  // namespace

int main(int argc, char** argv) {
  // A client that goes away must not end the server.
  ::signal(SIGPIPE, SIG_IGN);
  CheckLeaksOnTerm();
  // Process set-up: the catalogue, the core's tables, the checking patterns
  // and OpenSSL's providers (legacy PKCS#12 algorithms); a table that does
  // not parse ends the process here.
  codes::Init();
  tlcore::InitTables();
  helper::InitPatterns();
  if (auto st = certutil::LoadProviders(); !st) base::log::Panic("{}", st.error().message());

  const bool version = ParseCommandLine(argc, argv);
  tlcore::SetBuildInfo({std::string(kVersion), std::string(kBuildAt), std::string(kToolVersion)});
  std::cout << "Version: " << kVersion << ", Compiler Version: " << kToolVersion << ", Build At " << kBuildAt
            << std::endl;
  if (version) return 0;

  config::Init();
  EngineOutputs outputs = SetUpLogging();
  server::SetSideServerLogs(outputs.access, outputs.errors);

  if (auto st = tlcore::InitDB(config::DBPath()); !st) {
    base::log::Panic("初始化数据库失败：{}", st.error().message());
  }
  // The one-click worker takes applications queued by CSR creation; the task
  // loop feeds it the stored ones, each on a thread of its own.
  tlcore::StartOneClickApplyWork();
  if (OneClickTaskLoopOn()) tlcore::StartOneClickApplyTasks();
  // Requests with a token slot get their key pair on the token, which signs them.
  services::SetTokenCSRCreator([](const certutil::CsrRequest& request, int64_t slot_id, const std::string& pin) {
    return tlcore::CreateTokenCSR(request, slot_id, pin);
  });

  const bool production = config::IsProduction();
  const auto addr = server::SplitHostPort(config::ServerAddr());
  const std::string listen_host = addr ? addr->first : "";

  server::Engine engine;
  engine.Use(server::AccessLog(outputs.access));
  engine.Use(server::Recovery(outputs.errors));
  const bool allow_null_origin = config::AllowNullOrigin();
  engine.Use(server::HostGuard(listen_host, allow_null_origin));
  // Other sites' requests are refused before their bodies are received.
  engine.UseBodyGate([listen_host, allow_null_origin](const server::Context& c) {
    return server::SiteAllowed(c, listen_host, allow_null_origin);
  });
  engine.Use(server::SessionStep(std::make_shared<server::SessionStore>(helper::GenerateRandomKey(32))));

  auto& api = engine.Group(docs::kBasePath);
  api.Use("debugMiddleware", server::RequestLogger(!production));
  for (auto& r : OpenRoutes()) api.Handle(r.method, r.path, std::string(r.name), std::move(r.handler));
  api.Use("Auth", server::Auth);
  for (auto& r : LoginRoutes()) api.Handle(r.method, r.path, std::string(r.name), std::move(r.handler));

  if (!production) {
    std::vector<docs::Operation> ops;
    for (const auto& r : engine.Routes()) {
      bool login = std::find(r.steps.begin(), r.steps.end(), "Auth") != r.steps.end();
      ops.push_back({r.method, r.path, r.handler, login});
    }
    engine.Root().Handle("GET", "/swagger/*any", "handleSwagger",
                         services::SwaggerHandler(docs::OpenAPIDocument(ops)));
    StartDevListener();
  }

  // The address is bound before the ready line, so that a client never
  // connects before the server can answer. A failed bind still writes the
  // ready line first: the desktop interface learns of the failure from the
  // exit status.
  base::Status bound = addr ? engine.Bind(listen_host, addr->second) : base::Status(base::Fail(addr.error()));
  std::cout << kReadyLine << std::endl;
  if (!bound) base::log::Fatal("{}", bound.error().message());
  engine.ListenAfterBind();
  base::log::Fatal("listen tcp {}: serving stopped", config::ServerAddr());
}
