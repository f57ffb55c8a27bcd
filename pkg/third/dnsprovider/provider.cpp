/*
 * Maps a provider id to the constructor of that service and returns the made provider behind the
 * Provider interface. A construction failure passes through unchanged as the factory's error.
 */
#include "pkg/third/dnsprovider/provider.h"

#include "pkg/third/dnsprovider/cloudflare/cloudflare.h"
#include "pkg/third/dnsprovider/dnscom/dnscom.h"
#include "pkg/third/dnsprovider/dnspod/dnspod.h"
#include "pkg/third/dnsprovider/godaddy/godaddy.h"

namespace dnsprovider {
namespace {

// Moves a made provider onto the heap as a Provider; a constructor error is returned as it is.
template <typename P>
base::Result<std::unique_ptr<Provider>> Make(base::Result<P> made) {
  if (!made) return base::Fail(made.error());
  return std::unique_ptr<Provider>(std::make_unique<P>(std::move(*made)));
}

}  // namespace

// Ids compare exactly and case-sensitively, so "GoDaddy" falls through to the unrecognized error.
base::Result<std::unique_ptr<Provider>> NewDNSChallengeProviderByName(std::string_view id, const Credentials& creds) {
  if (id == "dnscom") return Make(dnscom::NewDNSProvider(creds));
  if (id == "dnspod") return Make(dnspod::NewDNSProvider(creds));
  if (id == "godaddy") return Make(godaddy::NewDNSProvider(creds));
  if (id == "cloudflare") return Make(cloudflare::NewDNSProvider(creds));
  return base::Fail("unrecognized DNS provider: " + std::string(id));
}

}  // namespace dnsprovider
