/*
 * Gives tests of outbound HTTPS code a throwaway certificate authority and server certificate,
 * test settings, and peer programs run as child processes. TempDir supplies the folder that
 * MakeTestPKI, WriteFile and ReadFile work in, and Run sends shell lines such as the openssl chain
 * through popen. Process forks and execs a child whose output goes to a pipe read by FirstLine or
 * to a file; its destructor calls Stop to end and reap it. FreeTCPAndUDPPort and WaitForPort find
 * a port for a peer and wait until the peer listens there.
 */
#include "pkg/helper/httpclient/testing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include "config/config.h"

namespace httpclient::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tl_http_XXXXXX").string();
  // mkdtemp replaces the six X characters in the mutable buffer in place and creates the folder;
  // failure aborts, since every later helper assumes path_ names a real folder.
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  // A file that cannot be opened yields an empty string, not an error.
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

std::string Run(const std::string& command, int* status) {
  std::string out;
  FILE* f = ::popen(command.c_str(), "r");
  if (f == nullptr) {
    if (status) *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = ::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int st = ::pclose(f);
  // pclose returns the raw wait status; only a normal exit yields its code, so a child ended by a
  // signal reports -1, as a popen failure does.
  if (status) *status = (st != -1 && WIFEXITED(st)) ? WEXITSTATUS(st) : -1;
  return out;
}

bool MakeTestPKI(const std::string& dir, const std::vector<std::string>& extra_dns) {
  std::string san = "IP:127.0.0.1,DNS:localhost";
  for (const auto& d : extra_dns) san += ",DNS:" + d;
  WriteFile(dir + "/server.ext", "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
                                 "extendedKeyUsage=serverAuth\nsubjectAltName=" + san + "\n");
  const std::string q = "'" + dir + "/";
  // With set -e, the status is zero only if all three openssl steps succeed: the CA, the server
  // key and request, and the request signed with the extensions from server.ext.
  const std::string cmd =
      "set -e; cd " + q + "'; "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem "
      "-days 2 -subj '/CN=Tessellock Test CA' -addext basicConstraints=critical,CA:TRUE "
      "-addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null; "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr "
      "-subj '/CN=127.0.0.1' 2>/dev/null; "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
      "-extfile server.ext -out server.pem 2>/dev/null";
  int status = 0;
  Run(cmd, &status);
  return status == 0;
}

void InitConfig(const std::string& data_dir, const std::string& ca_file) {
  ::setenv("TL_DB_PATH", (data_dir + "/").c_str(), 1);
  ::setenv("TL_RESOURCE_PATH", data_dir.c_str(), 1);
  ::setenv("TL_API_ADDR", "127.0.0.1:1", 1);
  if (ca_file.empty()) ::unsetenv("TL_CA_FILE");
  else ::setenv("TL_CA_FILE", ca_file.c_str(), 1);
  config::Init();
}

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::string& stdout_file) {
  // Everything the child needs is built before fork: only exec-safe calls after it.
  std::vector<std::string> env_text;
  // The child gets the parent's environment minus every variable that env names, then env itself,
  // so env entries replace rather than duplicate; parent PATH=/bin with env {"PATH=/x"} leaves
  // only PATH=/x.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    // Names are compared with their "=" included so that PATH does not match PATHX.
    for (const auto& x : env) replaced |= entry.substr(0, entry.find('=') + 1) == x.substr(0, x.find('=') + 1);
    if (!replaced) env_text.emplace_back(entry);
  }
  for (const auto& x : env) env_text.push_back(x);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int fds[2] = {-1, -1};
  if (stdout_file.empty() && pipe(fds) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    if (stdout_file.empty()) {
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
    } else {
      int fd = open(stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        close(fd);
      }
    }
    execvpe(args[0], args.data(), envp.data());
    // _exit skips the parent's atexit handlers and copied stdio buffers; 127 marks a failed exec.
    _exit(127);
  }
  if (stdout_file.empty()) {
    // The parent closes its write end so the pipe reaches EOF once the child exits, which ends
    // FirstLine when no newline comes.
    close(fds[1]);
    out_fd_ = fds[0];
  }
}

Process::~Process() {
  Stop();
  if (out_fd_ >= 0) close(out_fd_);
}

std::string Process::FirstLine() {
  std::string line;
  char c;
  while (out_fd_ >= 0 && read(out_fd_, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

bool Process::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

void Process::Stop() {
  if (pid_ <= 0) return;
  // Up to 200 polls 10 ms apart (about two seconds) follow SIGTERM, then SIGKILL and a blocking
  // wait, so a child that ignores SIGTERM is still reaped.
  kill(pid_, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

int FreeTCPAndUDPPort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    // A TCP port is returned only if a UDP bind on the same loopback port also succeeds, over at
    // most 50 tries, else 0; the UDP socket is closed, so the port is not held.
    const int port = FreePort();
    if (port == 0) continue;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool free_udp = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (free_udp) return port;
  }
  return 0;
}

bool IsTimeOut(const std::string& message) {
  return message.find("timed out") != std::string::npos || message.find("timeout") != std::string::npos;
}

bool WaitForPort(int port) {
  return helper::testing::WaitUntil([port] {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
  });
}

}  // namespace httpclient::testing
