/*
 * Provides ML-DSA key generation and signing by running an external tool as a child process and
 * reading its JSON reply. getCliPath finds the tool, and RunChild starts it, feeds its standard
 * input and collects both output streams in one poll loop. RunTool turns the wait status and
 * standard error into an error or the output text, and ReadReply picks the wanted keys out of the
 * JSON. kAlgos maps each supported name to its object identifier and level, and is shared by key
 * generation, OID, KeyStrength and parsePQCSPKI.
 */
#include "pkg/helper/certutil/pqc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pkg/helper/certutil/der.h"
#include "pkg/helper/certutil/hex.h"
#include "pkg/helper/certutil/pem.h"
#include "pkg/helper/process.h"

namespace certutil {
namespace {

// One parameter set: its name, its dotted OID and the level number that appears in the name.
struct AlgoInfo {
  std::string_view name;
  std::string_view oid;
  int level;
};

constexpr std::array<AlgoInfo, 3> kAlgos = {{
    {"ML-DSA-44", oidMLDSA44, 44},
    {"ML-DSA-65", oidMLDSA65, 65},
    {"ML-DSA-87", oidMLDSA87, 87},
}};

// Matching is exact and case-sensitive; an unknown name gives null.
const AlgoInfo* FindAlgo(std::string_view name) {
  for (const auto& a : kAlgos)
    if (a.name == name) return &a;
  return nullptr;
}

// Owns a file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  // Moving leaves the source at -1, so only one Fd ever closes a given descriptor.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  // The self check stops a self-move from closing the descriptor it is about to keep.
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // -1 means no descriptor is held.
  int fd_ = -1;
};

base::Error Errno(std::string_view what, int err) {
  return base::Error(fmt::format("{}: {}", what, std::strerror(err)));
}

struct ChildOutput {
  int wait_status = 0;
  std::string out;
  std::string err;
};

// Runs path with args (argv[0] is path), the environment every child gets
// (helper::ChildEnvironment) and the server's working directory. Standard
// input is `input` when has_input, else /dev/null.
// Returns once the child has ended and both of its output streams are closed.
base::Result<ChildOutput> RunChild(const std::string& path, const std::vector<std::string>& args,
                                   std::string_view input, bool has_input) {
  int out_pipe[2], err_pipe[2];
  // Both pipes are close-on-exec, so the child keeps only the ends StartChild installs; the Fds
  // close the rest on any early return.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return base::Fail(Errno("pipe", errno));
  Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return base::Fail(Errno("pipe", errno));
  Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

  // A socket rather than a pipe for standard input: a child that ends
  // without reading it must not raise SIGPIPE in the server (send() takes
  // MSG_NOSIGNAL, write() on a pipe has no such flag).
  Fd in_parent, in_child;
  if (has_input) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
      return base::Fail(Errno("socketpair", errno));
    in_parent = Fd(sv[0]);
    in_child = Fd(sv[1]);
  } else {
    in_child = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (in_child.get() < 0) return base::Fail(Errno("open /dev/null", errno));
  }

  TL_ASSIGN_OR_RETURN(pid_t pid, helper::StartChild(path, args, helper::ChildEnvironment(),
                                                     {in_child.get(), out_w.get(), err_w.get()}));
  // The parent drops its copies of the child's ends right after the start. Otherwise the read ends
  // would never reach end of file when the child exits, and the loop below would not finish.
  in_child.Reset();
  out_w.Reset();
  err_w.Reset();

  ChildOutput result;
  size_t written = 0;
  // With empty input, the write side is shut at once, so the child sees end of file without any
  // send.
  if (has_input && input.empty()) ::shutdown(in_parent.get(), SHUT_WR);
  // Non-blocking, so a send cannot stall the loop while the child's output waits to be read.
  if (in_parent.get() >= 0) ::fcntl(in_parent.get(), F_SETFL, O_NONBLOCK);
  bool out_open = true, err_open = true;
  // The loop ends only when both output streams are closed. Any input still unsent at that point
  // is abandoned.
  bool in_open = has_input && !input.empty();
  int poll_errno = 0;
  while (out_open || err_open) {
    pollfd fds[3];
    nfds_t n = 0;
    // Each round polls only the streams still open and records each one's slot in fds; a stream
    // that was not polled keeps index -1.
    int out_i = -1, err_i = -1, in_i = -1;
    if (out_open) { out_i = static_cast<int>(n); fds[n++] = {out_r.get(), POLLIN, 0}; }
    if (err_open) { err_i = static_cast<int>(n); fds[n++] = {err_r.get(), POLLIN, 0}; }
    if (in_open) { in_i = static_cast<int>(n); fds[n++] = {in_parent.get(), POLLOUT, 0}; }
    // A timeout of -1 waits without limit, and EINTR restarts the round. Any other error stops
    // reading; it is reported only after the child has been waited for.
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      poll_errno = errno;
      break;
    }
    // Reads up to 8192 bytes per ready stream per round. A read of 0 (end of file) or an error
    // other than EINTR or EAGAIN marks that stream closed.
    auto drain = [&](int i, const Fd& fd, std::string& sink, bool& open) {
      if (i < 0 || fds[i].revents == 0) return;
      char buf[8192];
      ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got > 0) {
        sink.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        open = false;
      }
    };
    drain(out_i, out_r, result.out, out_open);
    drain(err_i, err_r, result.err, err_open);
    if (in_i >= 0 && fds[in_i].revents != 0) {
      // MSG_DONTWAIT sends only what fits right now, and written carries the progress across
      // rounds. Each send continues at input.data() + written until all of input is gone.
      ssize_t sent = ::send(in_parent.get(), input.data() + written, input.size() - written,
                            MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) written += static_cast<size_t>(sent);
      // A child that stops reading early sees a short input; its own output
      // and exit status tell what happened.
      if (written == input.size() || (sent < 0 && errno != EINTR && errno != EAGAIN)) {
        in_open = false;
        // Closing the parent's end gives the child end of file on its standard input.
        in_parent.Reset();
      }
    }
  }
  // Every descriptor is closed before the wait, so a child blocked on its input or output is not
  // left waiting on the parent.
  in_parent.Reset();
  out_r.Reset();
  err_r.Reset();

  // The child is always waited for, even after a poll error, which is reported only once the wait
  // is done.
  TL_ASSIGN_OR_RETURN(result.wait_status, helper::WaitChild(pid, path));
  if (poll_errno != 0) return base::Fail(Errno("read output of " + path, poll_errno));
  return result;
}

// Runs the tool and applies the result rules: a start failure or a non-zero
// exit status is the error (standard error unread); text on standard error
// with status 0 is the error; otherwise standard output is returned.
base::Result<std::string> RunTool(const std::string& path, const std::vector<std::string>& args,
                                  std::string_view input, bool has_input) {
  TL_ASSIGN_OR_RETURN(ChildOutput run, RunChild(path, args, input, has_input));
  // Checked in this order: killed by a signal, some other non-exit status, then a non-zero exit
  // code. Standard error is looked at only when the code is 0.
  if (WIFSIGNALED(run.wait_status))
    return base::Fail(fmt::format("signal: {}", ::strsignal(WTERMSIG(run.wait_status))));
  if (!WIFEXITED(run.wait_status))
    return base::Fail(fmt::format("wait status {}", run.wait_status));
  if (int code = WEXITSTATUS(run.wait_status); code != 0)
    return base::Fail(fmt::format("exit status {}", code));
  if (!run.err.empty()) return base::Fail(run.err);
  return std::move(run.out);
}

// Reads the tool's reply: a JSON object whose listed keys, matched in any
// letter case, hold texts (null counts as empty). Keys not listed are
// ignored. The texts may hold key material, so errors never quote them.
base::Result<std::vector<std::string>> ReadReply(std::string_view out,
                                                 const std::vector<std::string_view>& keys) {
  // Parsed without exceptions; is_discarded marks text that is not valid JSON.
  auto doc = nlohmann::json::parse(out, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return base::Fail("decode lattisign output: invalid JSON");
  if (!doc.is_object()) return base::Fail("decode lattisign output: not a JSON object");
  // Lower-cases ASCII letters only. The wanted keys are compared as given, so callers pass them in
  // lower case.
  auto lower = [](std::string_view s) {
    std::string r(s);
    for (auto& c : r)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return r;
  };
  std::vector<std::string> values(keys.size());
  // Every member is visited. When two members differ only in letter case, the later one in
  // iteration order sets the value. A key missing from the reply stays empty.
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    std::string name = lower(it.key());
    for (size_t i = 0; i < keys.size(); ++i) {
      if (name != keys[i]) continue;
      if (it->is_null()) {
        values[i].clear();
      } else if (it->is_string()) {
        values[i] = it->get<std::string>();
      } else {
        // Only the key name is quoted, never the value.
        return base::Fail(fmt::format("decode lattisign output: \"{}\" is not a string", keys[i]));
      }
    }
  }
  return values;
}

bool Exists(const std::string& path) {
  struct stat st;
  // Any entry counts, a folder too, and stat follows symbolic links.
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string_view CliFileName() {
#if defined(__APPLE__)
#if defined(__aarch64__) || defined(__arm64__)
  return "lattisign-arm64";
#else
  return "lattisign-x64";
#endif
#elif defined(_WIN32)
  return "lattisign.exe";
#elif defined(__linux__)
  return "lattisign";
#else
#error "unsupported operating system"
#endif
}

base::Result<std::string> getCliPath() {
  const std::string name(CliFileName());
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return base::Fail(fmt::format("getwd: {}", ec.message()));

  std::vector<std::string> tried;
  // The working directory comes first; the environment folder is tried only when that path does
  // not exist. Every path tried is listed in the error.
  tried.push_back((cwd / name).string());
  if (Exists(tried.back())) return tried.back();

  // An unset or empty variable adds no second path.
  if (const char* dir = std::getenv("TL_RESOURCE_PATH"); dir != nullptr && *dir != '\0') {
    tried.push_back((std::filesystem::path(dir) / name).string());
    if (Exists(tried.back())) return tried.back();
  }
  return base::Fail(fmt::format("lattisign binary ({}) not found. Tried paths: [{}]", name,
                                fmt::join(tried, " ")));
}

base::Result<PQCPrivateKey> GeneratePQCKey(std::string_view family, int level) {
  // Example: "ML-DSA" and 44 give "ML-DSA-44". A name not in kAlgos fails before the tool is even
  // looked up.
  std::string algo = fmt::format("{}-{}", family, level);
  if (FindAlgo(algo) == nullptr) return base::Fail("unsupported algorithm: " + algo);
  TL_ASSIGN_OR_RETURN(std::string path, getCliPath());
  // No input is passed, so the tool's standard input is /dev/null.
  TL_ASSIGN_OR_RETURN(std::string out, RunTool(path, {"gen-key", "--algo", algo}, {}, false));
  TL_ASSIGN_OR_RETURN(auto values, ReadReply(out, {"private_key", "public_key"}));

  // values[0] and values[1] follow the key order given to ReadReply. A key missing from the reply
  // reaches Decode as empty text and fails here.
  auto priv = pem::Decode(values[0]);
  if (!priv) return base::Fail("failed to decode private key");
  auto pub = pem::Decode(values[1]);
  if (!pub) return base::Fail("failed to decode public key");

  PQCPrivateKey key;
  // Only the decoded bytes of each block are kept; the PEM type and any headers are dropped.
  key.PrivateKey = std::move(priv->block.bytes);
  key.PublicKey.der = std::move(pub->block.bytes);
  key.Algo = std::move(algo);
  return key;
}

base::Result<std::string> PQCPrivateKey::Sign(std::string_view message) const {
  TL_ASSIGN_OR_RETURN(std::string path, getCliPath());
  // This PEM text becomes the child's standard input, sent by RunChild through the socket.
  std::string key_pem = pem::EncodeToMemory(pem::Block{"PRIVATE KEY", {}, PrivateKey});
  TL_ASSIGN_OR_RETURN(
      std::string out,
      RunTool(path, {"sign", "--key", "-", "--algo", Algo, "--data", HexEncode(message)}, key_pem,
              true));
  TL_ASSIGN_OR_RETURN(auto values, ReadReply(out, {"signature"}));
  // The reply holds the signature as hex text. HexDecode turns it into raw bytes, and a decode
  // failure is wrapped under this message.
  TL_ASSIGN_OR_WRAP(std::string signature, HexDecode(values[0]), "decode signature");
  return signature;
}

std::string PQCPrivateKey::OID() const {
  const AlgoInfo* a = FindAlgo(Algo);
  return a ? std::string(a->oid) : std::string();
}

int PQCPrivateKey::KeyStrength() const {
  const AlgoInfo* a = FindAlgo(Algo);
  return a ? a->level : 0;
}

base::Result<PQCSPKIInfo> parsePQCSPKI(std::string_view spki) {
  // ParseOne yields the single outer element. Its raw bytes are then read again to step into the
  // SEQUENCE, and then into the AlgorithmIdentifier for its OID.
  TL_ASSIGN_OR_RETURN(der::Element whole, der::ParseOne(spki));
  der::Reader seq(whole.raw);
  TL_ASSIGN_OR_RETURN(der::Reader body, seq.Enter());
  TL_ASSIGN_OR_RETURN(der::Reader alg, body.Enter());
  TL_ASSIGN_OR_RETURN(std::string oid, alg.ReadOid());
  // The BIT STRING is read only so that malformed input fails; its content is not used.
  TL_RETURN_IF_ERROR(body.ReadBitString());
  PQCSPKIInfo info;
  // An OID not in kAlgos leaves info empty, and the call still succeeds.
  for (const auto& a : kAlgos) {
    if (a.oid != oid) continue;
    info.PubAlgo = "ML-DSA";
    info.PubLen = a.level;
    info.SignAlgo = std::string(a.name);
  }
  return info;
}

}  // namespace certutil
