/*
 * Runs one remote command over libssh and derives authorized_keys lines from private keys.
 * SSHRemoteExec turns an OpenSSL key into a libssh key, splits the address and calls Dial. Dial
 * reads the known-hosts file under LockedKnownHosts before connecting and again once the server
 * shows its key, then logs in. Sessions, channels and keys are held by unique_ptrs whose deleters
 * close and free them, so early returns clean up. Output is read from both streams until end of
 * file, the deadline or a broken channel, and optional input is sent once a marker line appears.
 */
#include "pkg/helper/ssh.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <sys/file.h>
#include <unistd.h>

#include <charconv>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>

#include "pkg/base/log.h"

namespace helper {
namespace {

// ssh_init must run before any other libssh call; call_once makes the first caller, from any
// thread, do it exactly once.
void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

struct SessionCloser {
  // Disconnects only a connected session, then always frees it, so a session that failed before
  // connecting is released too.
  void operator()(ssh_session s) const {
    if (ssh_is_connected(s)) ssh_disconnect(s);
    ssh_free(s);
  }
};
using SessionPtr = std::unique_ptr<ssh_session_struct, SessionCloser>;

struct ChannelCloser {
  // Closes only an open channel before freeing it, which covers channels whose opening failed.
  void operator()(ssh_channel c) const {
    if (ssh_channel_is_open(c)) ssh_channel_close(c);
    ssh_channel_free(c);
  }
};
using ChannelPtr = std::unique_ptr<ssh_channel_struct, ChannelCloser>;

struct KeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using SSHKeyPtr = std::unique_ptr<ssh_key_struct, KeyFree>;

// A secret text wiped when it goes.
struct Wiped {
  std::string text;
  // Cleansing in the destructor overwrites the bytes before the string's storage is released. An
  // empty text has nothing to wipe.
  ~Wiped() {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  }
};

// Refuses every pass-phrase request, so that an encrypted key fails to
// parse instead of prompting on a terminal.
int RefusePassphrase(const char*, char*, size_t, int, int, void*) { return SSH_ERROR; }

// Parses the PEM text without a pass-phrase, and the libssh key is handed to an SSHKeyPtr so it is
// freed on every path. A non-OK return and a null key both count as failure.
base::Result<SSHKeyPtr> ImportPrivateKey(const std::string& pem) {
  InitLibrary();
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_base64(pem.c_str(), nullptr, RefusePassphrase, nullptr, &key) != SSH_OK || !key) {
    return base::Fail("ssh: cannot parse private key");
  }
  return SSHKeyPtr(key);
}

// The key's type name as authorized_keys and known_hosts lines write it.
std::string KeyTypeName(ssh_key key) {
  // ssh_key_type reports one type for all ECDSA curves, so the curve-specific name is asked for
  // instead. Any other type is named from its enum. An unknown name yields an empty string, which
  // GetSSHPubKeyFromPrivKeyPEM treats as unsupported.
  const enum ssh_keytypes_e type = ssh_key_type(key);
  if (type == SSH_KEYTYPE_ECDSA) {
    const char* name = ssh_pki_key_ecdsa_name(key);
    return name ? name : "";
  }
  const char* name = ssh_key_type_to_char(type);
  return name ? name : "";
}

// libssh allocates the text, so it is copied into a std::string before ssh_string_free_char
// releases it.
base::Result<std::string> PublicKeyBase64(ssh_key key) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || b64 == nullptr) {
    return base::Fail("ssh: cannot encode public key");
  }
  std::string out(b64);
  ssh_string_free_char(b64);
  return out;
}

// ---- Known hosts --------------------------------------------------------------

struct HostKey {
  std::string type;
  std::string base64;
};

// The entry name of a host and port, as OpenSSH writes it.
std::string HostEntryName(const std::string& host, int port) {
  if (port == 22) return host;
  return "[" + host + "]:" + std::to_string(port);
}

// The known-hosts file opened and locked (flock) for one look-up or update;
// the process-wide mutex orders the threads of this process, the file lock
// other processes sharing the data folder.
class LockedKnownHosts {
 public:
  // The mutex is taken in the constructor before the file is opened and flocked, so threads queue
  // on it rather than on the file. On any failure, self is dropped with the returned error, and
  // its destructor closes an opened descriptor and releases the mutex. O_APPEND makes Append write
  // at the end even after Find has seeked to the start. O_CREAT with mode 0600 creates the file on
  // first use.
  static base::Result<std::unique_ptr<LockedKnownHosts>> Open(const std::string& path) {
    if (path.empty()) return base::Fail("no known-hosts file");
    auto self = std::unique_ptr<LockedKnownHosts>(new LockedKnownHosts(Mutex()));
    self->fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_APPEND, 0600);
    if (self->fd_ < 0) return base::Fail("open known hosts " + path + " failed");
    if (::flock(self->fd_, LOCK_EX) != 0) return base::Fail("lock known hosts " + path + " failed");
    return self;
  }
  // The body closes the descriptor before lock_ is destroyed. So another thread cannot get the
  // mutex while this object still holds the flock.
  ~LockedKnownHosts() {
    if (fd_ >= 0) ::close(fd_);  // also releases the file lock
  }

  // Rereads the whole file from offset 0 on every call, so entries written by other processes
  // since opening are seen. Lines with fewer than three whitespace-separated fields, or starting
  // with '#', are skipped. The first field may list several comma-separated names, and the first
  // line naming the entry wins.
  base::Result<std::optional<HostKey>> Find(const std::string& name) {
    std::string text;
    char buf[4096];
    if (::lseek(fd_, 0, SEEK_SET) < 0) return base::Fail("read known hosts failed");
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0) return base::Fail("read known hosts failed");
      if (n == 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string names, type, b64;
      if (!(fields >> names >> type >> b64) || names.starts_with("#")) continue;
      std::istringstream each(names);
      std::string one;
      while (std::getline(each, one, ',')) {
        if (one == name) return std::optional<HostKey>(HostKey{type, b64});
      }
    }
    return std::optional<HostKey>();
  }

  // Writes the whole line in one call; a short write counts as failure.
  base::Status Append(const std::string& name, const HostKey& key) {
    const std::string line = name + " " + key.type + " " + key.base64 + "\n";
    if (::write(fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      return base::Fail("write known hosts failed");
    }
    return {};
  }

 private:
  // A function-local static, so one mutex serves every instance in the process.
  static std::mutex& Mutex() {
    static std::mutex mu;
    return mu;
  }
  explicit LockedKnownHosts(std::mutex& mu) : lock_(mu) {}

  std::unique_lock<std::mutex> lock_;
  int fd_ = -1;
};

// Host-key algorithms that make the server present a key of the type.
std::string AlgorithmsOfKeyType(const std::string& type) {
  // An RSA host key may be offered under the SHA-2 signature names as well as ssh-rsa, so all
  // three are listed. Other types name their algorithm directly.
  if (type == "ssh-rsa") return "rsa-sha2-512,rsa-sha2-256,ssh-rsa";
  return type;
}

struct Address {
  std::string host;
  int port = 0;
};

// Splits at the last ':' so that bracketed IPv6 works: "[::1]:22" gives host "::1" and port 22.
// The port must be all digits and within 1..65535, so "h:" and "h:0x16" fail. An empty host, or
// one holding a NUL, is refused.
base::Result<Address> SplitAddress(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return base::Fail("address " + std::string(address) + ": missing port");
  std::string_view host = address.substr(0, colon);
  const std::string_view port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int value = 0;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || ptr != port.data() + port.size() || value < 1 || value > 65535) {
    return base::Fail("address " + std::string(address) + ": invalid port");
  }
  if (host.empty() || host.find('\0') != std::string_view::npos) {
    return base::Fail("address " + std::string(address) + ": missing host");
  }
  return Address{std::string(host), value};
}

// {"a","b"} gives "a,b", and an empty list gives an empty string.
std::string Joined(const std::vector<std::string>& list) {
  std::string out;
  for (const std::string& s : list) out += (out.empty() ? "" : ",") + s;
  return out;
}

// Every Dial failure carries the same outer "ssh dial failed" error, with the cause wrapped
// beneath it.
base::Error DialError(std::string_view cause) { return base::Error::Wrap("ssh dial failed", base::Error(std::string(cause))); }

// Connects, checks the host key and logs in.
base::Result<SessionPtr> Dial(const Address& addr, std::string_view user, std::string_view password, ssh_key key,
                              const std::string& known_hosts) {
  InitLibrary();
  const std::string entry = HostEntryName(addr.host, addr.port);
  // The first look-up happens before connecting and serves only to learn the recorded key type.
  // The block ends the lock, so it is not held while the network connects.
  std::optional<HostKey> recorded;
  {
    auto store = LockedKnownHosts::Open(known_hosts);
    if (!store) return base::Fail(DialError(store.error().message()));
    auto found = (*store)->Find(entry);
    if (!found) return base::Fail(DialError(found.error().message()));
    recorded = *found;
  }

  SessionPtr session(ssh_new());
  if (!session) return base::Fail(DialError("ssh: cannot create session"));
  ssh_session s = session.get();
  const std::string user_text(user);
  const unsigned int port = static_cast<unsigned int>(addr.port);
  // Given in seconds, as SSH_OPTIONS_TIMEOUT takes a long count of seconds.
  const long timeout = static_cast<long>(kSSHConnectTimeout.count());
  // Turns off the reading of ssh configuration files, so only the options set here apply.
  const bool no = false;
  const std::string ciphers = Joined(SSHOfferedCiphers());
  // libssh's own known-hosts files point at /dev/null so its checks never decide; the host key is
  // checked against the file given here instead. Ciphers are limited to those this libssh accepts,
  // in both directions.
  if (ssh_options_set(s, SSH_OPTIONS_HOST, addr.host.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_PORT, &port) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_USER, user_text.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null") != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_CIPHERS_C_S, ciphers.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_CIPHERS_S_C, ciphers.c_str()) != SSH_OK) {
    return base::Fail(DialError(ssh_get_error(s)));
  }
  // With a recorded key, the server is asked for that key type only, so the key it presents can be
  // compared with the recorded one. An unknown host gets libssh's default choice.
  if (recorded && ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, AlgorithmsOfKeyType(recorded->type).c_str()) != SSH_OK) {
    return base::Fail(DialError("ssh: host key type " + recorded->type + " not supported"));
  }
  if (ssh_connect(s) != SSH_OK) return base::Fail(DialError(ssh_get_error(s)));

  // The host key, before any credential is sent.
  ssh_key server_key = nullptr;
  // The server key is available once the key exchange of ssh_connect has completed.
  if (ssh_get_server_publickey(s, &server_key) != SSH_OK || server_key == nullptr) {
    return base::Fail(DialError("ssh: no host key"));
  }
  SSHKeyPtr server_key_ptr(server_key);
  HostKey presented{KeyTypeName(server_key), ""};
  TL_ASSIGN_OR_RETURN(presented.base64, PublicKeyBase64(server_key));
  {
    // The file is reopened and searched again because another thread or process may have recorded
    // the entry since the first look-up. An absent entry records the presented key. A present one
    // must match in both type and base64, else the dial fails before any credential is sent.
    auto store = LockedKnownHosts::Open(known_hosts);
    if (!store) return base::Fail(DialError(store.error().message()));
    auto found = (*store)->Find(entry);
    if (!found) return base::Fail(DialError(found.error().message()));
    if (!*found) {
      if (auto st = (*store)->Append(entry, presented); !st) return base::Fail(DialError(st.error().message()));
    } else if ((*found)->type != presented.type || (*found)->base64 != presented.base64) {
      return base::Fail(DialError("ssh: host key mismatch: the key of " + entry + " differs from the one recorded"));
    }
  }

  // Exactly one method is tried: the key when one is given, otherwise the password, with no
  // fallback.
  int rc = SSH_AUTH_ERROR;
  if (key != nullptr) {
    rc = ssh_userauth_publickey(s, nullptr, key);
  } else {
    // The password is copied into a Wiped, so the copy handed to libssh is cleansed when this
    // block ends.
    Wiped pass{std::string(password)};
    rc = ssh_userauth_password(s, nullptr, pass.text.c_str());
  }
  if (rc != SSH_AUTH_SUCCESS) {
    return base::Fail(DialError(std::string("ssh: unable to authenticate: ") + ssh_get_error(s)));
  }
  return session;
}

// Ignores reads of zero or less (timeouts and errors) and keeps at most kSSHMaxOutput (4 MiB) per
// stream, dropping the rest while reading goes on. With 4194300 bytes kept, a 10-byte read appends
// only 4.
void AppendCapped(std::string& out, const char* data, int n) {
  if (n <= 0 || out.size() >= kSSHMaxOutput) return;
  out.append(data, std::min<std::size_t>(static_cast<std::size_t>(n), kSSHMaxOutput - out.size()));
}

// Removes the first line holding marker from out; true when there was one.
bool TakeMarkerLine(std::string& out, const std::string& marker) {
  // Only a marker already followed by '\n' counts, so a half-received line waits for a later read.
  // With out "a\nREADY\nb", at is 2, nl is 7 and start is 2, and erasing 6 bytes leaves "a\nb".
  const std::size_t at = out.find(marker);
  if (at == std::string::npos) return false;
  const std::size_t nl = out.find('\n', at);
  if (nl == std::string::npos) return false;
  std::size_t start = out.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  out.erase(start, nl + 1 - start);
  return true;
}

}  // namespace

const std::vector<std::string>& SSHWantedCiphers() {
  static const std::vector<std::string> list = {
      "aes128-ctr", "aes192-ctr", "aes256-ctr", "aes128-gcm@openssh.com", "arcfour256",
      "arcfour128", "aes128-cbc", "3des-cbc",   "aes192-cbc",             "aes256-cbc",
  };
  return list;
}

// Computed once, thread-safely, by a static initialiser. Each wanted name is set on a throw-away
// session and kept only if libssh accepts it, which preserves the wanted order.
const std::vector<std::string>& SSHOfferedCiphers() {
  static const std::vector<std::string> list = [] {
    InitLibrary();
    std::vector<std::string> out;
    for (const std::string& name : SSHWantedCiphers()) {
      SessionPtr probe(ssh_new());
      if (probe && ssh_options_set(probe.get(), SSH_OPTIONS_CIPHERS_C_S, name.c_str()) == SSH_OK) {
        out.push_back(name);
      }
    }
    return out;
  }();
  return list;
}

// Single quotes keep every character literal. A quote inside closes the string, adds an escaped
// quote and reopens it, so "it's" becomes 'it'\''s'.
std::string ShellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The PEM copy lives in a Wiped, so the key text is cleansed on return. A key type libssh cannot
// name is refused.
base::Result<std::string> GetSSHPubKeyFromPrivKeyPEM(std::string_view pem) {
  Wiped text{std::string(pem)};
  TL_ASSIGN_OR_RETURN(SSHKeyPtr key, ImportPrivateKey(text.text));
  const std::string type = KeyTypeName(key.get());
  if (type.empty()) return base::Fail("ssh: unsupported key type");
  TL_ASSIGN_OR_RETURN(std::string b64, PublicKeyBase64(key.get()));
  return type + " " + b64 + "\n";
}

base::Result<std::string> SSHRemoteExec(std::string_view command, std::string_view user, std::string_view address,
                                        std::string_view password, const EVP_PKEY* key,
                                        const SSHExecOptions& options) {
  SSHKeyPtr signer;
  if (key != nullptr) {
    // The OpenSSL key is written as unencrypted PEM into a memory BIO and parsed back by libssh.
    // The BIO's buffer is cleansed right after being copied, and the copy itself is a Wiped.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), const_cast<EVP_PKEY*>(key), nullptr, nullptr, 0, nullptr,
                                         nullptr) != 1) {
      return base::Fail("New signer failed", base::Error("ssh: cannot encode private key"));
    }
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio.get(), &data);
    Wiped pem{std::string(data, static_cast<std::size_t>(len))};
    OPENSSL_cleanse(data, static_cast<std::size_t>(len));
    auto imported = ImportPrivateKey(pem.text);
    if (!imported) return base::Fail("New signer failed", imported.error());
    signer = std::move(*imported);
  }

  // Address errors are reported as dial failures.
  auto addr = SplitAddress(address);
  if (!addr) return base::Fail(DialError(addr.error().message()));
  TL_ASSIGN_OR_RETURN(SessionPtr session, Dial(*addr, user, password, signer.get(), options.known_hosts));

  ChannelPtr channel(ssh_channel_new(session.get()));
  if (!channel || ssh_channel_open_session(channel.get()) != SSH_OK) {
    return base::Fail("ssh client new session failed", base::Error(ssh_get_error(session.get())));
  }
  // A pseudo-terminal is requested before the command is started.
  if (ssh_channel_request_pty_size(channel.get(), "xterm", 40, 80) != SSH_OK) {
    return base::Fail("ssh request pty failed", base::Error(ssh_get_error(session.get())));
  }
  const std::string command_text(command);
  if (ssh_channel_request_exec(channel.get(), command_text.c_str()) != SSH_OK) {
    return base::Fail("ssh login failed", base::Error(ssh_get_error(session.get())));
  }

  std::string out, err;
  // Input is pending only when there is some, so an empty input never writes.
  bool input_due = !options.input.empty();
  // Clears input_due first, so the input is attempted at most once even on failure. It loops
  // because ssh_channel_write may take fewer bytes than asked.
  const auto send_input = [&]() -> bool {
    input_due = false;
    std::size_t sent = 0;
    while (sent < options.input.size()) {
      const int n = ssh_channel_write(channel.get(), options.input.data() + sent,
                                      static_cast<uint32_t>(options.input.size() - sent));
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  };
  std::optional<std::string> wait_error;
  // Without a marker, the input goes out before any output is read.
  if (input_due && options.ready_marker.empty() && !send_input()) wait_error = "ssh: writing input failed";

  const auto deadline = std::chrono::steady_clock::now() + options.command_timeout;
  char buf[16384];
  while (!wait_error) {
    if (std::chrono::steady_clock::now() > deadline) {
      wait_error = "ssh: command timed out";
      break;
    }
    // Waits up to 100 ms for standard output, so the deadline and the other stream are checked at
    // least that often. Standard error is then read without waiting.
    const int n = ssh_channel_read_timeout(channel.get(), buf, sizeof buf, 0, 100);
    if (n == SSH_ERROR) {
      wait_error = std::string("ssh: channel broken: ") + ssh_get_error(session.get());
      break;
    }
    AppendCapped(out, buf, n);
    const int m = ssh_channel_read_nonblocking(channel.get(), buf, sizeof buf, 1);
    if (m == SSH_ERROR) {
      wait_error = std::string("ssh: channel broken: ") + ssh_get_error(session.get());
      break;
    }
    AppendCapped(err, buf, m);
    // The marker line is searched only while input is pending, so it is removed at most once and
    // later occurrences stay in the output.
    if (input_due && TakeMarkerLine(out, options.ready_marker) && !send_input()) {
      wait_error = "ssh: writing input failed";
      break;
    }
    // Ends only when both reads came back empty and the channel has reached end of file, so data
    // arriving together with the end is still kept.
    if (n <= 0 && m <= 0 && ssh_channel_is_eof(channel.get())) break;
  }
  if (!wait_error) {
    // A negative status means the server sent none.
    const int status = ssh_channel_get_exit_status(channel.get());
    if (status < 0) {
      wait_error = "ssh: command exited without exit status";
    } else if (status != 0) {
      wait_error = "Process exited with status " + std::to_string(status);
    }
  }
  // The reason is logged only at debug level; the error itself carries just the collected standard
  // output followed by standard error.
  if (wait_error) {
    base::log::Debug("wait err : {}", *wait_error);
    return base::Fail(out + err);
  }
  return out;
}

}  // namespace helper
