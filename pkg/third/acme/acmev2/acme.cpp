/*
 * An ACME v2 client: it loads the server's directory, then sends account, order, authorization,
 * challenge, certificate and revocation requests as JWS-signed POSTs and decodes the JSON replies.
 * Every operation calls Discover first, since nonce fetching and the account lookup read the
 * directory it caches under urlMu_. postWithJWSAccount finds and caches the account URL used as
 * key id, then retryPostJWS loops over postJWS, which takes a nonce, signs, sends and stores the
 * reply's nonce. badNonce replies empty the pool and are retried after a back-off; other error
 * replies become Error problems through responseError and ToError. WaitOrder and WaitAuthorization
 * poll with a sleeper bounded by WaitTimeout.
 */
#include "pkg/third/acme/acmev2/acme.h"

#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "pkg/helper/answer.h"
#include "pkg/helper/certutil/pem.h"

namespace acmev2 {
namespace {

// Replies are read as plain JSON documents, payloads written in order.
using json = nlohmann::json;
using nlohmann::ordered_json;
using SysTime = std::chrono::system_clock::time_point;

// The only problem type retryPostJWS retries; every other error reply ends the request.
constexpr char kBadNonce[] = "urn:ietf:params:acme:error:badNonce";
constexpr char kJoseJSON[] = "application/jose+json";

// A text from a reply quoted in an error message.
std::string Quoted(std::string_view s) { return acmejws::Quote(helper::ClipText(s)); }

// Division truncates toward zero, so times before the epoch give a negative remainder, moved into
// range by borrowing a second: -1.5 s gives sec -1 and rem -500000000, then sec -2 and rem
// 500000000.
base::Time ToTime(SysTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1'000'000'000;
  int64_t rem = ns % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    --sec;
  }
  return base::Time::FromUnix(sec, static_cast<int32_t>(rem));
}

// Inverse of ToTime; the cast truncates when system_clock counts in units coarser than
// nanoseconds.
SysTime ToSys(const base::Time& t) {
  return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(t.Unix()) +
                                                               std::chrono::nanoseconds(t.Nanosecond())));
}

// Looks the name up through Response::Header on a copy, so headers kept in an Error are searched
// the same way as a live reply's; a missing header gives "".
std::string HeaderValue(const Header& header, std::string_view name) {
  httpclient::Response r;
  r.headers = header;
  return r.Header(name).value_or("");
}

bool Is2xx(long status) { return status >= 200 && status <= 299; }

// The new message keeps err attached as its cause.
base::Error InvalidResponse(const base::Error& err) {
  return base::Error::WithCause("acme: invalid response: " + err.message(), err);
}

// An identifier object: type and value.
base::Result<AuthzID> ReadAuthzID(const json& id) {
  AuthzID a;
  TL_ASSIGN_OR_RETURN(a.Type, acmejws::String(id, "type"));
  TL_ASSIGN_OR_RETURN(a.Value, acmejws::String(id, "value"));
  return a;
}

// The "identifier" member of obj, when present.
base::Result<std::optional<AuthzID>> Identifier(const json& obj) {
  TL_ASSIGN_OR_RETURN(const json* id, acmejws::Object(obj, "identifier"));
  // A null pointer means the member is absent, which gives an empty optional rather than an error.
  if (id == nullptr) return std::optional<AuthzID>();
  TL_ASSIGN_OR_RETURN(AuthzID a, ReadAuthzID(*id));
  return std::optional<AuthzID>(std::move(a));
}

// Every item of the list member name, read by read.
template <class T, class Read>
base::Result<std::vector<T>> Items(const json& obj, std::string_view name, Read read) {
  std::vector<T> out;
  TL_ASSIGN_OR_RETURN(const json* list, acmejws::List(obj, name));
  if (list == nullptr) return out;
  for (const json& item : *list) {
    if (!item.is_object()) {
      return base::Fail("json: member \"" + std::string(name) + "\" holds a value that is not an object");
    }
    TL_ASSIGN_OR_RETURN(T value, read(item));
    out.push_back(std::move(value));
  }
  return out;
}

base::Result<std::vector<Subproblem>> Subproblems(const json& obj) {
  return Items<Subproblem>(obj, "subproblems", [](const json& item) -> base::Result<Subproblem> {
    Subproblem sp;
    TL_ASSIGN_OR_RETURN(sp.Type, acmejws::String(item, "type"));
    TL_ASSIGN_OR_RETURN(sp.Detail, acmejws::String(item, "detail"));
    TL_ASSIGN_OR_RETURN(sp.Identifier, Identifier(item));
    return sp;
  });
}

// A problem embedded in an order or a challenge: type, detail, subproblems.
base::Result<std::optional<Error>> EmbeddedProblem(const json& obj, std::string_view name) {
  TL_ASSIGN_OR_RETURN(const json* p, acmejws::Object(obj, name));
  if (p == nullptr) return std::optional<Error>();
  Error e;
  TL_ASSIGN_OR_RETURN(e.Type, acmejws::String(*p, "type"));
  TL_ASSIGN_OR_RETURN(e.Detail, acmejws::String(*p, "detail"));
  TL_ASSIGN_OR_RETURN(e.Subproblems, Subproblems(*p));
  return std::optional<Error>(std::move(e));
}

// The order's URL is not in the body; each caller sets it from the request URL or the Location
// header.
base::Result<Order> DecodeOrder(std::string_view body) {
  TL_ASSIGN_OR_RETURN(json j, acmejws::ParseObject(body));
  Order o;
  TL_ASSIGN_OR_RETURN(o.Status, acmejws::String(j, "status"));
  TL_ASSIGN_OR_RETURN(o.Expires, acmejws::Time(j, "expires"));
  TL_ASSIGN_OR_RETURN(o.Identifiers, Items<AuthzID>(j, "identifiers", ReadAuthzID));
  TL_ASSIGN_OR_RETURN(o.NotBefore, acmejws::Time(j, "notBefore"));
  TL_ASSIGN_OR_RETURN(o.NotAfter, acmejws::Time(j, "notAfter"));
  TL_ASSIGN_OR_RETURN(o.Error, EmbeddedProblem(j, "error"));
  TL_ASSIGN_OR_RETURN(o.Authorizations, acmejws::Strings(j, "authorizations"));
  TL_ASSIGN_OR_RETURN(o.FinalizeURL, acmejws::String(j, "finalize"));
  TL_ASSIGN_OR_RETURN(o.CertificateURL, acmejws::String(j, "certificate"));
  return o;
}

base::Result<Challenge> DecodeChallenge(const json& j) {
  Challenge c;
  TL_ASSIGN_OR_RETURN(c.URL, acmejws::String(j, "url"));
  TL_ASSIGN_OR_RETURN(c.Type, acmejws::String(j, "type"));
  TL_ASSIGN_OR_RETURN(c.Token, acmejws::String(j, "token"));
  TL_ASSIGN_OR_RETURN(c.Status, acmejws::String(j, "status"));
  TL_ASSIGN_OR_RETURN(c.Validated, acmejws::Time(j, "validated"));
  TL_ASSIGN_OR_RETURN(c.Error, EmbeddedProblem(j, "error"));
  // An empty status reads as "unknown".
  if (c.Status.empty()) c.Status = "unknown";
  return c;
}

base::Result<Authorization> DecodeAuthorization(std::string_view body) {
  TL_ASSIGN_OR_RETURN(json j, acmejws::ParseObject(body));
  Authorization a;
  TL_ASSIGN_OR_RETURN(a.Status, acmejws::String(j, "status"));
  TL_ASSIGN_OR_RETURN(a.Challenges, Items<Challenge>(j, "challenges", DecodeChallenge));
  TL_ASSIGN_OR_RETURN(a.Expires, acmejws::Time(j, "expires"));
  TL_ASSIGN_OR_RETURN(auto id, Identifier(j));
  // Without an identifier member the field keeps its default.
  if (id) a.Identifier = std::move(*id);
  TL_ASSIGN_OR_RETURN(a.Wildcard, acmejws::Bool(j, "wildcard"));
  return a;
}

// The URL of a created or changed resource: the Location header resolved
// against the request URL, or the request URL when there is none.
base::Result<std::string> resolveLocation(const std::string& url, const httpclient::Response& resp) {
  TL_ASSIGN_OR_RETURN(std::string base, httpclient::ResolveReference(url, ""));
  (void)base;
  auto loc = resp.Header("Location");
  // No Location, or an empty one, means the resource lives at the request URL itself; otherwise a
  // relative Location is resolved against it.
  if (!loc || loc->empty()) return url;
  // The URL goes into signed headers and stored records, which are JSON.
  if (!helper::IsValidUTF8(*loc)) return base::Fail("acme: error parsing Location: not valid UTF-8");
  auto resolved = httpclient::ResolveReference(url, *loc);
  if (!resolved) return base::Fail("acme: error parsing Location: " + resolved.error().message());
  return *resolved;
}

}  // namespace

// ---- error kinds ----

std::string OrderInvalidError::Text() const {
  // Without the order or its embedded problem, only the generic message is possible.
  if (!Order || !Order->Error) return "acme: order is invalid";
  return "acme: invalid order (" + Order->Error->Type + "): " + Order->Error->Detail;
}

std::string AuthorizationError::Text() const {
  if (!Authorization) return "acme: authorization is invalid";
  return "acme: authorization for identifier " + Authorization->Identifier.Value + " is " + Authorization->Status;
}

// Each ToError keeps the typed value with the message, so callers can look it up again, as
// WaitOrder does with AsProblem.
base::Error ToError(const Error& problem) { return base::Error::WithDetail(problem.Text(), problem); }
base::Error ToError(const OrderInvalidError& e) { return base::Error::WithDetail(e.Text(), e); }
base::Error ToError(const OrderPendingError& e) { return base::Error::WithDetail(e.Text(), e); }
base::Error ToError(const AuthorizationError& e) { return base::Error::WithDetail(e.Text(), e); }

// ---- waiting ----

std::optional<SysTime> retryAfter(std::string_view value, SysTime now) { return acmejws::RetryAt(value, now); }

// The deadline is fixed when the sleeper is made, so every Wait on it shares one budget of limit.
sleeper::sleeper(Clock& clock, std::chrono::nanoseconds limit)
    : clock_(clock), deadline_(clock.Now() + std::chrono::duration_cast<SysTime::duration>(limit)) {}

// The delay is the back-off for the attempt count plus jitter, replaced by the time left until
// retry_at when one is given, never below zero. If that delay would pass the deadline, it sleeps
// only until the deadline and then fails with ErrDeadlineExceeded: with a 60 s limit, 50 s gone
// and a 30 s Retry-After, it sleeps 10 s and fails.
base::Status sleeper::Wait(const base::Context& ctx, std::optional<SysTime> retry_at) {
  std::chrono::nanoseconds d = acmejws::Backoff(count_, clock_.Jitter().value_or(std::chrono::milliseconds(0)));
  ++count_;
  const SysTime now = clock_.Now();
  if (retry_at) d = std::max<std::chrono::nanoseconds>(*retry_at - now, std::chrono::nanoseconds(0));
  // A finished context fails before any sleep, even when the delay is zero.
  if (ctx.Done()) return base::Fail(httpclient::ContextError(ctx));
  if (now + std::chrono::duration_cast<SysTime::duration>(d) > deadline_) {
    // The loop's deadline comes first: wait for it, then end as the context would.
    TL_RETURN_IF_ERROR(clock_.Sleep(ctx, std::max<std::chrono::nanoseconds>(deadline_ - now, std::chrono::nanoseconds(0))));
    return base::Fail(httpclient::ErrDeadlineExceeded);
  }
  return clock_.Sleep(ctx, d);
}

// ---- transport ----

std::string Client::directoryURL() const {
  // The Client field wins, then the configured setting, then the built-in default.
  if (!DirectoryURL.empty()) return DirectoryURL;
  const std::string& setting = config::AcmeV2Directory();
  return setting.empty() ? std::string(kLetsEncryptURL) : setting;
}

Clock& Client::clock() { return Clock ? *Clock : *SystemClock(); }

// The acquire load pairs with the release store in Discover, so a reader that sees true also sees
// the complete dir_ without taking urlMu_.
const Directory* Client::cachedDirectory() const {
  return dir_ready_.load(std::memory_order_acquire) ? &dir_ : nullptr;
}

base::Result<httpclient::Response> Client::doRequest(const base::Context& ctx, httpclient::Request req) {
  req.ctx = ctx;
  // User-Agent goes first: kUserAgent, then a space and UserAgent when that is set.
  req.headers.insert(req.headers.begin(),
                     {"User-Agent", UserAgent.empty() ? std::string(kUserAgent) : std::string(kUserAgent) + " " + UserAgent});
  // HTTPClient, when set, replaces the real transport.
  auto resp = HTTPClient ? HTTPClient(req) : httpclient::Do(req);
  // When the context has ended, its error replaces the transport's, so callers see why the request
  // stopped.
  if (!resp && ctx.Done()) return base::Fail(httpclient::ContextError(ctx));
  return resp;
}

base::Result<httpclient::Response> Client::get(const base::Context& ctx, const std::string& url) {
  httpclient::Request req;
  req.url = url;
  return doRequest(ctx, std::move(req));
}

// A body that parses as a problem, with readable subproblems, supplies type, detail and status;
// otherwise only a detail drawn from the body is set and the type stays empty. Status code and
// headers are kept either way, and WaitOrder reads Retry-After from them.
Error Client::responseError(const httpclient::Response& resp) {
  Error e;
  e.StatusCode = resp.status;
  e.Header = resp.headers;
  if (auto j = acmejws::ParseObject(resp.body)) {
    auto problem = acmejws::ReadProblem(*j, resp.status);
    auto subs = Subproblems(*j);
    if (problem && subs) {
      e.StatusCode = problem->status;
      e.Type = std::move(problem->type);
      e.Detail = std::move(problem->detail);
      e.Subproblems = std::move(*subs);
      return e;
    }
  }
  e.Detail = acmejws::BodyDetail(resp.status, resp.body);
  return e;
}

// ---- nonces and signatures ----

base::Result<std::string> Client::jwsEncodeJSON(const std::optional<std::string>& payload, const EVP_PKEY* key,
                                                std::string_view nonce, std::string_view kid, std::string_view url) {
  using acmejws::Quote;
  auto hasher = acmejws::jwsHasher(key);
  if (!hasher) return base::Fail(ErrUnsupportedKey);
  // The nonce, key id and URL come from the server's answers: never signed
  // unless they are text.
  TL_RETURN_IF_ERROR(acmejws::jwsText(nonce, "nonce"));
  TL_RETURN_IF_ERROR(acmejws::jwsText(kid, "key id"));
  TL_RETURN_IF_ERROR(acmejws::jwsText(url, "request URL"));
  std::string header;
  // With a key id the header names the account; without one it carries the public key as a JWK, as
  // for newAccount and for revocation signed by the certificate's key. Members are written in the
  // order alg, kid or jwk, nonce, url.
  if (!kid.empty()) {
    header = "{\"alg\":" + Quote(hasher->alg) + ",\"kid\":" + Quote(kid) + ",\"nonce\":" + Quote(nonce) +
             ",\"url\":" + Quote(url) + "}";
  } else {
    TL_ASSIGN_OR_RETURN(std::string jwk, acmejws::jwkEncode(key));
    header = "{\"alg\":" + Quote(hasher->alg) + ",\"jwk\":" + jwk + ",\"nonce\":" + Quote(nonce) +
             ",\"url\":" + Quote(url) + "}";
  }
  // A missing payload is signed as empty, which is what makes a POST-as-GET.
  return acmejws::EncodeBody(key, *hasher, header, payload.value_or(""));
}

// Called for every reply, error or not, so each answer's nonce can serve the next request.
void Client::addNonce(const httpclient::Response& resp) { nonces_.Add(resp.Header("Replay-Nonce").value_or("")); }

void Client::clearNonces() { nonces_.Clear(); }

std::size_t Client::nonceCount() { return nonces_.Size(); }

base::Result<std::string> Client::fetchNonce(const base::Context& ctx, const std::string& url) {
  httpclient::Request req;
  req.method = "HEAD";
  req.url = url;
  TL_ASSIGN_OR_RETURN(httpclient::Response resp, doRequest(ctx, std::move(req)));
  // The problem is built inside a lambda, so the reply is turned into an Error only if
  // AnsweredNonce calls it.
  return acmejws::AnsweredNonce(resp.Header("Replay-Nonce").value_or(""), resp.status,
                                [&] { return ToError(responseError(resp)); });
}

base::Result<std::string> Client::popNonce(const base::Context& ctx) {
  // The callback fetches a nonce from newNonce when the pool cannot supply one; it needs the
  // directory that Discover has already loaded.
  return nonces_.Pop([&]() -> base::Result<std::string> {
    const Directory* dir = cachedDirectory();
    if (dir == nullptr) return base::Fail("acme: directory not loaded");
    return fetchNonce(ctx, dir->NewNonceURL);
  });
}

// One signed attempt with a freshly taken nonce; any reply that arrives is returned, with its
// nonce kept in the pool.
base::Result<httpclient::Response> Client::postJWS(const base::Context& ctx, const EVP_PKEY* key,
                                                   const std::string& kid, const std::string& url,
                                                   const std::optional<std::string>& payload, std::size_t max_body) {
  TL_ASSIGN_OR_RETURN(std::string nonce, popNonce(ctx));
  TL_ASSIGN_OR_RETURN(std::string body, jwsEncodeJSON(payload, key, nonce, kid, url));
  httpclient::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", kJoseJSON}};
  req.body = std::move(body);
  req.max_body = max_body;
  TL_ASSIGN_OR_RETURN(httpclient::Response resp, doRequest(ctx, std::move(req)));
  addNonce(resp);
  return resp;
}

base::Result<httpclient::Response> Client::retryPostJWS(const base::Context& ctx, const EVP_PKEY* key,
                                                        const std::string& kid, const std::string& url,
                                                        const std::optional<std::string>& payload, bool raw,
                                                        std::size_t max_body) {
  // The loop's context and its sleeper share WaitTimeout, so badNonce retries cannot go on past
  // it.
  const base::Context loop_ctx = clock().WithTimeout(ctx, WaitTimeout);
  sleeper sleep(clock(), WaitTimeout);
  for (;;) {
    TL_ASSIGN_OR_RETURN(httpclient::Response resp, postJWS(loop_ctx, key, kid, url, payload, max_body));
    // Statuses below 400 or above 599 are returned as they are, not only 2xx.
    if (resp.status < 400 || resp.status > 599) return resp;
    Error problem = responseError(resp);
    if (problem.Type == kBadNonce) {
      // A rejected nonce: start again with fresh ones after a back-off.
      clearNonces();
      TL_RETURN_IF_ERROR(sleep.Wait(loop_ctx, retryAfter(resp.Header("Retry-After").value_or(""), clock().Now())));
      continue;
    }
    // With raw, the caller gets the error reply itself, to read its status or body.
    if (raw) return resp;
    return base::Fail(ToError(problem));
  }
}

// The first call asks newAccount for the existing account, signed with the JWK since no key id is
// known yet; it accepts only 200 and caches the resolved Location. urlMu_ stays held across that
// request, so concurrent callers wait for one lookup instead of each sending their own.
base::Result<std::string> Client::cacheAccountURL(const base::Context& ctx) {
  std::lock_guard lock(urlMu_);
  if (!accountURL_.empty()) return accountURL_;
  const Directory* dir = cachedDirectory();
  if (dir == nullptr) return base::Fail("acme: directory not loaded");
  TL_ASSIGN_OR_RETURN(httpclient::Response resp,
                      retryPostJWS(ctx, Key.get(), "", dir->NewAccountURL, R"({"onlyReturnExisting":true})", false));
  if (resp.status != 200) return base::Fail(ToError(responseError(resp)));
  TL_ASSIGN_OR_RETURN(std::string url, resolveLocation(dir->NewAccountURL, resp));
  accountURL_ = url;
  return url;
}

base::Result<httpclient::Response> Client::postWithJWSAccount(const base::Context& ctx, const std::string& url,
                                                              const std::optional<std::string>& payload, bool raw,
                                                              std::size_t max_body) {
  TL_ASSIGN_OR_RETURN(std::string kid, cacheAccountURL(ctx));
  return retryPostJWS(ctx, Key.get(), kid, url, payload, raw, max_body);
}

// ---- operations ----

base::Result<Directory> Client::Discover(const base::Context& ctx) {
  std::lock_guard lock(urlMu_);
  // Once loaded, the directory is returned without a request; a failed load leaves dir_ready_
  // false, so the next call tries again.
  if (dir_ready_.load(std::memory_order_acquire)) return dir_;
  TL_ASSIGN_OR_RETURN(httpclient::Response resp, get(ctx, directoryURL()));
  // Even an error reply supplies a nonce, stored before the status is checked.
  addNonce(resp);
  if (resp.status != 200) return base::Fail(ToError(responseError(resp)));
  TL_ASSIGN_OR_RETURN(json j, acmejws::ParseObject(resp.body));
  Directory d;
  TL_ASSIGN_OR_RETURN(d.NewNonceURL, acmejws::String(j, "newNonce"));
  TL_ASSIGN_OR_RETURN(d.NewAccountURL, acmejws::String(j, "newAccount"));
  TL_ASSIGN_OR_RETURN(d.NewOrderURL, acmejws::String(j, "newOrder"));
  TL_ASSIGN_OR_RETURN(d.NewAuthzURL, acmejws::String(j, "newAuthz"));
  TL_ASSIGN_OR_RETURN(d.RevokeCertURL, acmejws::String(j, "revokeCert"));
  TL_ASSIGN_OR_RETURN(d.KeyChangeURL, acmejws::String(j, "keyChange"));
  // meta is optional; without it the terms, website, CAA identities and external-account flag keep
  // their defaults.
  TL_ASSIGN_OR_RETURN(const json* meta, acmejws::Object(j, "meta"));
  if (meta != nullptr) {
    TL_ASSIGN_OR_RETURN(d.Terms, acmejws::String(*meta, "termsOfService"));
    TL_ASSIGN_OR_RETURN(d.Website, acmejws::String(*meta, "website"));
    TL_ASSIGN_OR_RETURN(d.CAA, acmejws::Strings(*meta, "caaIdentities"));
    TL_ASSIGN_OR_RETURN(d.ExternalAccountRequired, acmejws::Bool(*meta, "externalAccountRequired"));
  }
  // dir_ is written before the release store, the order cachedDirectory relies on.
  dir_ = d;
  dir_ready_.store(true, std::memory_order_release);
  return d;
}

// With lookup, a successful POST to newAccount with onlyReturnExisting is followed by a second
// call at the Location it returns, with no account and so an empty payload, which fetches the
// account object: GetAccount makes exactly these two requests.
base::Result<Account> Client::doAccount(const base::Context& ctx, const std::string& url, bool lookup,
                                        const Account* acct) {
  // ordered_json keeps members in insertion order: contact, termsOfServiceAgreed,
  // onlyReturnExisting.
  ordered_json payload = ordered_json::object();
  if (acct != nullptr && !acct->Contact.empty()) payload["contact"] = acct->Contact;
  if (acct != nullptr && acct->TermsAgreed) payload["termsOfServiceAgreed"] = true;
  if (lookup) payload["onlyReturnExisting"] = true;
  const Directory* dir = cachedDirectory();
  if (dir == nullptr) return base::Fail("acme: directory not loaded");
  // Requests to newAccount are signed with the JWK; any other URL is the account's own and serves
  // as key id.
  const std::string kid = url == dir->NewAccountURL ? "" : url;
  // At the account URL a request that changes nothing is a read: a
  // POST-as-GET, since servers refuse an empty update.
  std::optional<std::string> body = payload.dump();
  // At newAccount an empty object "{}" is still sent.
  if (!kid.empty() && payload.empty()) body.reset();
  TL_ASSIGN_OR_RETURN(httpclient::Response resp, retryPostJWS(ctx, Key.get(), kid, url, body, false));
  if (!Is2xx(resp.status)) return base::Fail(ToError(responseError(resp)));
  TL_ASSIGN_OR_RETURN(std::string loc, resolveLocation(url, resp));
  if (lookup) return doAccount(ctx, loc, false, nullptr);

  auto j = acmejws::ParseObject(resp.body);
  if (!j) return base::Fail(InvalidResponse(j.error()));
  Account a;
  auto status = acmejws::String(*j, "status");
  if (!status) return base::Fail(InvalidResponse(status.error()));
  auto contact = acmejws::Strings(*j, "contact");
  if (!contact) return base::Fail(InvalidResponse(contact.error()));
  auto orders = acmejws::String(*j, "orders");
  if (!orders) return base::Fail(InvalidResponse(orders.error()));
  a.Status = *status;
  a.Contact = *contact;
  a.OrdersURL = *orders;
  // accountURL_ is updated under urlMu_, so later key ids use the URL this reply confirmed.
  a.URL = loc.empty() ? url : loc;
  std::lock_guard lock(urlMu_);
  accountURL_ = a.URL;
  return a;
}

base::Result<Account> Client::CreateAccount(const base::Context& ctx, const Account& acct) {
  TL_ASSIGN_OR_RETURN(Directory dir, Discover(ctx));
  return doAccount(ctx, dir.NewAccountURL, false, &acct);
}

base::Result<Account> Client::GetAccount(const base::Context& ctx) {
  TL_ASSIGN_OR_RETURN(Directory dir, Discover(ctx));
  return doAccount(ctx, dir.NewAccountURL, true, nullptr);
}

base::Result<Account> Client::UpdateAccount(const base::Context& ctx, const Account& acct) {
  TL_RETURN_IF_ERROR(Discover(ctx));
  return doAccount(ctx, acct.URL, false, &acct);
}

base::Result<Order> Client::CreateOrder(const base::Context& ctx, const Order& order) {
  TL_ASSIGN_OR_RETURN(Directory dir, Discover(ctx));
  ordered_json payload = ordered_json::object();
  // identifiers is always sent, even when empty; notBefore and notAfter only when set.
  payload["identifiers"] = ordered_json::array();
  for (const auto& id : order.Identifiers) {
    ordered_json item = ordered_json::object();
    item["type"] = id.Type;
    item["value"] = id.Value;
    payload["identifiers"].push_back(std::move(item));
  }
  if (!order.NotBefore.IsZero()) payload["notBefore"] = acmejws::FormatTime(order.NotBefore);
  if (!order.NotAfter.IsZero()) payload["notAfter"] = acmejws::FormatTime(order.NotAfter);
  TL_ASSIGN_OR_RETURN(httpclient::Response resp, postWithJWSAccount(ctx, dir.NewOrderURL, payload.dump()));
  // Only 201 counts as success for a new order.
  if (resp.status != 201) return base::Fail(ToError(responseError(resp)));
  TL_ASSIGN_OR_RETURN(Order o, DecodeOrder(resp.body));
  TL_ASSIGN_OR_RETURN(o.URL, resolveLocation(dir.NewOrderURL, resp));
  // An order that is invalid on creation fails at once, carrying the order for its embedded
  // problem.
  if (o.Status == "invalid") return base::Fail(ToError(OrderInvalidError{o}));
  return o;
}

base::Result<Order> Client::GetOrder(const base::Context& ctx, const std::string& url) {
  TL_RETURN_IF_ERROR(Discover(ctx));
  TL_ASSIGN_OR_RETURN(httpclient::Response resp, postWithJWSAccount(ctx, url, std::nullopt, true));
  if (resp.status != 200) return base::Fail(ToError(responseError(resp)));
  TL_ASSIGN_OR_RETURN(Order o, DecodeOrder(resp.body));
  o.URL = url;
  // The Retry-After time is stored on the order, where WaitOrder picks it up while the order is
  // processing.
  if (auto at = retryAfter(resp.Header("Retry-After").value_or(""), clock().Now())) o.RetryAfter = ToTime(*at);
  return o;
}

// Retries while the order is processing or the server answers 5xx, honouring Retry-After; valid
// ends the wait, while invalid, pending and any other status fail. All waits share one WaitTimeout
// budget.
base::Result<Order> Client::WaitOrder(const base::Context& ctx, const std::string& url) {
  const base::Context loop_ctx = clock().WithTimeout(ctx, WaitTimeout);
  sleeper sleep(clock(), WaitTimeout);
  for (;;) {
    auto o = GetOrder(loop_ctx, url);
    if (!o) {
      const Error* p = AsProblem(o.error());
      // Only problems from 5xx replies are retried; other failures, transport errors included, end
      // the wait.
      if (p != nullptr && p->StatusCode >= 500 && p->StatusCode <= 599) {
        TL_RETURN_IF_ERROR(sleep.Wait(loop_ctx, retryAfter(HeaderValue(p->Header, "Retry-After"), clock().Now())));
        continue;
      }
      return base::Fail(o.error());
    }
    if (o->Status == "valid") return *o;
    if (o->Status == "invalid") return base::Fail(ToError(OrderInvalidError{*o}));
    if (o->Status == "pending") return base::Fail(ToError(OrderPendingError{*o}));
    if (o->Status == "processing") {
      std::optional<SysTime> at;
      // A zero RetryAfter means none was given, so the sleeper falls back to its back-off.
      if (!o->RetryAfter.IsZero()) at = ToSys(o->RetryAfter);
      TL_RETURN_IF_ERROR(sleep.Wait(loop_ctx, at));
      continue;
    }
    return base::Fail("acme: unexpected order status " + Quoted(o->Status));
  }
}

// Sends csr_der base64url-encoded and needs a 200 reply; a processing or pending order is handed
// to WaitOrder, and the result must be valid before the certificate is fetched from its
// certificate URL.
base::Result<std::vector<std::string>> Client::FinalizeOrder(const base::Context& ctx, const std::string& url,
                                                             std::string_view csr_der) {
  TL_RETURN_IF_ERROR(Discover(ctx));
  ordered_json payload = ordered_json::object();
  payload["csr"] = acmejws::Base64URL(csr_der);
  TL_ASSIGN_OR_RETURN(httpclient::Response resp, postWithJWSAccount(ctx, url, payload.dump()));
  if (resp.status != 200) return base::Fail(ToError(responseError(resp)));
  TL_ASSIGN_OR_RETURN(Order o, DecodeOrder(resp.body));
  TL_ASSIGN_OR_RETURN(o.URL, resolveLocation(url, resp));
  if (auto at = retryAfter(resp.Header("Retry-After").value_or(""), clock().Now())) o.RetryAfter = ToTime(*at);
  if (o.Status == "processing" || o.Status == "pending") {
    // WaitOrder builds its own WaitTimeout budget from ctx.
    TL_ASSIGN_OR_RETURN(o, WaitOrder(ctx, o.URL));
  }
  if (o.Status != "valid") return base::Fail("acme: unexpected order status " + Quoted(o.Status));
  return GetCertificate(ctx, o.CertificateURL);
}

base::Result<std::vector<std::string>> Client::GetCertificate(const base::Context& ctx, const std::string& url) {
  TL_RETURN_IF_ERROR(Discover(ctx));
  // kMaxChainSize caps the body read; a larger body becomes "certificate chain is too big".
  auto resp = postWithJWSAccount(ctx, url, std::nullopt, true, kMaxChainSize);
  if (!resp) {
    if (base::Is(resp.error(), httpclient::ErrBodyTooLarge)) return base::Fail("acme: certificate chain is too big");
    if (base::Is(resp.error(), httpclient::ErrReadBody)) {
      return base::Fail(base::Error::WithCause("acme: error getting certificate: " + resp.error().message(), resp.error()));
    }
    return base::Fail(resp.error());
  }
  std::vector<std::string> chain;
  std::string_view rest = resp->body;
  // PEM blocks are read one after another until none remains, and each must be a CERTIFICATE.
  while (auto block = certutil::pem::Decode(rest)) {
    // Checked before each push, so kMaxChainLength certificates pass and one more fails.
    if (static_cast<int>(chain.size()) == kMaxChainLength) return base::Fail("acme: certificate chain is too long");
    if (block->block.type != "CERTIFICATE") {
      return base::Fail("acme: invalid PEM block type " + Quoted(block->block.type));
    }
    chain.push_back(std::move(block->block.bytes));
    rest = block->rest;
  }
  // A body without any PEM block fails here.
  if (chain.empty()) return base::Fail("acme: invalid PEM certificate chain");
  return chain;
}

base::Result<Authorization> Client::GetAuthorization(const base::Context& ctx, const std::string& url) {
  TL_RETURN_IF_ERROR(Discover(ctx));
  TL_ASSIGN_OR_RETURN(httpclient::Response resp, postWithJWSAccount(ctx, url, std::nullopt, true));
  if (resp.status != 200) return base::Fail(ToError(responseError(resp)));
  auto a = DecodeAuthorization(resp.body);
  if (!a) return base::Fail(InvalidResponse(a.error()));
  a->URL = url;
  return *a;
}

base::Result<Authorization> Client::WaitAuthorization(const base::Context& ctx, const std::string& url) {
  TL_RETURN_IF_ERROR(Discover(ctx));
  const base::Context loop_ctx = clock().WithTimeout(ctx, WaitTimeout);
  sleeper sleep(clock(), WaitTimeout);
  for (;;) {
    TL_ASSIGN_OR_RETURN(httpclient::Response resp, postWithJWSAccount(loop_ctx, url, std::nullopt, true));
    // 4xx ends the wait; any other status, such as 503, falls through to another wait.
    if (resp.status >= 400 && resp.status <= 499) return base::Fail(ToError(responseError(resp)));
    // Read before decoding, so it applies whichever branch reaches the wait.
    const auto at = retryAfter(resp.Header("Retry-After").value_or(""), clock().Now());
    if (resp.status == 200 || resp.status == 202) {
      TL_ASSIGN_OR_RETURN(Authorization a, DecodeAuthorization(resp.body));
      a.URL = url;
      if (a.Status == "valid") return a;
      if (a.Status == "invalid" || a.Status == "revoked" || a.Status == "deactivated") {
        return base::Fail(ToError(AuthorizationError{a}));
      }
      // pending and processing fall through to the wait below.
      if (a.Status != "pending" && a.Status != "processing") {
        return base::Fail("acme: unknown authorization status " + Quoted(a.Status));
      }
    }
    TL_RETURN_IF_ERROR(sleep.Wait(loop_ctx, at));
  }
}

base::Status Client::DeactivateAuthorization(const base::Context& ctx, const std::string& url) {
  TL_RETURN_IF_ERROR(Discover(ctx));
  TL_ASSIGN_OR_RETURN(httpclient::Response resp, postWithJWSAccount(ctx, url, R"({"status":"deactivated"})"));
  if (resp.status != 200) return base::Fail(ToError(responseError(resp)));
  return {};
}

base::Result<Challenge> Client::GetChallenge(const base::Context& ctx, const std::string& url) {
  TL_RETURN_IF_ERROR(Discover(ctx));
  TL_ASSIGN_OR_RETURN(httpclient::Response resp, postWithJWSAccount(ctx, url, std::nullopt, true));
  if (resp.status != 200) return base::Fail(ToError(responseError(resp)));
  auto j = acmejws::ParseObject(resp.body);
  if (!j) return base::Fail(InvalidResponse(j.error()));
  auto c = DecodeChallenge(*j);
  if (!c) return base::Fail(InvalidResponse(c.error()));
  // The challenge's own url wins; the request URL fills in only when the body has none.
  if (c->URL.empty()) c->URL = url;
  return *c;
}

base::Result<Challenge> Client::AcceptChallenge(const base::Context& ctx, const Challenge& chal) {
  // The key authorization is not sent (the server computes it), but a key
  // that cannot make one cannot answer the challenge either.
  TL_RETURN_IF_ERROR(acmejws::keyAuth(Key.get(), chal.Token));
  TL_RETURN_IF_ERROR(Discover(ctx));
  // The empty object, unlike a POST-as-GET, asks the server to start validating.
  TL_ASSIGN_OR_RETURN(httpclient::Response resp, postWithJWSAccount(ctx, chal.URL, "{}"));
  if (resp.status != 200) return base::Fail(ToError(responseError(resp)));
  auto j = acmejws::ParseObject(resp.body);
  if (!j) return base::Fail(InvalidResponse(j.error()));
  auto c = DecodeChallenge(*j);
  if (!c) return base::Fail(InvalidResponse(c.error()));
  return *c;
}

base::Status Client::RevokeCert(const base::Context& ctx, const std::shared_ptr<EVP_PKEY>& cert_key,
                                std::string_view cert_der, CRLReasonCode reason) {
  TL_ASSIGN_OR_RETURN(Directory dir, Discover(ctx));
  ordered_json payload = ordered_json::object();
  payload["certificate"] = acmejws::Base64URL(cert_der);
  payload["reason"] = reason;
  // With a certificate key the request is signed by that key with its JWK, outside any account;
  // otherwise the account signs it with its key id.
  base::Result<httpclient::Response> resp =
      cert_key ? retryPostJWS(ctx, cert_key.get(), "", dir.RevokeCertURL, payload.dump(), false)
               : postWithJWSAccount(ctx, dir.RevokeCertURL, payload.dump());
  if (!resp) return base::Fail(resp.error());
  if (resp->status != 200) return base::Fail(ToError(responseError(*resp)));
  return {};
}

base::Result<std::string> Client::DNS01ChallengeRecord(std::string_view token) const {
  return acmejws::DNS01Value(Key.get(), token);
}

base::Result<std::string> Client::HTTP01ChallengeResponse(std::string_view token) const {
  // The HTTP-01 body is the key authorization itself.
  return acmejws::keyAuth(Key.get(), token);
}

std::string Client::HTTP01ChallengePath(std::string_view token) const {
  // The token is appended as given, without escaping.
  return "/.well-known/acme-challenge/" + std::string(token);
}

}  // namespace acmev2
