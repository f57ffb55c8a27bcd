// The SSH command runner of the deployment, and authorized-keys lines of
// private keys, on libssh.
//
// SSHRemoteExec makes one connection, checks the server's host key against
// a known-hosts file (an unknown host and port is recorded, a changed key is
// refused), logs in by exactly one method (the key when one is given, else
// the password), opens one session with a pseudo-terminal, runs one command
// and collects its standard output and standard error. Passwords, keys and
// the input sent to the command are never logged.
#pragma once

#include <openssl/evp.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"

namespace helper {

// TCP connect time-out of every SSH connection.
inline constexpr std::chrono::seconds kSSHConnectTimeout{30};
// Longest a remote command may run, by default.
inline constexpr std::chrono::minutes kSSHCommandTimeout{10};
// Most bytes kept of each of the command's output streams.
inline constexpr std::size_t kSSHMaxOutput = 4u << 20;

// The encryption ciphers offered, in this order, less those this libssh does
// not know (SSHOfferedCiphers()).
const std::vector<std::string>& SSHWantedCiphers();
const std::vector<std::string>& SSHOfferedCiphers();

struct SSHExecOptions {
  // The known-hosts file; required. Created (mode 0600) on first use.
  std::string known_hosts;
  // Bytes sent on the command's standard input. With ready_marker set, they
  // are sent only once the command has written that line on standard output
  // (the line is then left out of the output); a command that ends before
  // gets nothing.
  std::string input;
  std::string ready_marker;
  std::chrono::milliseconds command_timeout = kSSHCommandTimeout;
};

// Runs command on the server at address ("host:port", the host may be in
// brackets) as user. key (may be null) is an unencrypted private key; the
// password is used only without one. Returns the command's standard output.
// Failures read "ssh dial failed: ..." (connection, host key, login), "New
// signer failed: ...", "ssh client new session failed: ...", "ssh request
// pty failed: ...", "ssh login failed: ..." (starting the command); a
// command that fails (non-zero exit, broken channel) gives an error whose
// whole text is its standard output followed by its standard error.
base::Result<std::string> SSHRemoteExec(std::string_view command, std::string_view user, std::string_view address,
                                        std::string_view password, const EVP_PKEY* key,
                                        const SSHExecOptions& options);

// The authorized_keys line ("<type> <base64>\n") of an unencrypted private
// key PEM (PKCS#1 RSA, SEC 1 EC, PKCS#8 or an OpenSSH private-key block).
base::Result<std::string> GetSSHPubKeyFromPrivKeyPEM(std::string_view pem);

// Quotes a text for a POSIX shell: 'text', with every ' written as '\''.
std::string ShellQuote(std::string_view text);

}  // namespace helper
