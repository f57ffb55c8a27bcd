/*
 * An ACME v1 client that discovers the server directory, registers and updates accounts, creates
 * and polls authorizations, answers challenges, issues, fetches and revokes certificates, and
 * derives challenge values from the account key. Every signed request goes through post: it takes
 * a nonce from the shared pool, fetching one with HEAD when the pool is empty, then signs the
 * payload as a JWS that carries the key's JWK, and refills the pool from each reply's
 * Replay-Nonce. Reads go through get. Both retry retryable failures through retryTimer. Each
 * public call builds one Loop, whose context and deadline are WaitTimeout on the client's clock,
 * and every retry and poll inside that call shares it. The directory is fetched once under dirMu_
 * and cached.
 */
#include "pkg/third/acme/acmev1/acme.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "pkg/helper/answer.h"

namespace acmev1 {
namespace {

// Replies are read as plain JSON documents, payloads written in order.
using json = nlohmann::json;
using Payload = nlohmann::ordered_json;
using SysTime = std::chrono::system_clock::time_point;

// Content type sent with every signed POST.
constexpr char kJoseJSON[] = "application/jose+json";

// Linear membership test of a status in the caller's accepted list; an empty list accepts nothing.
bool Wanted(long status, std::initializer_list<long> wanted) {
  return std::find(wanted.begin(), wanted.end(), status) != wanted.end();
}

// Prefixes the message and keeps err attached as the cause.
base::Error InvalidResponse(const base::Error& err) {
  return base::Error::WithCause("acme: invalid response: " + err.message(), err);
}

// The "error" member of a challenge: a problem whose status is its "status"
// member (0 when absent), without headers.
base::Result<std::optional<Error>> EmbeddedError(const json& obj) {
  // A null pointer means there is no error member, which gives an empty optional rather than a
  // failure.
  TL_ASSIGN_OR_RETURN(const json* p, acmejws::Object(obj, "error"));
  if (p == nullptr) return std::optional<Error>();
  Error e;
  TL_ASSIGN_OR_RETURN(e.StatusCode, acmejws::Int(*p, "status"));
  TL_ASSIGN_OR_RETURN(e.ProblemType, acmejws::String(*p, "type"));
  TL_ASSIGN_OR_RETURN(e.Detail, acmejws::String(*p, "detail"));
  e.Detail = acmejws::ProblemText(e.Detail);
  return std::optional<Error>(std::move(e));
}

base::Result<Challenge> DecodeChallenge(const json& j) {
  // Every element of challenges must be an object; a string or number fails the whole
  // authorization decode.
  if (!j.is_object()) return base::Fail("json: member \"challenges\" holds a value that is not an object");
  Challenge c;
  TL_ASSIGN_OR_RETURN(c.URI, acmejws::String(j, "uri"));
  TL_ASSIGN_OR_RETURN(c.Type, acmejws::String(j, "type"));
  TL_ASSIGN_OR_RETURN(c.Token, acmejws::String(j, "token"));
  TL_ASSIGN_OR_RETURN(c.Status, acmejws::String(j, "status"));
  TL_ASSIGN_OR_RETURN(c.Error, EmbeddedError(j));
  // A challenge without a status counts as pending.
  if (c.Status.empty()) c.Status = "pending";
  return c;
}

base::Result<Authorization> DecodeAuthorization(std::string_view body) {
  TL_ASSIGN_OR_RETURN(json j, acmejws::ParseObject(body));
  Authorization a;
  TL_ASSIGN_OR_RETURN(a.Status, acmejws::String(j, "status"));
  // Absent challenges or combinations lists leave the corresponding vectors empty.
  TL_ASSIGN_OR_RETURN(const json* list, acmejws::List(j, "challenges"));
  if (list != nullptr) {
    for (const json& c : *list) {
      TL_ASSIGN_OR_RETURN(Challenge chal, DecodeChallenge(c));
      a.Challenges.push_back(std::move(chal));
    }
  }
  TL_ASSIGN_OR_RETURN(const json* combos, acmejws::List(j, "combinations"));
  if (combos != nullptr) {
    for (const json& combo : *combos) {
      if (!combo.is_array()) return base::Fail("json: member \"combinations\" holds a value that is not a list");
      std::vector<int> idx;
      for (const json& i : combo) {
        TL_ASSIGN_OR_RETURN(int64_t n, helper::AsInt(i, "combinations"));
        // Indices are read as 64-bit values and kept only within [0, INT32_MAX] before narrowing,
        // so -1 or 2^31 fails the decode instead of wrapping.
        if (n < 0 || n > INT32_MAX) return base::Fail("json: member \"combinations\" holds an index out of range");
        idx.push_back(static_cast<int>(n));
      }
      a.Combinations.push_back(std::move(idx));
    }
  }
  // The identifier is optional; without it, Type and Value stay empty.
  TL_ASSIGN_OR_RETURN(const json* id, acmejws::Object(j, "identifier"));
  if (id != nullptr) {
    TL_ASSIGN_OR_RETURN(a.Identifier.Type, acmejws::String(*id, "type"));
    TL_ASSIGN_OR_RETURN(a.Identifier.Value, acmejws::String(*id, "value"));
  }
  return a;
}

// The Location header of a reply, which the caller keeps as a URL in its
// records (JSON): empty when absent, an error when it is not text.
base::Result<std::string> LocationOf(const httpclient::Response& resp) {
  // An absent header becomes an empty string, which passes the UTF-8 check and is returned as is.
  std::string loc = resp.Header("Location").value_or("");
  if (!helper::IsValidUTF8(loc)) return base::Fail(InvalidResponse(base::Error("Location header is not valid UTF-8")));
  return loc;
}

}  // namespace

// ---- errors ----

std::string AuthorizationError::Text() const {
  // An authorization withdrawn without challenge errors says what became of it.
  if (Errors.empty() && Status != "invalid") return "acme: authorization error for " + Identifier + ": authorization is " + Status;
  // Each challenge error's text is joined with "; ". An invalid authorization with no errors gives
  // the prefix with nothing after it.
  std::string joined;
  for (size_t i = 0; i < Errors.size(); ++i) {
    if (i > 0) joined += "; ";
    joined += Errors[i].Text();
  }
  return "acme: authorization error for " + Identifier + ": " + joined;
}

// Both overloads use Text() as the message and attach the structured value as the error's detail.
base::Error ToError(const Error& problem) { return base::Error::WithDetail(problem.Text(), problem); }
base::Error ToError(const AuthorizationError& e) { return base::Error::WithDetail(e.Text(), e); }

// Accepts any terms URL, so it can serve as the Register prompt.
bool AcceptTOS(const std::string&) { return true; }

// ---- waiting ----

std::chrono::milliseconds jitter(Clock& clock) {
  // With no draw from the clock the jitter is zero; otherwise 1 ms is added, so a 0 ms draw still
  // gives 1 ms.
  const auto draw = clock.Jitter();
  return draw ? std::chrono::milliseconds(1) + *draw : std::chrono::milliseconds(0);
}

std::chrono::nanoseconds retryAfter(std::string_view value, SysTime now) {
  // The result is the time RetryAt reads minus now. A value it cannot read gives zero, which
  // callers treat as no hint.
  if (auto at = acmejws::RetryAt(value, now)) return *at - now;
  return std::chrono::nanoseconds(0);
}

std::chrono::nanoseconds defaultBackoff(int n, const httpclient::Response& resp, SysTime now,
                                        std::chrono::milliseconds jitter) {
  // A Retry-After header overrides the counted backoff, plus jitter. Without one, the attempt
  // number is clamped to 1..30 and shifted to 0..29, so attempts 0 and 1 both use step 0 and
  // attempt 50 uses step 29.
  if (auto ra = resp.Header("Retry-After")) return jitter + retryAfter(*ra, now);
  return acmejws::Backoff(std::clamp(n, 1, 30) - 1, jitter);
}

std::vector<std::string> linkHeader(const Header& header, std::string_view rel) {
  const auto trim = [](std::string_view s, std::string_view cut) {
    while (!s.empty() && cut.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
    while (!s.empty() && cut.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
    return s;
  };
  std::vector<std::string> out;
  // A temporary Response is built only to reuse HeaderValues over the given headers.
  httpclient::Response r;
  r.headers = header;
  // Each Link value is split at every ';'. The first part is the target, and each rel= parameter
  // equal to rel adds that target with whitespace and angle brackets stripped. For example, "<a>;
  // rel=\"up\"" yields "a" for rel "up".
  for (const std::string& line : r.HeaderValues("Link")) {
    std::vector<std::string_view> parts;
    std::string_view rest = line;
    for (;;) {
      const size_t semi = rest.find(';');
      parts.push_back(rest.substr(0, semi));
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
    for (std::string_view part : parts) {
      part = trim(part, " \t\r\n");
      if (!part.starts_with("rel=")) continue;
      // The comparison is exact after stripping quotes, so rel=UP does not match "up".
      if (trim(part.substr(4), "\"") == rel) out.emplace_back(trim(trim(parts[0], " \t"), "<>"));
    }
  }
  return out;
}

// ---- transport ----

std::string Client::directoryURL() const {
  // An explicit DirectoryURL wins, then the configured setting, then the built-in kLetsEncryptURL.
  if (!DirectoryURL.empty()) return DirectoryURL;
  const std::string& setting = config::AcmeV1Directory();
  return setting.empty() ? std::string(kLetsEncryptURL) : setting;
}

// With no Clock set, the shared system clock is used.
Clock& Client::clock() { return Clock ? *Clock : *SystemClock(); }

// Both the context timeout and the deadline are measured from this moment on the same clock, so a
// fake clock reaches the deadline only by sleeping.
Client::Loop Client::loop(const base::Context& ctx) {
  return Loop{clock().WithTimeout(ctx, WaitTimeout),
              clock().Now() + std::chrono::duration_cast<SysTime::duration>(WaitTimeout)};
}

base::Result<httpclient::Response> Client::doNoRetry(const base::Context& ctx, httpclient::Request req) {
  req.ctx = ctx;
  // When the HTTPClient hook is set, it replaces the real transport.
  auto resp = HTTPClient ? HTTPClient(req) : httpclient::Do(req);
  // A transport failure after the context has ended is reported as the context's error instead of
  // the transport's.
  if (!resp && ctx.Done()) return base::Fail(httpclient::ContextError(ctx));
  return resp;
}

Error Client::responseError(const httpclient::Response& resp) {
  Error e;
  e.StatusCode = resp.status;
  e.Header = resp.headers;
  // A problem document in the body supplies status, type and detail. Any other body gives a detail
  // built from the status and the raw text, and the status is kept from the reply.
  if (auto j = acmejws::ParseObject(resp.body)) {
    if (auto problem = acmejws::ReadProblem(*j, resp.status)) {
      e.StatusCode = problem->status;
      e.ProblemType = std::move(problem->type);
      e.Detail = std::move(problem->detail);
      return e;
    }
  }
  e.Detail = acmejws::BodyDetail(resp.status, resp.body);
  return e;
}

bool Client::isBadNonce(const Error& problem) {
  std::string t = problem.ProblemType;
  // Matching is case-insensitive and on the suffix, so urn:acme:error:badNonce matches.
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return t.ends_with(":badnonce");
}

bool Client::retryTimer(const Loop& lp, int n, const httpclient::Request& req, const httpclient::Response& resp) {
  acmev1::Clock& c = clock();
  const SysTime now = c.Now();
  // When RetryBackoff is set, it replaces the default delay and receives the attempt count, the
  // request and the reply.
  const std::chrono::nanoseconds d =
      RetryBackoff ? RetryBackoff(n, req, resp) : defaultBackoff(n, resp, now, jitter(c));
  // A zero or negative delay means no retry.
  if (d <= std::chrono::nanoseconds(0)) return false;
  // If waiting would pass the deadline, the client sleeps only up to it and returns false, so the
  // caller fails with the last problem rather than a timeout error.
  if (now + std::chrono::duration_cast<SysTime::duration>(d) > lp.deadline) {
    // The operation's deadline comes first: wait for it, then give up.
    if (lp.deadline > now) (void)c.Sleep(lp.ctx, lp.deadline - now);
    return false;
  }
  // A failed sleep, such as one on a finished context, ends the retries.
  return c.Sleep(lp.ctx, d).has_value();
}

base::Result<httpclient::Response> Client::get(const Loop& lp, const std::string& url,
                                               std::initializer_list<long> wanted, std::size_t max_body) {
  int n = 0;
  for (;;) {
    httpclient::Request req;
    req.url = url;
    req.max_body = max_body;
    // A transport error is returned at once and is never retried.
    TL_ASSIGN_OR_RETURN(httpclient::Response resp, doNoRetry(lp.ctx, req));
    if (Wanted(resp.status, wanted)) return resp;
    Error problem = responseError(resp);
    // Anything not wanted below 400, any 5xx and 429 are retried; every other 4xx fails at once.
    // For example, 404 fails immediately and 503 is retried.
    const bool retryable = resp.status < 400 || resp.status >= 500 || resp.status == 429;
    if (!retryable) return base::Fail(ToError(problem));
    // n counts retries from 1 and drives the backoff step.
    ++n;
    if (!retryTimer(lp, n, req, resp)) return base::Fail(ToError(problem));
  }
}

base::Result<httpclient::Response> Client::post(const Loop& lp, const EVP_PKEY* key, const std::string& url,
                                                const std::string& payload, std::initializer_list<long> wanted,
                                                std::size_t max_body) {
  int n = 0;
  for (;;) {
    // Each attempt takes a new nonce, so the nonce of a rejected request is never sent again.
    TL_ASSIGN_OR_RETURN(std::string nonce, popNonce(lp.ctx, url));
    TL_ASSIGN_OR_RETURN(std::string body, jwsEncodeJSON(payload, key, nonce));
    httpclient::Request req;
    req.method = "POST";
    req.url = url;
    req.headers = {{"Content-Type", kJoseJSON}};
    req.body = std::move(body);
    req.max_body = max_body;
    TL_ASSIGN_OR_RETURN(httpclient::Response resp, doNoRetry(lp.ctx, req));
    // The reply's nonce is pooled before the status check, so an error reply also refills the
    // pool.
    addNonce(resp);
    if (Wanted(resp.status, wanted)) return resp;
    Error problem = responseError(resp);
    // On badNonce the pool is emptied, so the next attempt fetches a new nonce by HEAD. This check
    // comes first because the 4xx rule below would otherwise end the request at once.
    if (isBadNonce(problem)) {
      clearNonces();
    } else if (resp.status >= 400 && resp.status <= 499 && resp.status != 429) {
      return base::Fail(ToError(problem));
    }
    ++n;
    if (!retryTimer(lp, n, req, resp)) return base::Fail(ToError(problem));
  }
}

// ---- nonces and signatures ----

base::Result<std::string> Client::jwsEncodeJSON(std::string_view payload, const EVP_PKEY* key,
                                                std::string_view nonce) {
  // The header is built by hand in the fixed order alg, jwk, nonce. jwsText checks the nonce
  // before it is quoted in, and a nonce that fails the check fails the request.
  TL_ASSIGN_OR_RETURN(std::string jwk, acmejws::jwkEncode(key));
  auto hasher = acmejws::jwsHasher(key);
  // A key with a JWK but no algorithm, such as P-224, fails here.
  if (!hasher) return base::Fail(ErrUnsupportedKey);
  TL_RETURN_IF_ERROR(acmejws::jwsText(nonce, "nonce"));
  const std::string header =
      "{\"alg\":" + acmejws::Quote(hasher->alg) + ",\"jwk\":" + jwk + ",\"nonce\":" + acmejws::Quote(nonce) + "}";
  return acmejws::EncodeBody(key, *hasher, header, payload);
}

// A missing header adds an empty string, which the pool ignores as not a valid nonce.
void Client::addNonce(const httpclient::Response& resp) { nonces_.Add(resp.Header("Replay-Nonce").value_or("")); }

void Client::clearNonces() { nonces_.Clear(); }

std::size_t Client::nonceCount() { return nonces_.Size(); }

base::Result<std::string> Client::fetchNonce(const base::Context& ctx, const std::string& url) {
  httpclient::Request req;
  req.method = "HEAD";
  req.url = url;
  TL_ASSIGN_OR_RETURN(httpclient::Response resp, doNoRetry(ctx, std::move(req)));
  // The error is built inside a callback passed to AnsweredNonce, not up front.
  return acmejws::AnsweredNonce(resp.Header("Replay-Nonce").value_or(""), resp.status,
                                [&] { return ToError(responseError(resp)); });
}

base::Result<std::string> Client::popNonce(const base::Context& ctx, const std::string& url) {
  // The pool holds its lock while fetching, so concurrent posts on an empty pool fetch nonces one
  // at a time.
  return nonces_.Pop([&] { return fetchNonce(ctx, url); });
}

// ---- directory and registration ----

base::Result<Directory> Client::Discover(const base::Context& ctx) { return discover(loop(ctx)); }

base::Result<Directory> Client::discover(const Loop& lp) {
  // dirMu_ is held across the network fetch, so concurrent first callers wait for a single fetch.
  // A failed fetch caches nothing, and the next call tries again.
  std::lock_guard lock(dirMu_);
  if (dir_) return *dir_;
  TL_ASSIGN_OR_RETURN(httpclient::Response resp, get(lp, directoryURL(), {200}));
  // The directory reply's nonce also seeds the pool.
  addNonce(resp);
  TL_ASSIGN_OR_RETURN(json j, acmejws::ParseObject(resp.body));
  Directory d;
  TL_ASSIGN_OR_RETURN(d.RegURL, acmejws::String(j, "new-reg"));
  TL_ASSIGN_OR_RETURN(d.AuthzURL, acmejws::String(j, "new-authz"));
  TL_ASSIGN_OR_RETURN(d.CertURL, acmejws::String(j, "new-cert"));
  TL_ASSIGN_OR_RETURN(d.RevokeURL, acmejws::String(j, "revoke-cert"));
  TL_ASSIGN_OR_RETURN(const json* meta, acmejws::Object(j, "meta"));
  if (meta != nullptr) {
    TL_ASSIGN_OR_RETURN(d.Terms, acmejws::String(*meta, "terms-of-service"));
    TL_ASSIGN_OR_RETURN(d.Website, acmejws::String(*meta, "website"));
    TL_ASSIGN_OR_RETURN(d.CAA, acmejws::Strings(*meta, "caa-identities"));
  }
  // Cached only after every member has decoded.
  dir_ = d;
  return d;
}

base::Result<Account> Client::doReg(const Loop& lp, const std::string& url, const std::string& resource,
                                    const Account* acct) {
  // Payload is ordered_json, so resource comes first in the signed JSON. Contact and agreement are
  // sent only when non-empty.
  Payload payload = Payload::object();
  payload["resource"] = resource;
  if (acct != nullptr && !acct->Contact.empty()) payload["contact"] = acct->Contact;
  if (acct != nullptr && !acct->AgreedTerms.empty()) payload["agreement"] = acct->AgreedTerms;
  TL_ASSIGN_OR_RETURN(httpclient::Response resp, post(lp, Key.get(), url, payload.dump(), {200, 201, 202}));
  auto j = acmejws::ParseObject(resp.body);
  // After a successful POST, every decode failure is wrapped as an invalid response.
  if (!j) return base::Fail(InvalidResponse(j.error()));
  Account a;
  auto contact = acmejws::Strings(*j, "contact");
  if (!contact) return base::Fail(InvalidResponse(contact.error()));
  auto agreement = acmejws::String(*j, "agreement");
  if (!agreement) return base::Fail(InvalidResponse(agreement.error()));
  auto authzs = acmejws::String(*j, "authorizations");
  if (!authzs) return base::Fail(InvalidResponse(authzs.error()));
  auto certs = acmejws::String(*j, "certificates");
  if (!certs) return base::Fail(InvalidResponse(certs.error()));
  TL_ASSIGN_OR_RETURN(a.URI, LocationOf(resp));
  // The terms and next links are kept in the account record (JSON).
  for (const std::string& link : resp.HeaderValues("Link")) {
    if (!helper::IsValidUTF8(link)) return base::Fail(InvalidResponse(base::Error("Link header is not valid UTF-8")));
  }
  a.Contact = std::move(*contact);
  a.AgreedTerms = std::move(*agreement);
  // Only the first terms-of-service target and the first next target are kept.
  if (auto terms = linkHeader(resp.headers, "terms-of-service"); !terms.empty()) a.CurrentTerms = terms.front();
  if (auto next = linkHeader(resp.headers, "next"); !next.empty()) a.Authz = next.front();
  a.Authorizations = std::move(*authzs);
  a.Certificates = std::move(*certs);
  return a;
}

base::Result<Account> Client::Register(const base::Context& ctx, const Account& acct,
                                       const std::function<bool(const std::string&)>& prompt) {
  const Loop lp = loop(ctx);
  TL_ASSIGN_OR_RETURN(Directory dir, discover(lp));
  TL_ASSIGN_OR_RETURN(Account a, doReg(lp, dir.RegURL, "new-reg", &acct));
  // An update is sent only when the server lists terms that differ from those agreed and the
  // prompt accepts them; with no prompt, the new terms stay unagreed. UpdateReg builds a new Loop
  // from ctx, so its deadline starts over.
  if (!a.CurrentTerms.empty() && a.CurrentTerms != a.AgreedTerms && prompt && prompt(a.CurrentTerms)) {
    a.AgreedTerms = a.CurrentTerms;
    return UpdateReg(ctx, a);
  }
  return a;
}

base::Result<Account> Client::GetReg(const base::Context& ctx, const std::string& url) {
  TL_ASSIGN_OR_RETURN(Account a, doReg(loop(ctx), url, "reg", nullptr));
  // Whatever doReg read from Location is replaced by the URL that was asked for.
  a.URI = url;
  return a;
}

base::Result<Account> Client::UpdateReg(const base::Context& ctx, const Account& acct) {
  TL_ASSIGN_OR_RETURN(Account a, doReg(loop(ctx), acct.URI, "reg", &acct));
  a.URI = acct.URI;
  return a;
}

// ---- authorizations and challenges ----

base::Result<Authorization> Client::Authorize(const base::Context& ctx, const std::string& domain) {
  const Loop lp = loop(ctx);
  TL_ASSIGN_OR_RETURN(Directory dir, discover(lp));
  Payload payload = Payload::object();
  payload["resource"] = "new-authz";
  payload["identifier"] = Payload{{"type", "dns"}, {"value", domain}};
  // Only 201 counts as success for a new authorization.
  TL_ASSIGN_OR_RETURN(httpclient::Response resp, post(lp, Key.get(), dir.AuthzURL, payload.dump(), {201}));
  auto a = DecodeAuthorization(resp.body);
  if (!a) return base::Fail(InvalidResponse(a.error()));
  // Only pending or valid is accepted at creation, and the status is clipped before it goes into
  // the message.
  if (a->Status != "pending" && a->Status != "valid") {
    return base::Fail("acme: unexpected status: " + helper::ClipText(a->Status));
  }
  TL_ASSIGN_OR_RETURN(a->URI, LocationOf(resp));
  return *a;
}

base::Result<Authorization> Client::GetAuthorization(const base::Context& ctx, const std::string& url) {
  TL_ASSIGN_OR_RETURN(httpclient::Response resp, get(loop(ctx), url, {200, 202}));
  auto a = DecodeAuthorization(resp.body);
  if (!a) return base::Fail(InvalidResponse(a.error()));
  a->URI = url;
  return *a;
}

base::Result<Authorization> Client::WaitAuthorization(const base::Context& ctx, const std::string& url) {
  const Loop lp = loop(ctx);
  acmev1::Clock& c = clock();
  for (;;) {
    // Each poll uses get, so transport retries inside a poll share the same deadline.
    TL_ASSIGN_OR_RETURN(httpclient::Response resp, get(lp, url, {200, 202}));
    auto a = DecodeAuthorization(resp.body);
    // A body that fails to decode is not an error here; it is polled again like a pending one.
    if (a && a->Status == "valid") {
      a->URI = url;
      return *a;
    }
    if (a && (a->Status == "invalid" || a->Status == "revoked" || a->Status == "deactivated")) {
      // The error carries the URL, the identifier value, every embedded challenge error and the
      // final status. With no challenge errors, its Text reports the status instead.
      AuthorizationError e{url, a->Identifier.Value, {}, a->Status};
      for (const auto& chal : a->Challenges) {
        if (chal.Error) e.Errors.push_back(*chal.Error);
      }
      return base::Fail(ToError(e));
    }
    // Not decided yet (or not readable): ask again after the server's hint or a second.
    const SysTime now = c.Now();
    std::chrono::nanoseconds d = retryAfter(resp.Header("Retry-After").value_or(""), now);
    // A missing or unreadable Retry-After, which reads as zero, falls back to one second.
    if (d == std::chrono::nanoseconds(0)) d = std::chrono::seconds(1);
    if (lp.ctx.Done()) return base::Fail(httpclient::ContextError(lp.ctx));
    // If the next poll would land past the deadline, the client sleeps up to the deadline and
    // fails with ErrDeadlineExceeded. A failed sleep returns its own error first.
    if (now + std::chrono::duration_cast<SysTime::duration>(d) > lp.deadline) {
      if (lp.deadline > now) TL_RETURN_IF_ERROR(c.Sleep(lp.ctx, lp.deadline - now));
      return base::Fail(httpclient::ErrDeadlineExceeded);
    }
    TL_RETURN_IF_ERROR(c.Sleep(lp.ctx, d));
  }
}

base::Status Client::RevokeAuthorization(const base::Context& ctx, const std::string& url) {
  Payload payload = Payload::object();
  payload["resource"] = "authz";
  payload["status"] = "deactivated";
  payload["delete"] = true;
  TL_RETURN_IF_ERROR(post(loop(ctx), Key.get(), url, payload.dump(), {200}));
  return {};
}

base::Result<Challenge> Client::GetChallenge(const base::Context& ctx, const std::string& url) {
  TL_ASSIGN_OR_RETURN(httpclient::Response resp, get(loop(ctx), url, {200, 202}));
  auto j = acmejws::ParseObject(resp.body);
  if (!j) return base::Fail(InvalidResponse(j.error()));
  auto c = DecodeChallenge(*j);
  if (!c) return base::Fail(InvalidResponse(c.error()));
  // A challenge without its own uri takes the URL it was fetched from.
  if (c->URI.empty()) c->URI = url;
  return *c;
}

base::Result<Challenge> Client::Accept(const base::Context& ctx, const Challenge& chal) {
  // A key that cannot produce a key authorization fails before anything is sent.
  TL_ASSIGN_OR_RETURN(std::string auth, acmejws::keyAuth(Key.get(), chal.Token));
  Payload payload = Payload::object();
  payload["resource"] = "challenge";
  payload["type"] = chal.Type;
  payload["keyAuthorization"] = auth;
  TL_ASSIGN_OR_RETURN(httpclient::Response resp, post(loop(ctx), Key.get(), chal.URI, payload.dump(), {200, 202}));
  auto j = acmejws::ParseObject(resp.body);
  if (!j) return base::Fail(InvalidResponse(j.error()));
  auto c = DecodeChallenge(*j);
  if (!c) return base::Fail(InvalidResponse(c.error()));
  // Unlike GetChallenge, an empty uri in the reply is left empty.
  return *c;
}

// ---- certificates ----

namespace {

// A body the transport could not hand over within the certificate cap.
base::Error CertReadError(const base::Error& err) {
  // A body over the cap becomes a short message, a read failure keeps its cause, and any other
  // error passes through unchanged.
  if (base::Is(err, httpclient::ErrBodyTooLarge)) return base::Error("acme: certificate is too big");
  if (base::Is(err, httpclient::ErrReadBody)) return base::Error::WithCause("acme: response stream: " + err.message(), err);
  return err;
}

}  // namespace

base::Result<std::vector<std::string>> Client::CreateCert(const base::Context& ctx, std::string_view csr_der,
                                                          std::chrono::nanoseconds lifetime, bool bundle,
                                                          std::string* cert_url) {
  (void)lifetime;  // the request's notBefore and notAfter are never filled
  const Loop lp = loop(ctx);
  TL_ASSIGN_OR_RETURN(Directory dir, discover(lp));
  Payload payload = Payload::object();
  payload["resource"] = "new-cert";
  payload["csr"] = acmejws::Base64URL(csr_der);
  // Reading the reply is capped at kMaxCertSize.
  auto resp = post(lp, Key.get(), dir.CertURL, payload.dump(), {201}, kMaxCertSize);
  if (!resp) return base::Fail(CertReadError(resp.error()));
  TL_ASSIGN_OR_RETURN(const std::string url, LocationOf(*resp));
  if (cert_url != nullptr) *cert_url = url;
  // Only an explicit Content-Length of 0 triggers a follow-up GET of the Location URL. When the
  // header is missing, the POST body is used as the certificate.
  if (resp->Header("Content-Length").value_or("") == "0") {
    // An empty answer: the certificate waits at its URL.
    auto got = get(lp, url, {200}, kMaxCertSize);
    if (!got) return base::Fail(CertReadError(got.error()));
    return responseCert(lp, *got, bundle);
  }
  return responseCert(lp, *resp, bundle);
}

base::Result<std::vector<std::string>> Client::FetchCert(const base::Context& ctx, const std::string& url,
                                                         bool bundle) {
  const Loop lp = loop(ctx);
  auto resp = get(lp, url, {200}, kMaxCertSize);
  if (!resp) return base::Fail(CertReadError(resp.error()));
  return responseCert(lp, *resp, bundle);
}

base::Result<std::vector<std::string>> Client::responseCert(const Loop& lp, const httpclient::Response& resp,
                                                            bool bundle) {
  // Bodies over kMaxCertSize are rejected here even when the transport returned them.
  if (resp.body.size() > kMaxCertSize) return base::Fail("acme: certificate is too big");
  // The leaf is the raw body, unparsed, and issuers are appended after it in link order.
  std::vector<std::string> chain{resp.body};
  if (!bundle) return chain;
  const std::vector<std::string> up = linkHeader(resp.headers, "up");
  if (up.empty()) return base::Fail("acme: rel=up link not found");
  // Bundling needs at least one rel=up link and at most kMaxChainLinks. Each link is followed from
  // depth 0.
  if (up.size() > kMaxChainLinks) return base::Fail("acme: rel=up link is too large");
  for (const auto& link : up) {
    TL_ASSIGN_OR_RETURN(std::vector<std::string> issuers, chainCert(lp, link, 0));
    chain.insert(chain.end(), issuers.begin(), issuers.end());
  }
  return chain;
}

base::Result<std::vector<std::string>> Client::chainCert(const Loop& lp, const std::string& url, int depth) {
  // Depth counts the up-links followed below a link of the leaf. Stopping at kMaxChainDepth bounds
  // the recursion even when links form a cycle.
  if (depth >= kMaxChainDepth) return base::Fail("acme: certificate chain is too deep");
  auto resp = get(lp, url, {200}, kMaxCertSize);
  if (!resp) {
    // An oversized body gets the certificate message, while other errors, including read failures,
    // pass through unchanged, unlike CertReadError.
    if (base::Is(resp.error(), httpclient::ErrBodyTooLarge)) return base::Fail("acme: certificate is too big");
    return base::Fail(resp.error());
  }
  if (resp->body.size() > kMaxCertSize) return base::Fail("acme: certificate is too big");
  const std::vector<std::string> up = linkHeader(resp->headers, "up");
  if (up.size() > kMaxChainLinks) return base::Fail("acme: certificate chain is too large");
  // The walk is depth-first: each issuer is followed by its own issuers before its next sibling.
  std::vector<std::string> chain{resp->body};
  for (const auto& link : up) {
    TL_ASSIGN_OR_RETURN(std::vector<std::string> more, chainCert(lp, link, depth + 1));
    chain.insert(chain.end(), more.begin(), more.end());
  }
  return chain;
}

base::Status Client::RevokeCert(const base::Context& ctx, const std::shared_ptr<EVP_PKEY>& cert_key,
                                std::string_view cert_der, CRLReasonCode reason) {
  const Loop lp = loop(ctx);
  TL_ASSIGN_OR_RETURN(Directory dir, discover(lp));
  Payload payload = Payload::object();
  payload["resource"] = "revoke-cert";
  payload["certificate"] = acmejws::Base64URL(cert_der);
  payload["reason"] = reason;
  // When a certificate key is given, it signs the revocation in place of the account key, and its
  // JWK goes into the header.
  const EVP_PKEY* key = cert_key ? cert_key.get() : Key.get();
  TL_RETURN_IF_ERROR(post(lp, key, dir.RevokeURL, payload.dump(), {200}));
  return {};
}

// ---- challenge values ----

base::Result<std::string> Client::DNS01ChallengeRecord(std::string_view token) const {
  // The value is derived from the account key, so it fails for key types with no JWK.
  return acmejws::DNS01Value(Key.get(), token);
}

base::Result<std::string> Client::HTTP01ChallengeResponse(std::string_view token) const {
  return acmejws::keyAuth(Key.get(), token);
}

std::string Client::HTTP01ChallengePath(std::string_view token) const {
  // The token is appended as given, without escaping.
  return "/.well-known/acme-challenge/" + std::string(token);
}

}  // namespace acmev1
