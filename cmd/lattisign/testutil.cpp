/*
 * Implements the test helpers: hex conversion, the known-answer fixture parsed once from under
 * TL_SOURCE_DIR, a self-removing temporary folder, and Run, which forks a child on three pipes and
 * pumps its input and outputs through poll. Both environment variables fall back to the current
 * directory.
 */
#include "cmd/lattisign/testutil.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "cmd/lattisign/keys.h"

namespace lattisign::testutil {

// Two lowercase digits per byte, high nibble first: byte 0xA5 gives "a5".
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (char c : bytes) {
    s.push_back(kDigits[static_cast<uint8_t>(c) >> 4]);
    s.push_back(kDigits[static_cast<uint8_t>(c) & 15]);
  }
  return s;
}

// Reads digit pairs; an odd trailing digit is dropped, and a pair with no leading hex digit makes
// std::stoi throw.
std::string Unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

const std::vector<KatKey>& KatKeys() {
  // Built on the first call; a missing file, bad JSON or missing field throws out of that call,
  // and the next call tries again.
  static const std::vector<KatKey> keys = [] {
    const char* root = std::getenv("TL_SOURCE_DIR");
    std::string path = std::string(root ? root : ".") + "/cmd/lattisign/testdata/mldsa_kat.json";
    std::ifstream f(path);
    if (!f) throw std::runtime_error("cannot open " + path);
    auto doc = nlohmann::json::parse(f);
    std::vector<KatKey> out;
    for (const auto& e : doc) {
      KatKey k;
      k.algorithm = e.at("algorithm").get<std::string>();
      k.set = FindAlgorithm(k.algorithm)->set;
      k.seed = Unhex(e.at("seed").get<std::string>());
      k.public_key = Unhex(e.at("public_key").get<std::string>());
      k.private_key = Unhex(e.at("private_key").get<std::string>());
      for (const auto& s : e.at("signatures")) {
        k.signatures.push_back({s.at("message_length").get<size_t>(),
                                Unhex(s.at("signature").get<std::string>())});
      }
      out.push_back(std::move(k));
    }
    return out;
  }();
  return keys;
}

std::string KatMessage(size_t n) {
  std::string m(n, '\0');
  // Byte i is (7i + 3) mod 256, so the message starts 3, 10, 17.
  for (size_t i = 0; i < n; ++i) m[i] = static_cast<char>((7 * i + 3) & 0xff);
  return m;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "lattisign_test_XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in place, so path_ takes the final name.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, std::string_view content) const {
  std::string p = path_ + "/" + name;
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

RunResult Run(const std::vector<std::string>& argv, std::string_view input) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps these ends out of other children; the copies dup2 makes at 0, 1 and 2 do not
  // carry the flag.
  if (::pipe2(in_pipe, O_CLOEXEC) || ::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  pid_t pid = ::fork();
  // The child runs argv with the pipes as its standard streams; 127 marks a failed exec.
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ::signal(SIGPIPE, SIG_IGN);

  RunResult r;
  size_t written = 0;
  int in_fd = in_pipe[1];
  // Empty input closes standard input at once, so the child sees end of file.
  if (input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  int open_outputs = 2;
  char buf[65536];
  while (open_outputs > 0 || in_fd >= 0) {
    // poll ignores a negative fd, so closed streams stay in the same array.
    pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
    if (::poll(fds, 3, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        (i == 0 ? out_pipe[0] : err_pipe[0]) = -1;
        --open_outputs;
      }
    }
    if (in_fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::write(in_fd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      // A failed write, such as EPIPE once the child has exited (SIGPIPE is ignored), ends input
      // early and drops the rest.
      if (n <= 0 || written == input.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
  }
  // The child is reaped only after both outputs close, so it never blocks on a full pipe.
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) r.exit_status = WEXITSTATUS(status);
  return r;
}

std::string ToolPath() {
  const char* bin = std::getenv("TL_BIN_DIR");
  return std::string(bin ? bin : ".") + "/lattisign";
}

}  // namespace lattisign::testutil
