// Install tokens: a stored certificate handed with its private key to the
// Windows install agent of the local network.
//
// A token is a random UUID bound to one certificate row (its id and its
// fingerprint) together with the IIS binding the agent should make. It is
// valid for 7 calendar days and may be redeemed any number of times until
// then; each redemption is recorded on the token row. Tokens are never
// deleted: an expired one is simply refused.
//
// The token is the agent's only credential, so it is never logged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "model/fixed.h"
#include "pkg/base/result.h"
#include "pkg/base/times.h"

namespace tlcore {

// Calendar days a token stays valid.
inline constexpr int kInstallTokenDays = 7;

// Binds a new token to the certificate with that id: ErrCertNotFound when
// there is no such certificate (an id of 0 or below included),
// ErrKeyNotFound when it has no stored key, or the storage error. Texts are
// stored as given. The token is returned also when storing it failed.
base::Result<std::string> BindingCertToken(int64_t cert_id, std::string_view site_name, std::string_view ip_addr,
                                           std::string_view port, std::string_view host_name);
// The same at a given time (the binding time; the token expires 7 calendar
// days later, local wall clock).
base::Result<std::string> BindingCertTokenAt(const base::Time& now, int64_t cert_id, std::string_view site_name,
                                             std::string_view ip_addr, std::string_view port,
                                             std::string_view host_name);

// Redeems a token for the certificate with that id: the install record with
// the hash, the IIS binding data and a legacy PKCS#12 of the decrypted key
// and the leaf (password CommonPFXKey) in Base64. ErrTokenInvaild for an
// unknown or expired token; ErrTokenCertNotMatch when the id is not the one
// the token was bound to, or the row of that id no longer holds the
// certificate it was bound to; ErrCertNotFound or ErrKeyNotFound when the
// certificate or its key is missing or in the trash; other failures (locked
// keystore) as they come. Records client_addr ("ip:port") on the token row; a failure
// of that record is ignored.
base::Result<model::CertInstallInfo> GetTokenCertKey(std::string_view client_addr, std::string_view token,
                                                     int64_t cert_id);
base::Result<model::CertInstallInfo> GetTokenCertKeyAt(const base::Time& now, std::string_view client_addr,
                                                       std::string_view token, int64_t cert_id);

// The time 7 calendar days after t in the local zone (same wall clock).
base::Time InstallTokenExpiry(const base::Time& t);

}  // namespace tlcore
