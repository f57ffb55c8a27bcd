// Downloads of issuer certificates from the CA-issuers URLs of the Authority
// Information Access extension.
//
// Every download is an HTTP GET with a client of its own (no connection is
// reused). Only http and https are followed, also on redirects (at most 10);
// a body over 1 MiB, a connection not made within 10 seconds and a download
// not done within 30 seconds fail; the caller's context cancels a download
// at any time. TLS server certificates are verified against the system's
// roots and the extra CAs of the TL_CA_FILE setting, unless the environment
// variable VEDIV_SSL_SKIP_VERIFY was exactly "true" when the process started.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "utils/vediv/certificate.h"

namespace vediv {

inline constexpr size_t kMaxCertBodySize = 1 << 20;
inline constexpr int kMaxRedirects = 10;
// Downloads of one walk up a chain.
inline constexpr int kMaxChainDownloads = 5;

// Whether VEDIV_SSL_SKIP_VERIFY was exactly "true" at process start.
bool SSLSkipVerify();

// Downloads one DER certificate. Errors: "parse url: ...", "new request: ...",
// "do req: ..." (transport, TLS, time-out, cancellation, refused scheme or
// redirect), "down cert statuscode=N" for a final status other than 200,
// "read body: ..." (also for an oversized body), or ParseCertificate's error.
base::Result<Certificate> GetCertFromIssuerURL(const base::Context& ctx, std::string_view url);

// The issuers above cert, nearest first, found by following each
// certificate's first CA-issuers URL. The walk ends at a self-signed CA, at
// a certificate without URL, at the first failed download, or after
// kMaxChainDownloads downloads. Never fails; cert itself is not in the list.
std::vector<Certificate> GetCertChainFromIssuerURL(const base::Context& ctx, const Certificate& cert);

}  // namespace vediv
