// Test helpers for modules that talk to outside services through the
// outbound client: a test CA with a server certificate for 127.0.0.1 made by
// the openssl command, child processes that are always stopped, and the
// settings a test process needs so that the client trusts the test CA.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "pkg/helper/test_util.h"

namespace httpclient::testing {

// A new private folder under the system's temporary folder, removed with
// everything in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);
// Runs a shell command line and returns its standard output; status gets the
// exit status (-1 when it did not exit normally).
std::string Run(const std::string& command, int* status = nullptr);

// Writes with the openssl command into dir: ca.pem/ca.key (a test CA) and
// server.pem/server.key (its certificate for 127.0.0.1 and localhost, with
// extra_dns added as DNS names). False when openssl fails.
bool MakeTestPKI(const std::string& dir, const std::vector<std::string>& extra_dns = {});

// Points the process settings at a fresh data folder and, when ca_file is not
// empty, TL_CA_FILE at ca_file, then runs config::Init() again.
void InitConfig(const std::string& data_dir, const std::string& ca_file);

// A child process started from argv with extra environment entries
// ("NAME=value"); its standard output goes to stdout_file when given, else
// to a pipe whose first line FirstLine() reads. Stopped (SIGTERM, then
// SIGKILL after two seconds) and reaped when the object goes away.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
          const std::string& stdout_file = "");
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The first line the child wrote to its standard output (empty on EOF).
  std::string FirstLine();
  // True while the child has not exited.
  bool Running();
  void Stop();

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
};

// A TCP port on 127.0.0.1 kept for this process (see helper::testing), for
// peers that cannot report the port they took.
using helper::testing::FreePort;
// The same for a port that is also free for UDP (DNS servers).
int FreeTCPAndUDPPort();

// Whether an error text of Do is libcurl's for the request's own time-out,
// whichever step it cut short ("Operation timed out after ...", "Connection
// timed out after ...", "SSL connection timeout").
bool IsTimeOut(const std::string& message);

// Waits for a TCP listener on 127.0.0.1:port (at most kWaitCeiling).
bool WaitForPort(int port);

}  // namespace httpclient::testing
