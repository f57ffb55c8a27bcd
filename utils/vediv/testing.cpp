/*
 * Provides test fixtures that run outside programs: a self-removing temporary folder, a Python
 * tool that writes certificates, and a Python server started as a child process whose first output
 * line is its port. Scripts are found under TL_SOURCE_DIR, or under the working directory when it
 * is unset.
 */
#include "utils/vediv/testing.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vediv::testing {
namespace {

std::string SourceDir() {
  const char* dir = std::getenv("TL_SOURCE_DIR");
  return dir ? dir : ".";
}

}  // namespace

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vediv_XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place; a test cannot run without its folder, so failure aborts
  // the process.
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
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

bool MakePki(const std::string& dir, const std::string& layout) {
  WriteFile(dir + "/layout.json", layout);
  // The layout goes in as the tool's standard input; the paths are wrapped in single quotes for
  // the shell.
  return Run("python3 '" + SourceDir() + "/utils/vediv/testdata/pki.py' '" + dir + "' < '" + dir + "/layout.json'");
}

IssuerServer::IssuerServer(const std::string& root, const std::string& cert, const std::string& key)
    : root_(root), scheme_(cert.empty() ? "http" : "https") {
  int fds[2];
  if (pipe(fds) != 0) return;
  const std::string script = SourceDir() + "/utils/vediv/testdata/issuer_server.py";
  pid_ = fork();
  if (pid_ == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    if (cert.empty()) {
      execlp("python3", "python3", script.c_str(), root.c_str(), nullptr);
    } else {
      execlp("python3", "python3", script.c_str(), root.c_str(), cert.c_str(), key.c_str(), nullptr);
    }
    _exit(127);
  }
  close(fds[1]);
  std::string line;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(fds[0]);
  port_ = std::atoi(line.c_str());
}

IssuerServer::~IssuerServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

std::string IssuerServer::URL(const std::string& path) const {
  return scheme_ + "://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

int IssuerServer::Requests(const std::string& path) const {
  std::istringstream log(ReadFile(root_ + "/requests.log"));
  int n = 0;
  // Counts the lines of root/requests.log equal to "/" + path; a missing log reads as empty and
  // gives 0.
  for (std::string line; std::getline(log, line);) n += line == "/" + path;
  return n;
}

}  // namespace vediv::testing
