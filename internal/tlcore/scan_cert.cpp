/*
 * Turns the API's scan requests into one shared current scan and into their JSON answers. ScanCert
 * builds a certscan scanner, records it as a tlScanWorker in g_once_worker under g_worker_mu and
 * starts it. GetScanResults, SaveScanCert and CancelScanCert each reach it through CurrentScan,
 * which copies the shared pointer under the lock, so a scan replaced meanwhile stays alive until
 * they are done with it. Polling parses each found chain's leaf DER with OpenSSL into a
 * CertScanResult, while saving parses every DER of a chosen chain and passes it to saveCert.
 */
#include "internal/tlcore/scan_cert.h"

#include <openssl/bn.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <mutex>
#include <utility>

#include "internal/tlcore/cert.h"
#include "internal/tlcore/log.h"
#include "pkg/base/log.h"
#include "pkg/base/ossl.h"
#include "pkg/helper/certutil/cert.h"
#include "pkg/helper/certutil/sigalg.h"
#include "pkg/helper/crypto.h"

namespace tlcore {
namespace {

// The current scan, as requested.
struct tlScanWorker {
  // The id handed back to the caller, drawn from helper::UUID when the scan is built; CurrentScan
  // compares every request's id against it.
  std::string ID;
  std::string Domain;
  std::string IP;
  int Port = 0;
  base::Time StartAt;
  // Shared by every copy CurrentScan hands out, so a Cancel from ScanCert and the reads of a poll
  // act on the same scanner.
  std::shared_ptr<certscan::Scanner> Scanner;
};

std::mutex g_worker_mu;
std::shared_ptr<tlScanWorker> g_once_worker;  // read and replaced under g_worker_mu

// The current scan when its id is the given one; ErrNoCertScanTask
// otherwise.
base::Result<std::shared_ptr<tlScanWorker>> CurrentScan(std::string_view id) {
  // The pointer is only copied under the lock and checked after it, so the lock is never held
  // while logging; a mismatched id is logged at warning level and then refused like a missing
  // scan.
  std::shared_ptr<tlScanWorker> w;
  {
    std::lock_guard lock(g_worker_mu);
    w = g_once_worker;
  }
  if (!w) return base::Fail(ErrNoCertScanTask);
  if (w->ID != id) {
    base::log::Warning("tlcore.GetScanResults: id not match {}!={}", w->ID, id);
    return base::Fail(ErrNoCertScanTask);
  }
  return w;
}

// The last value of an attribute of a name, as UTF-8.
std::string NameEntry(const X509_NAME* name, int nid) {
  // Each entry matching nid replaces out, so with two common names the later one wins; an entry
  // whose UTF-8 conversion fails is skipped and keeps the earlier value, and a null name or no
  // entry gives "".
  std::string out;
  if (name == nullptr) return out;
  for (int i = X509_NAME_get_index_by_NID(name, nid, -1); i >= 0; i = X509_NAME_get_index_by_NID(name, nid, i)) {
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    unsigned char* utf8 = nullptr;
    int len = ASN1_STRING_to_UTF8(&utf8, value);
    if (len < 0) continue;
    out.assign(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(len));
    OPENSSL_free(utf8);
  }
  return out;
}

// Gives the serial as OpenSSL's upper-case hexadecimal with leading zeros dropped but one digit
// kept, and "0" when a conversion fails: a text "0A" becomes "A", "00" becomes "0", and "-0F"
// keeps its sign and becomes "-F".
std::string SerialHex(const ASN1_INTEGER* serial) {
  base::BignumPtr bn(ASN1_INTEGER_to_BN(serial, nullptr));
  if (!bn) return "0";
  char* hex = BN_bn2hex(bn.get());
  if (hex == nullptr) return "0";
  std::string text(hex);
  OPENSSL_free(hex);
  const std::size_t sign = !text.empty() && text[0] == '-' ? 1 : 0;
  while (text.size() > sign + 1 && text[sign] == '0') text.erase(sign, 1);
  return text;
}

// Any value not listed gives "0", the same text ToCertScanResult keeps when no algorithm could be
// identified at all.
std::string SignAlgoName(certutil::SignatureAlgorithm a) {
  using S = certutil::SignatureAlgorithm;
  switch (a) {
    case S::MD2WithRSA: return "MD2-RSA";
    case S::MD5WithRSA: return "MD5-RSA";
    case S::SHA1WithRSA: return "SHA1-RSA";
    case S::SHA256WithRSA: return "SHA256-RSA";
    case S::SHA384WithRSA: return "SHA384-RSA";
    case S::SHA512WithRSA: return "SHA512-RSA";
    case S::SHA256WithRSAPSS: return "SHA256-RSAPSS";
    case S::SHA384WithRSAPSS: return "SHA384-RSAPSS";
    case S::SHA512WithRSAPSS: return "SHA512-RSAPSS";
    case S::DSAWithSHA1: return "DSA-SHA1";
    case S::DSAWithSHA256: return "DSA-SHA256";
    case S::ECDSAWithSHA1: return "ECDSA-SHA1";
    case S::ECDSAWithSHA256: return "ECDSA-SHA256";
    case S::ECDSAWithSHA384: return "ECDSA-SHA384";
    case S::ECDSAWithSHA512: return "ECDSA-SHA512";
    case S::PureEd25519: return "Ed25519";
    default: return "0";
  }
}

// struct tm counts years from 1900 and months from 0, so 2030-01-15 arrives as tm_year 130 and
// tm_mon 0 and is rebuilt as 2030, 1, 15; a null time or a failed conversion gives the display
// form of a default base::Time.
std::string DisplayUTC(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return base::FormatDisplay(base::Time());
  return base::FormatDisplay(
      base::Time::FromCivil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec));
}

// Copies the request's fields and the scanner's last elapsed and remaining times; IsDone and Certs
// are left for the caller to fill.
CertScanResults Progress(const tlScanWorker& w) {
  CertScanResults out;
  out.ID = w.ID;
  out.Domain = w.Domain;
  out.IP = w.IP;
  out.Port = w.Port;
  out.StartAt = w.StartAt;
  auto [elapsed, left] = w.Scanner->GetLastTaskTime();
  out.Duration = elapsed;
  out.EvaluateRemain = left;
  return out;
}

HCert ToHCert(const certutil::Certificate& c) {
  // The not-before time is converted to UTC before formatting.
  return HCert{c.SHA1, c.Subject.CommonName, base::FormatDisplay(c.NotBefore.UTC())};
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const CertScanResult& r) {
  j = nlohmann::ordered_json{{"ip", r.IP},
                             {"hash", r.Hash},
                             {"common_name", r.CommonName},
                             {"issuer", r.Issuer},
                             {"serial_number", r.SerialNumber},
                             {"public_algo", r.PublicAlgo},
                             {"sign_algo", r.SignAlgo}};
  // sans goes out as JSON null rather than [] when there are no DNS names.
  j["sans"] = r.SANs.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(r.SANs);
  j["not_before"] = r.NotBefore;
  j["not_after"] = r.NotAfter;
}

void to_json(nlohmann::ordered_json& j, const CertScanResults& r) {
  j = nlohmann::ordered_json{{"id", r.ID},
                             {"domain", r.Domain},
                             {"ip", r.IP},
                             {"port", r.Port},
                             {"start_at", base::FormatRFC3339(r.StartAt)},
                             {"duration", r.Duration},
                             {"evaluate_remain_time", r.EvaluateRemain},
                             {"is_done", r.IsDone}};
  // certs is always an array, [] when nothing new was found; start_at uses RFC 3339 while the
  // certificate times keep the display format.
  j["certs"] = nlohmann::ordered_json::array();
  for (const auto& c : r.Certs) j["certs"].push_back(c);
}

void to_json(nlohmann::ordered_json& j, const HCert& h) {
  j = nlohmann::ordered_json{{"hash", h.Hash}, {"common_name", h.CommonName}, {"not_before", h.NotBefore}};
}

void to_json(nlohmann::ordered_json& j, const SaveCertResult& r) {
  // Both keys are present as arrays even when a save stored nothing.
  j = nlohmann::ordered_json{{"exists", nlohmann::ordered_json::array()}, {"success", nlohmann::ordered_json::array()}};
  for (const auto& h : r.Exists) j["exists"].push_back(h);
  for (const auto& h : r.Success) j["success"].push_back(h);
}

base::Result<CertScanResult> ToCertScanResult(const certscan::ScanResult& r) {
  // Only the first DER of the chain, the leaf, is described; an empty chain is an error rather
  // than an empty view.
  if (r.HCert.Certs.empty()) return base::Fail("tlcore: scan result without certificate");
  const std::string& der = r.HCert.Certs.front();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  base::X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x) return base::Fail("tlcore: parse scanned certificate: " + base::OpensslErrorText());

  CertScanResult out;
  // A one-element list holding the address of the probe.
  out.IP = {r.IP};
  out.Hash = r.HCert.LeafCertHash;
  out.CommonName = NameEntry(X509_get_subject_name(x.get()), NID_commonName);
  out.Issuer = NameEntry(X509_get_issuer_name(x.get()), NID_commonName);
  out.SerialNumber = SerialHex(X509_get0_serialNumber(x.get()));

  // The key algorithm is identified from the re-encoded SubjectPublicKeyInfo; if encoding or
  // identification fails the field keeps "0".
  out.PublicAlgo = "0";
  unsigned char* spki = nullptr;
  if (int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x.get()), &spki); len > 0) {
    auto algo = certutil::IdentifyPublicKeyAlgorithm(
        certutil::CertReader::kX509, std::string_view(reinterpret_cast<char*>(spki), static_cast<std::size_t>(len)));
    if (algo) out.PublicAlgo = std::string(certutil::PublicKeyAlgoName(certutil::CertReader::kX509, *algo));
  }
  OPENSSL_free(spki);

  // The signature algorithm comes from the certificate's outer AlgorithmIdentifier, re-encoded to
  // DER for certutil.
  out.SignAlgo = "0";
  const ASN1_BIT_STRING* sig = nullptr;
  const X509_ALGOR* alg = nullptr;
  X509_get0_signature(&sig, &alg, x.get());
  unsigned char* alg_der = nullptr;
  if (int len = i2d_X509_ALGOR(alg, &alg_der); len > 0) {
    out.SignAlgo = SignAlgoName(certutil::IdentifySignatureAlgorithm(
        certutil::CertReader::kX509,
        std::string_view(reinterpret_cast<char*>(alg_der), static_cast<std::size_t>(len))));
  }
  OPENSSL_free(alg_der);

  base::GeneralNamesPtr names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x.get(), NID_subject_alt_name, nullptr, nullptr)));
  // With no SAN extension names is null and nothing is added; only dNSName entries are kept, and
  // each is copied by its length.
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names.get(), i);
    if (n->type != GEN_DNS) continue;
    const ASN1_STRING* s = n->d.dNSName;
    out.SANs.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                          static_cast<std::size_t>(ASN1_STRING_length(s)));
  }
  out.NotBefore = DisplayUTC(X509_get0_notBefore(x.get()));
  out.NotAfter = DisplayUTC(X509_get0_notAfter(x.get()));
  return out;
}

base::Result<CertScanResults> ScanCert(std::string_view mode, std::string_view domain, std::string_view ip,
                                       int port) {
  // The previous scan is cancelled and dropped first; its threads end
  // outside the lock when the last holder lets it go.
  std::shared_ptr<tlScanWorker> previous;
  {
    std::lock_guard lock(g_worker_mu);
    previous.swap(g_once_worker);
  }
  if (previous) previous->Scanner->Cancel();
  previous.reset();

  // Only the exact lower-case "web" and "lan" map to 1 and 2; anything else, "LAN" included,
  // becomes 0 and is left to NewScanner to judge.
  const int scan_mode = mode == "web" ? 1 : mode == "lan" ? 2 : 0;
  auto job = certscan::NewScanner(scan_mode, domain, ip, port);
  // The previous scan was already removed above, so a failure here leaves no current scan.
  if (!job) return base::Fail(job.error());
  auto worker = std::make_shared<tlScanWorker>(
      tlScanWorker{helper::UUID(), std::string(domain), std::string(ip), port, base::Time::Now(), *job});
  {
    std::lock_guard lock(g_worker_mu);
    previous = std::exchange(g_once_worker, worker);
  }
  if (previous) previous->Scanner->Cancel();  // a scan started meanwhile by another request
  worker->Scanner->Start(base::Context());
  CertScanResults out = Progress(*worker);
  // The first answer always says not done and carries no certificates.
  out.IsDone = false;
  return out;
}

base::Result<CertScanResults> GetScanResults(std::string_view id) {
  TL_ASSIGN_OR_RETURN(auto w, CurrentScan(id));
  CertScanResults out = Progress(*w);
  out.IsDone = w->Scanner->IsDone();
  // A result whose leaf cannot be parsed is logged and skipped, so the others still reach the
  // answer.
  for (const auto& r : w->Scanner->GetUnReadResults()) {
    auto view = ToCertScanResult(r);
    if (!view) {
      base::log::Warning("tlcore.GetScanResults: {}", view.error().message());
      continue;
    }
    out.Certs.push_back(std::move(*view));
  }
  return out;
}

base::Result<SaveCertResult> SaveScanCert(std::string_view id, std::string_view hashes) {
  TL_ASSIGN_OR_RETURN(auto w, CurrentScan(id));
  std::vector<certscan::ScanResult> chosen;
  if (hashes == "all") {
    chosen = w->Scanner->GetResults();
  } else {
    std::size_t start = 0;
    // Runs while start is at most the size so the piece after the last comma is looked up too:
    // "h1,h2" gives "h1" (start 0, end 2), then "h2" (start 3, end 5), then start is 6 and the
    // loop ends; an empty text looks up one empty piece.
    while (start <= hashes.size()) {
      std::size_t end = hashes.find(',', start);
      if (end == std::string_view::npos) end = hashes.size();
      // A hash with no result adds nothing and is not reported.
      if (auto r = w->Scanner->GetResult(hashes.substr(start, end - start))) chosen.push_back(std::move(*r));
      start = end + 1;
    }
  }
  SaveCertResult out;
  for (const auto& r : chosen) {
    for (const std::string& der : r.HCert.Certs) {
      // Every DER of the chain is stored, CA certificates included; the first parse or store
      // failure ends the save, and chains stored before it stay stored.
      TL_ASSIGN_OR_RETURN(auto cert, certutil::ParseCertificate(der));
      TL_ASSIGN_OR_RETURN(auto saved, saveCert(cert, 0));
      // Only end-entity certificates are reported; CA certificates are stored but appear in
      // neither list.
      if (!cert.IsCA) (saved.existed ? out.Exists : out.Success).push_back(ToHCert(cert));
      // The save log is written only for newly stored certificates, and its failure is only
      // logged.
      if (!saved.existed) {
        if (auto st = LoggingSaveScanCert(cert.Subject.CommonName); !st) {
          base::log::Warning("tlcore.SaveScanCert: log: {}", st.error().message());
        }
      }
    }
  }
  return out;
}

base::Status CancelScanCert(std::string_view id) {
  TL_ASSIGN_OR_RETURN(auto w, CurrentScan(id));
  // The worker stays current, so its results can still be read and saved.
  w->Scanner->Cancel();
  return {};
}

}  // namespace tlcore
