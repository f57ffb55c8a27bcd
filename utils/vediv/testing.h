// Test helpers for the certificate utility and the brand store: temporary
// folders, certificates made by Python's cryptography package, and a real
// HTTP(S) server on 127.0.0.1 that serves a folder.
#pragma once

#include <sys/types.h>

#include <string>

namespace vediv::testing {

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

// Writes the certificates described by layout (a JSON list, see
// testdata/pki.py) into dir. Returns false when the tool fails.
bool MakePki(const std::string& dir, const std::string& layout);

// Runs a shell command line; true when it exits with status 0.
bool Run(const std::string& command);

// testdata/issuer_server.py serving root, on a free port of 127.0.0.1; with
// cert and key it speaks HTTPS. Stopped when the object goes away.
class IssuerServer {
 public:
  explicit IssuerServer(const std::string& root, const std::string& cert = "", const std::string& key = "");
  ~IssuerServer();
  IssuerServer(const IssuerServer&) = delete;
  IssuerServer& operator=(const IssuerServer&) = delete;
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  // "http://127.0.0.1:PORT/" + path (https with a certificate).
  std::string URL(const std::string& path) const;
  // How many requests for "/" + path the server has seen.
  int Requests(const std::string& path) const;

 private:
  std::string root_;
  std::string scheme_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace vediv::testing
