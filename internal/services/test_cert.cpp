/*
 * Turns the test-certificate form into a tlcore::TestCertTemp, checking fields in order and
 * answering the first failure's code, then issues the certificate and answers its detail view.
 * Form texts map to values through the name tables here and the certutil tables. Comma lists go
 * through Split: usages and domains skip its empty entries, while CA name constraints and policy
 * ids keep them. ValidURL, ValidCIDR, ValidIP and DecimalParts check the free-text fields, and
 * nothing is issued until every check has passed.
 */
#include "internal/services/test_cert.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "codes/codes.h"
#include "internal/server/binding.h"
#include "internal/tlcore/cert.h"
#include "internal/tlcore/test_cert.h"
#include "pkg/base/log.h"
#include "pkg/helper/certutil/algo.h"
#include "pkg/helper/domain.h"

namespace services {
namespace {

// Any other cert_usage text, an empty one included, answers UnsupportCertType; only "other" goes
// on to read key_usage and ext_key_usage.
const std::map<std::string, int, std::less<>> kCertUsages = {
    {"web", tlcore::kTestCertUsageWeb},     {"mail", tlcore::kTestCertUsageEmail},
    {"client", tlcore::kTestCertUsageClient}, {"codesign", tlcore::kTestCertUsageCodeSign},
    {"other", tlcore::kTestCertUsageCustom},
};

// Each name has its own power of two; the chosen values reach KeyUsage as a list, one entry per
// name, not added together.
const std::map<std::string, int, std::less<>> kKeyUsageNames = {
    {"digital_signature", 1}, {"content_commitment", 2}, {"key_encipherment", 4},
    {"data_encipherment", 8}, {"key_agreement", 16},     {"cert_sign", 32},
    {"crl_sign", 64},         {"encipher_only", 128},    {"decipher_only", 256},
};

// Names map to the consecutive indices 0 to 13, passed on as ExtKeyUsage entries.
const std::map<std::string, int, std::less<>> kExtKeyUsageNames = {
    {"any", 0},
    {"server_auth", 1},
    {"client_auth", 2},
    {"code_signing", 3},
    {"email_protection", 4},
    {"ipsec_end_system", 5},
    {"ipsec_tunnel", 6},
    {"ipsec_user", 7},
    {"time_stamping", 8},
    {"ocsp_signing", 9},
    {"microsoft_server_gated_crypto", 10},
    {"netscape_server_gated_crypto", 11},
    {"microsoft_commercial_code_signing", 12},
    {"microsoft_kernel_code_signing", 13},
};

// Every entry of a comma-separated text, empty ones included; an empty text
// is an empty list.
std::vector<std::string> Split(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t pos = 0;
  while (true) {
    size_t comma = text.find(',', pos);
    // The text after the last comma is always taken, so "a,,b" gives "a", "" and "b", and "a,"
    // ends with an empty entry.
    out.emplace_back(text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

// The values of the names of a list (empty entries skipped); nullopt when a
// name is not in the table.
std::optional<std::vector<int>> Names(std::string_view text, const std::map<std::string, int, std::less<>>& table) {
  std::vector<int> out;
  for (const auto& name : Split(text)) {
    // "digital_signature,,cert_sign" gives {1, 32}, and a text of commas only gives an empty list.
    if (name.empty()) continue;
    auto it = table.find(name);
    // One unknown name rejects the whole list, not just that entry.
    if (it == table.end()) return std::nullopt;
    out.push_back(it->second);
  }
  return out;
}

// An int of a decimal text, or nullopt. Values beyond int are clamped: they
// are no permitted size, and months beyond the clamp fail when issued.
std::optional<int> Int(std::string_view text) {
  auto v = server::ParseInt(text);
  if (!v) return std::nullopt;
  // For example, "99999999999" becomes 2147483647.
  return static_cast<int>(std::clamp<int64_t>(*v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// True when each dot-separated part parses with server::ParseInt, as "1.2.3" does with 1, 2 and 3;
// one failing part fails the whole id.
bool DecimalParts(std::string_view dotted) {
  size_t pos = 0;
  while (true) {
    size_t dot = dotted.find('.', pos);
    std::string_view part = dotted.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    if (!server::ParseInt(part)) return false;
    if (dot == std::string_view::npos) return true;
    pos = dot + 1;
  }
}

bool ValidCIDR(const std::string& text) {
  auto slash = text.find('/');
  if (slash == std::string::npos) return false;
  std::string addr = text.substr(0, slash);
  std::string prefix = text.substr(slash + 1);
  unsigned char buf[16];
  int max_bits = 0;
  if (inet_pton(AF_INET, addr.c_str(), buf) == 1) {
    max_bits = 32;
  } else if (inet_pton(AF_INET6, addr.c_str(), buf) == 1) {
    max_bits = 128;
  } else {
    return false;
  }
  // Checking for one to three digits first keeps std::stoi from throwing on text like "x" and from
  // overflowing.
  if (prefix.empty() || prefix.size() > 3 ||
      !std::all_of(prefix.begin(), prefix.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    return false;
  }
  return std::stoi(prefix) <= max_bits;
}

// Any single address inet_pton reads as IPv4 or IPv6 passes; the 16-byte buffer holds either form.
bool ValidIP(const std::string& text) {
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace

bool ValidURL(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    auto ch = static_cast<unsigned char>(text[i]);
    if (ch < 0x20 || ch == 0x7f) return false;
    // "a%20b" passes; "a%2" at the end and "a%zz" fail.
    if (ch == '%') {
      if (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
        return false;
      }
    }
  }
  std::string_view rest = text;
  // A scheme exists only when ":" comes before any "/", "?" or "#": "urn:a:b" has the scheme
  // "urn", while the colon in "a/b:c" belongs to the path.
  if (size_t end = rest.find_first_of(":/?#"); end != std::string_view::npos && rest[end] == ':') {
    std::string_view scheme = rest.substr(0, end);
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
    for (char ch : scheme) {
      if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '+' && ch != '-' && ch != '.') return false;
    }
    rest.remove_prefix(end + 1);
  }
  // Query and fragment are cut off first, so a "//" or ":" after "?" or "#" is never read as an
  // authority or a port.
  rest = rest.substr(0, rest.find_first_of("?#"));
  // Without "//" there is no authority to check, so "relative/path", "/absolute" and "" pass here.
  if (!rest.starts_with("//")) return true;
  std::string_view authority = rest.substr(2);
  authority = authority.substr(0, authority.find('/'));
  // Everything up to the last "@" is dropped, so "user@[::1]:443" is judged as "[::1]:443".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view port;
  // A bracketed host must close with "]" and may be followed only by ":port", so the colons inside
  // it are never read as a port.
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    port = authority.substr(colon + 1);
  }
  return std::all_of(port.begin(), port.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

void HandleCreateTestCert(server::Context& c, internal::ServiceResponse& resp) {
  tlcore::TestCertTemp t;

  auto usage = kCertUsages.find(c.PostForm("cert_usage"));
  if (usage == kCertUsages.end()) {
    resp.code = codes::UnsupportCertType;
    return;
  }
  t.CertUsage = usage->second;
  // Only the custom usage reads usages; it must name at least one key usage, while an empty
  // ext_key_usage passes as an empty list.
  if (t.CertUsage == tlcore::kTestCertUsageCustom) {
    auto key_usage = Names(c.PostForm("key_usage"), kKeyUsageNames);
    if (!key_usage || key_usage->empty()) {
      resp.code = codes::UnsupportKeyUsage;
      return;
    }
    t.KeyUsage = std::move(*key_usage);
    auto ext_key_usage = Names(c.PostForm("ext_key_usage"), kExtKeyUsageNames);
    if (!ext_key_usage) {
      resp.code = codes::UnsupportExtKeyUsage;
      return;
    }
    t.ExtKeyUsage = std::move(*ext_key_usage);
  }

  auto pub_algo = certutil::PublicKeyAlgoStr.find(c.PostForm("public_algo"));
  if (pub_algo == certutil::PublicKeyAlgoStr.end()) {
    resp.code = codes::UnsupportPubAlgo;
    return;
  }
  t.PubAlgo = pub_algo->second;
  auto pub_len = Int(c.PostForm("public_length"));
  if (!pub_len) {
    resp.code = codes::UnsupportKeyStrength;
    return;
  }
  // An integer length not listed for the chosen algorithm answers UnsupportPubAlgo, not
  // UnsupportKeyStrength, and so does an algorithm with no PublicKeyLens entry.
  auto sizes = certutil::PublicKeyLens.find(t.PubAlgo);
  if (sizes == certutil::PublicKeyLens.end() ||
      std::find(sizes->second.begin(), sizes->second.end(), *pub_len) == sizes->second.end()) {
    resp.code = codes::UnsupportPubAlgo;
    return;
  }
  t.PubLen = *pub_len;

  // The signing algorithm is looked up in the same table as public_algo.
  auto sign_algo = certutil::PublicKeyAlgoStr.find(c.PostForm("sign_algo"));
  if (sign_algo == certutil::PublicKeyAlgoStr.end()) {
    resp.code = codes::UnsupportSignAlgo;
    return;
  }
  t.SignAlgo = sign_algo->second;
  auto sign_hash = certutil::HashAlgoStr.find(c.PostForm("sign_hash"));
  if (sign_hash == certutil::HashAlgoStr.end()) {
    resp.code = codes::UnsupportSignHash;
    return;
  }
  t.SignHash = sign_hash->second;
  auto months = Int(c.PostForm("vaild_date"));
  if (!months) {
    resp.code = codes::VaildDataFormatErr;
    return;
  }
  t.VaildDate = *months;

  t.IsCA = c.PostForm("is_ca") == "true";
  t.Country = c.PostForm("country");
  if (t.Country.empty()) t.Country = "CN";

  const std::string email = c.PostForm("email");
  const std::string domains = c.PostForm("domains");
  // Mail certificates need an email, always put it in the subject and may omit domains; every
  // other usage needs domains and puts the email in the subject only when email_add_to_subject is
  // exactly "true".
  if (t.CertUsage == tlcore::kTestCertUsageEmail) {
    if (email.empty()) {
      resp.code = codes::EmailEmpty;
      return;
    }
    t.EmailSubject = true;
  } else {
    if (domains.empty()) {
      resp.code = codes::DomainEmpry;
      return;
    }
    t.EmailSubject = c.PostForm("email_add_to_subject") == "true";
  }
  // The first non-empty domain, taken before DomainLint, becomes CommonName; the first domain that
  // fails the lint answers DomainInvailable, and SANs holds the linted names without repeats.
  for (const auto& domain : Split(domains)) {
    if (domain.empty()) continue;
    if (t.CommonName.empty()) t.CommonName = domain;  // as typed
    auto ascii = helper::DomainLint(domain);
    if (!ascii) {
      resp.code = codes::DomainInvailable;
      return;
    }
    // The same name typed twice (or in two cases) is one DNS name.
    if (std::find(t.SANs.begin(), t.SANs.end(), *ascii) == t.SANs.end()) t.SANs.push_back(std::move(*ascii));
  }

  // These subject and extension texts are taken as sent, empty when missing; of the free-text
  // fields, only the email, IP, URI, CA ranges and policy ids are checked.
  t.Organization = c.PostForm("organization");
  t.OrganizationalUnit = c.PostForm("organizational_unit");
  t.Locality = c.PostForm("locality");
  t.Province = c.PostForm("province");
  t.StreetAddress = c.PostForm("street_address");
  t.PostalCode = c.PostForm("postal_code");
  t.IssuerURL = c.PostForm("issuer_url");
  t.OCSPURL = c.PostForm("ocsp_url");
  t.CRLDistributionPoints = c.PostForm("crl_distribution_points");

  if (!email.empty()) {
    // The email passes through the same DomainLint as the domains and fails with the same code.
    auto ascii = helper::DomainLint(email);
    if (!ascii) {
      resp.code = codes::DomainInvailable;
      return;
    }
    t.Email = std::move(*ascii);
  }

  // An address that does not parse is no address and no error.
  if (std::string ip = c.PostForm("ip_address"); !ip.empty() && ValidIP(ip)) t.IPAddresses = ip;
  // The subject flags are read even when their IP or URI is missing or was dropped.
  t.IPSubject = c.PostForm("ip_add_to_subject") == "true";
  if (std::string uri = c.PostForm("uri"); !uri.empty()) {
    if (!ValidURL(uri)) {
      resp.code = codes::URIParamErr;
      return;
    }
    t.URIs = uri;
  }
  t.URISubject = c.PostForm("uri_add_to_subject") == "true";

  // Name constraints are read only for a CA. The lists keep empty entries, so a trailing comma in
  // an IP range list adds an empty entry that ValidCIDR rejects.
  if (t.IsCA) {
    t.PermittedDNSDomainsCritical = c.PostForm("permitted_dns_domains_critical") == "true";
    t.PermittedDNSDomains = Split(c.PostForm("permitted_dns_domains"));
    t.ExcludedDNSDomains = Split(c.PostForm("excluded_dns_domains"));
    t.PermittedIPRanges = Split(c.PostForm("permitted_ip_ranges"));
    if (!std::all_of(t.PermittedIPRanges.begin(), t.PermittedIPRanges.end(), ValidCIDR)) {
      resp.code = codes::PermittedIPRangeErr;
      return;
    }
    t.ExcludedIPRanges = Split(c.PostForm("excluded_ip_ranges"));
    if (!std::all_of(t.ExcludedIPRanges.begin(), t.ExcludedIPRanges.end(), ValidCIDR)) {
      resp.code = codes::ExcludedIPRangeErr;
      return;
    }
    t.PermittedEmailAddresses = Split(c.PostForm("permitted_email_addresses"));
    t.ExcludedEmailAddresses = Split(c.PostForm("excluded_email_addresses"));
    t.PermittedURIDomains = Split(c.PostForm("permitted_uri_domains"));
    t.ExcludedURIDomains = Split(c.PostForm("excluded_uri_domains"));
  }

  // Policy ids are read for every usage; an empty field gives an empty list, which passes.
  t.PolicyID = Split(c.PostForm("policy_ids"));
  if (!std::all_of(t.PolicyID.begin(), t.PolicyID.end(), [](const std::string& id) { return DecimalParts(id); })) {
    resp.code = codes::PolicyIDErr;
    return;
  }

  // An empty field leaves 0; a non-integer answers ParentCertIDErr, and an explicit "0" gives the
  // same value as an empty field.
  int64_t parent_id = 0;
  if (std::string parent = c.PostForm("parent_cert_id"); !parent.empty()) {
    auto v = server::ParseInt(parent);
    if (!v) {
      resp.code = codes::ParentCertIDErr;
      return;
    }
    parent_id = *v;
  }

  base::log::Debug("HandleCreateTestCert: cn {}, usage {}, ca {}, key {}:{}, sign {}|{}, months {}, parent {}",
                   t.CommonName, t.CertUsage, t.IsCA, t.PubAlgo, t.PubLen, t.SignHash, t.SignAlgo, t.VaildDate,
                   parent_id);
  // Only an issuing failure passes its text to the caller in resp.error; a failed detail read
  // after a successful issue answers the same code with no text.
  auto id = tlcore::CreateTestCert(t, parent_id);
  if (!id) {
    base::log::Error("HandleCreateTestCert.CreateTestCert err: {}", id.error().message());
    resp.code = codes::CreateTestCertErr;
    resp.error = id.error().message();
    return;
  }
  auto detail = tlcore::GetCertDetail(*id, t.IsCA);
  if (!detail) {
    base::log::Error("HandleCreateTestCert.GetCertDetail err: {}", detail.error().message());
    resp.code = codes::CreateTestCertErr;
    return;
  }
  resp.data = *detail;
}

}  // namespace services
