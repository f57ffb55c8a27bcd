/*
 * Links the version-neutral ACME records to the version 1 and version 2 protocol clients.
 * ToV1/ToV2 and FromV1/FromV2 copy fields across, and to_json/from_json write and read the stored
 * records. ClientV1 and ClientV2 each put the Client interface on top of one protocol client, and
 * NewClient picks one by the version string and fills in the defaults. The Order that Authorize
 * returns carries what Accept, CreateCert and RevokeAuthz work from: challenge statuses,
 * authorization URIs and, for version 2, the finalize URL.
 */
#include "pkg/third/acme/acme/acme.h"

#include "config/config.h"
#include "pkg/base/log.h"
#include "pkg/helper/publicsuffix.h"

namespace acme {

// ---- Records ---------------------------------------------------------------------

acmev1::Challenge Challenge::ToV1() const {
  // Error is kept only when AsProblem recognises it as a version 1 problem; otherwise it is
  // dropped, and Validated has no version 1 field.
  acmev1::Challenge c{.Type = Type, .URI = URI, .Token = Token, .Status = Status, .Error = std::nullopt};
  if (Error) {
    if (const acmev1::Error* p = acmev1::AsProblem(*Error)) c.Error = *p;
  }
  return c;
}

acmev2::Challenge Challenge::ToV2() const {
  acmev2::Challenge c;
  c.Type = Type;
  c.URL = URI;
  c.Token = Token;
  c.Status = Status;
  c.Validated = Validated;
  // The error is kept only if it holds an acmev2::Error; any other kind is left out.
  if (Error) {
    if (const acmev2::Error* p = Error->As<acmev2::Error>()) c.Error = *p;
  }
  return c;
}

// Only the version 1 fields; Status, TermsAgreed and OrdersURL are not carried.
acmev1::Account Account::ToV1() const {
  acmev1::Account a;
  a.URI = URI;
  a.Contact = Contact;
  a.AgreedTerms = AgreedTerms;
  a.CurrentTerms = CurrentTerms;
  a.Authz = Authz;
  a.Authorizations = Authorizations;
  a.Certificates = Certificates;
  return a;
}

acmev2::Account Account::ToV2() const {
  return acmev2::Account{
      .URL = URI, .Status = Status, .Contact = Contact, .TermsAgreed = TermsAgreed, .OrdersURL = OrdersURL};
}

namespace {

// Empty strings are left out, and GetText reads a missing key as "", so empty and absent
// round-trip the same.
void PutText(nlohmann::ordered_json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
// A missing or null key gives ""; a value that is not a string makes get throw nlohmann's
// type_error.
std::string GetText(const nlohmann::ordered_json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  return it->get<std::string>();
}

}  // namespace

// Error is never written, and validated is written even when it is the zero time.
void to_json(nlohmann::ordered_json& j, const Challenge& c) {
  j = nlohmann::ordered_json::object();
  PutText(j, "type", c.Type);
  PutText(j, "uri", c.URI);
  PutText(j, "token", c.Token);
  PutText(j, "status", c.Status);
  j["validated"] = base::FormatRFC3339(c.Validated);
}

// Error and Validated are reset first so a reused record keeps nothing stale; an empty or absent
// "validated" leaves the zero time, while text that ParseTime rejects throws other_error 501.
void from_json(const nlohmann::ordered_json& j, Challenge& c) {
  c.Type = GetText(j, "type");
  c.URI = GetText(j, "uri");
  c.Token = GetText(j, "token");
  c.Status = GetText(j, "status");
  c.Error.reset();
  c.Validated = base::Time();
  if (std::string v = GetText(j, "validated"); !v.empty()) {
    auto t = base::ParseTime(v);
    if (!t) throw nlohmann::ordered_json::other_error::create(501, "bad validated time", &j);
    c.Validated = *t;
  }
}

void to_json(nlohmann::ordered_json& j, const ChallengeDetail& c) {
  j = nlohmann::ordered_json::object();
  j["chal"] = c.Chal;  // a record is never empty: it always holds "validated"
  PutText(j, "domain", c.Domain);
  PutText(j, "uri", c.URI);
  PutText(j, "method", c.Method);
  PutText(j, "path", c.Path);
  PutText(j, "value", c.Value);
}

void from_json(const nlohmann::ordered_json& j, ChallengeDetail& c) {
  // Starts from a blank record so that keys absent from the JSON come back as defaults.
  c = ChallengeDetail{};
  if (auto it = j.find("chal"); it != j.end() && !it->is_null()) c.Chal = it->get<Challenge>();
  c.Domain = GetText(j, "domain");
  c.URI = GetText(j, "uri");
  c.Method = GetText(j, "method");
  c.Path = GetText(j, "path");
  c.Value = GetText(j, "value");
}

void to_json(nlohmann::ordered_json& j, const Order& o) {
  j = nlohmann::ordered_json::object();
  // The key is omitted when there are no challenges; from_json reads absent or null as an empty
  // list.
  if (!o.Challenges.empty()) j["challenges"] = o.Challenges;
  PutText(j, "uri", o.URI);
  PutText(j, "finalize_url", o.FinalizeURL);
}

void from_json(const nlohmann::ordered_json& j, Order& o) {
  o = Order{};
  if (auto it = j.find("challenges"); it != j.end() && !it->is_null()) {
    o.Challenges = it->get<std::vector<ChallengeDetail>>();
  }
  o.URI = GetText(j, "uri");
  o.FinalizeURL = GetText(j, "finalize_url");
}

void to_json(nlohmann::ordered_json& j, const Account& a) {
  j = nlohmann::ordered_json::object();
  PutText(j, "uri", a.URI);
  if (!a.Contact.empty()) j["contact"] = a.Contact;
  PutText(j, "agreed_terms", a.AgreedTerms);
  PutText(j, "current_terms", a.CurrentTerms);
  PutText(j, "authz", a.Authz);
  PutText(j, "authorizations", a.Authorizations);
  PutText(j, "certificates", a.Certificates);
  PutText(j, "status", a.Status);
  // Written only when true; reading takes it only when it is a JSON boolean and leaves false for
  // any other type.
  if (a.TermsAgreed) j["terms_agreed"] = true;
  PutText(j, "orders_url", a.OrdersURL);
}

void from_json(const nlohmann::ordered_json& j, Account& a) {
  a = Account{};
  a.URI = GetText(j, "uri");
  if (auto it = j.find("contact"); it != j.end() && !it->is_null()) a.Contact = it->get<std::vector<std::string>>();
  a.AgreedTerms = GetText(j, "agreed_terms");
  a.CurrentTerms = GetText(j, "current_terms");
  a.Authz = GetText(j, "authz");
  a.Authorizations = GetText(j, "authorizations");
  a.Certificates = GetText(j, "certificates");
  a.Status = GetText(j, "status");
  if (auto it = j.find("terms_agreed"); it != j.end() && it->is_boolean()) a.TermsAgreed = it->get<bool>();
  a.OrdersURL = GetText(j, "orders_url");
}

std::string SubDomain(const std::string& domain) {
  auto reg = helper::RegistrableDomain(domain);
  if (!reg) {
    // On failure, callers get "" and so keep the bare record prefix.
    base::log::Warning("Acme authz parse domin err:{} {}", domain, reg.error().message());
    return "";
  }
  std::string name = domain;
  if (!name.empty() && name.back() == '.') name.pop_back();
  // A name no longer than its registrable domain, such as the domain itself, has no sub-domain.
  if (name.size() <= reg->size()) return "";
  return name.substr(0, name.size() - reg->size() - 1);
}

namespace {

std::string InfoString(const std::string& dir, const FrontSettings& s) {
  // Expire goes out as a count of nanoseconds; an ordered_json keeps the keys in this order in the
  // dump.
  nlohmann::ordered_json j{{"DirectoryURL", dir},
                           {"AuthzMethod", s.AuthzMethod},
                           {"AuthPath", s.AuthPath},
                           {"Bundle", s.Bundle},
                           {"Expire", static_cast<int64_t>(s.Expire.count())}};
  return j.dump();
}

Challenge FromV1(const acmev1::Challenge& c) {
  // Version 1 challenges carry no validation time, so it stays zero.
  Challenge out{.Type = c.Type, .URI = c.URI, .Token = c.Token, .Status = c.Status, .Error = std::nullopt,
                .Validated = base::Time()};
  if (c.Error) out.Error = acmev1::ToError(*c.Error);
  return out;
}

Challenge FromV2(const acmev2::Challenge& c) {
  Challenge out{.Type = c.Type, .URI = c.URL, .Token = c.Token, .Status = c.Status, .Error = std::nullopt,
                .Validated = c.Validated};
  if (c.Error) out.Error = acmev2::ToError(*c.Error);
  return out;
}

Account FromV1(const acmev1::Account& a) {
  Account out;
  out.URI = a.URI;
  out.Contact = a.Contact;
  out.AgreedTerms = a.AgreedTerms;
  out.CurrentTerms = a.CurrentTerms;
  out.Authz = a.Authz;
  out.Authorizations = a.Authorizations;
  out.Certificates = a.Certificates;
  return out;
}

Account FromV2(const acmev2::Account& a) {
  Account out;
  out.URI = a.URL;
  out.Contact = a.Contact;
  out.Status = a.Status;
  out.TermsAgreed = a.TermsAgreed;
  out.OrdersURL = a.OrdersURL;
  return out;
}

class ClientV1 : public Client {
 public:
  ClientV1(std::unique_ptr<acmev1::Client> cli, FrontSettings s) : AcmeCli(std::move(cli)), s_(std::move(s)) {}

  // One authorization per domain, in the order given, using the first challenge of the configured
  // type. Any failure ends the whole call. A challenge already "valid" keeps an empty Value and
  // the plain prefix as its Path.
  base::Result<Order> Authorize(const base::Context& ctx, const std::vector<std::string>& domains) override {
    Order order;
    for (const std::string& domain : domains) {
      TL_ASSIGN_OR_RETURN(acmev1::Authorization authz, AcmeCli->Authorize(ctx, domain));
      ChallengeDetail d{.Chal = {}, .Domain = domain, .URI = authz.URI, .Method = s_.AuthzMethod,
                        .Path = s_.AuthPath, .Value = ""};
      const acmev1::Challenge* chal = nullptr;
      for (const auto& c : authz.Challenges) {
        if (c.Type == s_.AuthzMethod) {
          chal = &c;
          break;
        }
      }
      if (!chal) return base::Fail(ErrUnsupportedChallenge);
      d.Chal = FromV1(*chal);
      if (d.Chal.Status != "valid") {
        if (s_.AuthzMethod == "dns-01") {
          TL_ASSIGN_OR_RETURN(d.Value, AcmeCli->DNS01ChallengeRecord(chal->Token));
          if (std::string sub = SubDomain(domain); !sub.empty()) d.Path = s_.AuthPath + "." + sub;
        } else if (s_.AuthzMethod == "http-01") {
          TL_ASSIGN_OR_RETURN(d.Value, AcmeCli->HTTP01ChallengeResponse(chal->Token));
          // For http-01 the token is appended with no separator, so the prefix must end in
          // whatever separator the path needs.
          d.Path = s_.AuthPath + chal->Token;
        } else {
          return base::Fail(ErrUnsupportedAuthMethod);
        }
      }
      order.Challenges.push_back(std::move(d));
    }
    return order;
  }

  // Works on a copy: a pending challenge is answered first, and any status that is not "valid"
  // then waits on the authorization. On error the caller's Order stays as it was.
  base::Result<Order> Accept(const base::Context& ctx, Order order) override {
    for (ChallengeDetail& d : order.Challenges) {
      if (d.Chal.Status == "pending") {
        TL_ASSIGN_OR_RETURN(acmev1::Challenge reply, AcmeCli->Accept(ctx, d.Chal.ToV1()));
        d.Chal.Status = reply.Status;
      }
      if (d.Chal.Status != "valid") {
        TL_ASSIGN_OR_RETURN(acmev1::Authorization authz, AcmeCli->WaitAuthorization(ctx, d.URI));
        d.Chal.Status = authz.Status;
      }
    }
    return order;
  }

  base::Result<CertResult> CreateCert(const base::Context& ctx, std::string_view csr_der, const Order&) override {
    CertResult out;
    // Version 1 takes the lifetime and bundle flag from the settings and writes the certificate
    // URL into out.URL; the Order is not used.
    TL_ASSIGN_OR_RETURN(out.Chain, AcmeCli->CreateCert(ctx, csr_der, s_.Expire, s_.Bundle, &out.URL));
    return out;
  }

  base::Result<Account> Register(const base::Context& ctx, const std::vector<std::string>& contacts) override {
    acmev1::Account in;
    in.Contact = contacts;
    TL_ASSIGN_OR_RETURN(acmev1::Account reg, AcmeCli->Register(ctx, in, acmev1::AcceptTOS));
    return FromV1(reg);
  }

  // A failed revocation is only logged; every detail is marked "revoked" and the call returns
  // success.
  base::Status RevokeAuthz(const base::Context& ctx, Order& order) override {
    for (ChallengeDetail& d : order.Challenges) {
      if (auto st = AcmeCli->RevokeAuthorization(ctx, d.URI); !st) {
        base::log::Warning("Acme Revoke Authz err: {}", st.error().message());
      }
      d.Chal.Status = "revoked";
    }
    return {};
  }

  std::string String() const override { return InfoString(AcmeCli->DirectoryURL, s_); }

  base::Result<Account> UpdateAccount(const base::Context& ctx, const Account& acct) override {
    TL_ASSIGN_OR_RETURN(acmev1::Account reg, AcmeCli->UpdateReg(ctx, acct.ToV1()));
    return FromV1(reg);
  }

  std::unique_ptr<acmev1::Client> AcmeCli;

 private:
  FrontSettings s_;
};

class ClientV2 : public Client {
 public:
  ClientV2(std::unique_ptr<acmev2::Client> cli, FrontSettings s) : AcmeCli(std::move(cli)), s_(std::move(s)) {}

  // One order covers all domains as dns identifiers. There is one detail for each authorization
  // URL the server lists, and Domain comes from the authorization, not from the input list. The
  // DNS value is computed even for challenges that are already valid.
  base::Result<Order> Authorize(const base::Context& ctx, const std::vector<std::string>& domains) override {
    acmev2::Order in;
    for (const std::string& d : domains) in.Identifiers.push_back({.Type = "dns", .Value = d});
    TL_ASSIGN_OR_RETURN(acmev2::Order created, AcmeCli->CreateOrder(ctx, in));
    Order order{.Challenges = {}, .URI = created.URL, .FinalizeURL = created.FinalizeURL};
    for (const std::string& url : created.Authorizations) {
      ChallengeDetail d;
      d.Path = s_.AuthPath;
      TL_ASSIGN_OR_RETURN(acmev2::Authorization authz, AcmeCli->GetAuthorization(ctx, url));
      d.URI = authz.URL;
      d.Domain = authz.Identifier.Value;
      const acmev2::Challenge* chal = nullptr;
      for (const auto& c : authz.Challenges) {
        if (c.Type == s_.AuthzMethod) {
          chal = &c;
          break;
        }
      }
      if (!chal) return base::Fail(ErrUnsupportedChallenge);
      d.Chal = FromV2(*chal);
      // Checked only after a matching challenge is found, so a missing challenge reports
      // ErrUnsupportedChallenge first.
      if (s_.AuthzMethod != "dns-01") return base::Fail(ErrUnsupportedAuthMethod);
      TL_ASSIGN_OR_RETURN(d.Value, AcmeCli->DNS01ChallengeRecord(chal->Token));
      std::string sub = SubDomain(d.Domain);
      // If SubDomain gives "*.a", the "*." is cut and the path is "_acme-challenge.a"; a bare "*"
      // keeps the plain prefix, so a wildcard validates on its base name.
      if (!sub.empty() && sub != "*") {
        if (sub.starts_with("*")) sub = sub.substr(2);
        d.Path = s_.AuthPath + "." + sub;
      }
      order.Challenges.push_back(std::move(d));
    }
    return order;
  }

  base::Result<Order> Accept(const base::Context& ctx, Order order) override {
    for (ChallengeDetail& d : order.Challenges) {
      if (d.Chal.Status == "pending") {
        TL_ASSIGN_OR_RETURN(acmev2::Challenge reply, AcmeCli->AcceptChallenge(ctx, d.Chal.ToV2()));
        d.Chal.Status = reply.Status;
      }
      // Only "pending" and "processing" are waited on; "valid" and "invalid" are left as the
      // server reported them.
      if (d.Chal.Status == "pending" || d.Chal.Status == "processing") {
        TL_ASSIGN_OR_RETURN(acmev2::Authorization authz, AcmeCli->WaitAuthorization(ctx, d.URI));
        d.Chal.Status = authz.Status;
      }
    }
    return order;
  }

  base::Result<CertResult> CreateCert(const base::Context& ctx, std::string_view csr_der,
                                      const Order& order) override {
    CertResult out;
    // The chain comes from the finalize URL saved in the Order; out.URL stays empty for version 2.
    TL_ASSIGN_OR_RETURN(out.Chain, AcmeCli->FinalizeOrder(ctx, order.FinalizeURL, csr_der));
    return out;
  }

  base::Result<Account> Register(const base::Context& ctx, const std::vector<std::string>& contacts) override {
    acmev2::Account in;
    in.Contact = contacts;
    in.TermsAgreed = true;
    TL_ASSIGN_OR_RETURN(acmev2::Account acct, AcmeCli->CreateAccount(ctx, in));
    return FromV2(acct);
  }

  base::Status RevokeAuthz(const base::Context& ctx, Order& order) override {
    for (ChallengeDetail& d : order.Challenges) {
      // A valid authorization is deactivated, and any error from that ends the call.
      if (d.Chal.Status == "valid") {
        TL_RETURN_IF_ERROR(AcmeCli->DeactivateAuthorization(ctx, d.URI));
        d.Chal.Status = "revoked";
      } else if (d.Chal.Status == "pending") {
        // A pending challenge is answered instead, and the server's reply replaces the whole
        // stored challenge.
        auto reply = AcmeCli->AcceptChallenge(ctx, d.Chal.ToV2());
        if (!reply) return {};
        d.Chal = FromV2(*reply);
      }
    }
    return {};
  }

  std::string String() const override { return InfoString(AcmeCli->DirectoryURL, s_); }

  base::Result<Account> UpdateAccount(const base::Context& ctx, const Account& acct) override {
    TL_ASSIGN_OR_RETURN(acmev2::Account out, AcmeCli->UpdateAccount(ctx, acct.ToV2()));
    return FromV2(out);
  }

  std::unique_ptr<acmev2::Client> AcmeCli;

 private:
  FrontSettings s_;
};

}  // namespace

// The key must be non-null. The version must match "v1" or "v2" exactly, so "V2" fails. Lifetime
// and bundle flag always take the package defaults here, and only version 2 gets the clock.
base::Result<std::unique_ptr<Client>> NewClient(const Version& version, std::shared_ptr<EVP_PKEY> key,
                                                const std::string& dir_url, const std::string& authz_method,
                                                const std::string& auth_path, const ClientOptions& opts) {
  if (!key) return base::Fail(ErrKeyEmpty);
  FrontSettings s{.AuthzMethod = authz_method.empty() ? DefaultAuthMethod : authz_method,
                  .AuthPath = auth_path.empty() ? DefaultAuthPath : auth_path,
                  .Expire = DefaultExpire,
                  .Bundle = DefaultBundle};
  if (version == kV1) {
    auto cli = std::make_unique<acmev1::Client>();
    cli->Key = std::move(key);
    cli->DirectoryURL = dir_url.empty() ? config::AcmeV1Directory() : dir_url;
    cli->WaitTimeout = opts.WaitTimeout;
    cli->HTTPClient = opts.HTTPClient;
    return std::unique_ptr<Client>(std::make_unique<ClientV1>(std::move(cli), std::move(s)));
  }
  if (version == kV2) {
    auto cli = std::make_unique<acmev2::Client>();
    cli->Key = std::move(key);
    cli->DirectoryURL = dir_url.empty() ? config::AcmeV2Directory() : dir_url;
    cli->WaitTimeout = opts.WaitTimeout;
    cli->HTTPClient = opts.HTTPClient;
    cli->Clock = opts.V2Clock;
    return std::unique_ptr<Client>(std::make_unique<ClientV2>(std::move(cli), std::move(s)));
  }
  return base::Fail(ErrorUnsupportVersion);
}

}  // namespace acme
