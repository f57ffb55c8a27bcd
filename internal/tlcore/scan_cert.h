// The certificate scan that the API drives: start, poll, save, cancel.
//
// The process holds at most one scan, the current one. Starting a scan
// cancels and replaces the previous one; a finished or cancelled scan stays
// current, so that its results can still be read and saved, until the next
// one starts. Every operation on a scan names it by its id; an id that is not
// the current scan's is refused with ErrNoCertScanTask. Found chains are
// saved through the certificate store (CA certificates among the CA
// certificates). All operations may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/tlcore/model.h"
#include "pkg/base/result.h"
#include "pkg/base/times.h"
#include "pkg/helper/certscan/certscan.h"

namespace tlcore {

// ErrNoCertScanTask (model.h) is the failure of an id that is not current.

// One found certificate, described from its leaf.
struct CertScanResult {
  std::vector<std::string> IP;  // the address of the probe that found it first
  std::string Hash;
  std::string CommonName;
  std::string Issuer;        // the issuer's common name
  std::string SerialNumber;  // upper-case hexadecimal, no leading zeros
  std::string PublicAlgo;
  std::string SignAlgo;
  std::vector<std::string> SANs;  // DNS names; null in JSON when none
  std::string NotBefore;          // UTC, year-month-day hour:minute:second
  std::string NotAfter;
};
void to_json(nlohmann::ordered_json& j, const CertScanResult& r);

// The progress of a scan, with the certificates found since the last poll.
struct CertScanResults {
  std::string ID;
  std::string Domain;
  std::string IP;
  int Port = 0;
  base::Time StartAt;
  int64_t Duration = 0;
  int64_t EvaluateRemain = 0;
  bool IsDone = false;
  std::vector<CertScanResult> Certs;
};
void to_json(nlohmann::ordered_json& j, const CertScanResults& r);

struct HCert {
  std::string Hash;
  std::string CommonName;
  std::string NotBefore;
};
void to_json(nlohmann::ordered_json& j, const HCert& h);

// The end-entity certificates of a save: stored before, and newly stored.
struct SaveCertResult {
  std::vector<HCert> Exists;
  std::vector<HCert> Success;
};
void to_json(nlohmann::ordered_json& j, const SaveCertResult& r);

// The view of a leaf certificate's DER as the scan answers it.
base::Result<CertScanResult> ToCertScanResult(const certscan::ScanResult& r);

// Starts a scan: mode "web" (one host) or "lan" (the /24 network of ip),
// any other mode is refused by the scanner. Cancels and drops the current
// scan first; when the new one cannot be built there is no current scan.
base::Result<CertScanResults> ScanCert(std::string_view mode, std::string_view domain, std::string_view ip,
                                       int port);

// The progress of the current scan with the given id.
base::Result<CertScanResults> GetScanResults(std::string_view id);

// Stores the chains of the current scan's results: every one for "all",
// else those of the leaf hashes joined by "," (hashes not found are
// skipped). The first failure is returned; what was stored stays stored.
base::Result<SaveCertResult> SaveScanCert(std::string_view id, std::string_view hashes);

// Cancels the current scan with the given id; it stays current.
base::Status CancelScanCert(std::string_view id);

}  // namespace tlcore
