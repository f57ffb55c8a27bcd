/*
 * Drives the core's certificate scan over three routes. The scan form polls a running scan when it
 * carries an id; without one it checks host, port and mode and starts a new scan. The other two
 * routes save chosen certificates of a scan or cancel it. Each maps the core's no-task error to
 * NoCertScanTask, and logs any other failure before answering a route-specific code.
 */
#include "internal/services/scan.h"

#include <optional>
#include <string>
#include <string_view>

#include "codes/codes.h"
#include "internal/server/binding.h"
#include "internal/tlcore/scan_cert.h"
#include "pkg/base/log.h"
#include "pkg/helper/certscan/certscan.h"
#include "pkg/helper/domain.h"

namespace services {
namespace {

constexpr int kDefaultPort = 443;

// The port of the form: missing, malformed or 0 means 443; nullopt for a
// value outside 0-65535.
std::optional<int> FormPort(const std::string& text) {
  // Worked cases: "8443" gives 8443, "0" gives 443, "" or "abc" gives 443, and "70000" or "-1"
  // gives nullopt.
  auto v = server::ParseInt(text);
  if (!v) {
    // Digits too many for an integer are still a number outside 0-65535.
    std::string_view digits = text;
    // A lone "+" or "-" strips to nothing and so still falls back to 443.
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) return std::nullopt;
    return kDefaultPort;
  }
  // A value in range other than 0 is kept as given, so "22" yields 22.
  if (*v < 0 || *v > 65535) return std::nullopt;
  return *v == 0 ? kDefaultPort : static_cast<int>(*v);
}

}  // namespace

// A non-empty id always means a poll, and any host, port or mode sent with it is ignored. Checks
// then run in a fixed order (empty host, bad host, port, mode), so the first failing one sets the
// code.
void HandleCertScan(server::Context& c, internal::ServiceResponse& resp) {
  if (const std::string id = c.PostForm("id"); !id.empty()) {
    auto progress = tlcore::GetScanResults(id);
    if (!progress) {
      if (base::Is(progress.error(), tlcore::ErrNoCertScanTask)) {
        resp.code = codes::NoCertScanTask;
      } else {
        base::log::Error("services.HandleCertScan.GetScanResults err: {}", progress.error().message());
        resp.code = codes::GetScanResultsErr;
      }
      return;
    }
    resp.data = *progress;
    return;
  }

  const std::string host = c.PostForm("host");
  if (host.empty()) {
    resp.code = codes::EmptyDomainOrIP;
    return;
  }
  std::string domain, ip;
  // The domain test runs first, so a host accepted by both is taken as a domain. Exactly one of
  // domain and ip is set past this point.
  if (helper::CheckDomain(host)) {
    domain = host;
  } else if (helper::CheckIP(host)) {
    ip = host;
  } else {
    resp.code = codes::InvaildDomainOrIP;
    return;
  }
  auto port = FormPort(c.PostForm("port"));
  if (!port) {
    resp.code = codes::PortUnavailable;
    return;
  }
  const std::string mode = c.PostForm("mode");
  if (mode != "web" && mode != "lan") {
    resp.code = codes::UnspportScanMode;
    return;
  }
  // A network scan needs an address: a name is resolved first and its first
  // address taken, the name staying the server name of every probe.
  if (mode == "lan" && !domain.empty()) {
    // A web scan keeps the name and sends an empty ip, and an IP host in either mode sends an
    // empty domain.
    auto addrs = certscan::LookupHost(domain);
    if (!addrs || addrs->empty()) {
      // An empty answer and a lookup error both end in DomainResolveErr, and the log text tells
      // which one happened.
      base::log::Error("services.HandleCertScan.LookupHost err: {}",
                       addrs ? std::string("no address") : addrs.error().message());
      resp.code = codes::DomainResolveErr;
      return;
    }
    // Only the first resolved address is probed.
    ip = addrs->front();
  }
  auto started = tlcore::ScanCert(mode, domain, ip, *port);
  if (!started) {
    base::log::Error("services.HandleCertScan.ScanCert err: {}", started.error().message());
    resp.code = codes::SystemErr;
    return;
  }
  resp.data = *started;
}

void HandleSaveScanCert(server::Context& c, internal::ServiceResponse& resp) {
  const std::string id = c.PostForm("id");
  const std::string hashes = c.PostForm("cert_hashs");
  if (id.empty() || hashes.empty()) {
    resp.code = codes::ParamErr;
    return;
  }
  // The hash list goes to the core unparsed, so an unknown hash is judged there, not here.
  auto saved = tlcore::SaveScanCert(id, hashes);
  if (!saved) {
    if (base::Is(saved.error(), tlcore::ErrNoCertScanTask)) {
      resp.code = codes::NoCertScanTask;
    } else {
      base::log::Error("services.HandleSaveScanCert.SaveScanCert err: {}", saved.error().message());
      resp.code = codes::SaveScanCertErr;
    }
    return;
  }
  resp.data = *saved;
}

void HandleCancelScanCert(server::Context& c, internal::ServiceResponse& resp) {
  // Unlike the other two routes, the id here comes from the query, not the form.
  const std::string id = c.Query("id");
  if (id.empty()) {
    resp.code = codes::ParamErr;
    return;
  }
  if (auto st = tlcore::CancelScanCert(id); !st) {
    if (base::Is(st.error(), tlcore::ErrNoCertScanTask)) {
      resp.code = codes::NoCertScanTask;
    } else {
      base::log::Error("services.HandleCancelScanCert.CancelScanCert err: {}", st.error().message());
      resp.code = codes::SystemErr;
    }
    return;
  }
  resp.code = codes::OperaterSuccess;
}

}  // namespace services
