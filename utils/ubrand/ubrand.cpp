/*
 * Keeps a process-wide, replaceable store of CA certificates labelled with brand names, and builds
 * certificate chains from it. Init loads brands from an ExtStorage or from the embedded bundle
 * (read by ParseBundle), indexes them by hash and subject key ID, starts a builder thread and
 * swaps the store into published. GetStore hands out shared references to that store. The builder
 * waits for Signal, relinks the issuer graph under the write lock in Rebuild, then calls Save.
 * SetBrands and LearnIssuers merge new CAs through Set, which links them at once and signals a
 * rebuild; GetCertChain reads the graph under a shared lock through ShortestLocked and
 * SearchLocked.
 */
#include "utils/ubrand/ubrand.h"

#include <fmt/chrono.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>

#include "pkg/base/log.h"
#include "pkg/base/ossl.h"

namespace embedded {
std::string_view cabundle();
}

namespace ubrand {
namespace {

// Name and group for brands that have none; Set and Revise compare against it, so a given "Other"
// never overwrites a stored name.
constexpr char kOther[] = "Other";
// SearchLocked stops descending at this depth, which bounds the recursion even when issuer links
// form a cycle.
constexpr int kMaxChainDepth = 5;

// Log lines of the store carry the package and the function as fields.
template <typename... Args>
void Log(base::log::Level level, std::string_view function, fmt::format_string<Args...> f, Args&&... args) {
  // Nothing is formatted when the level is off. Example: Log(kTrace, "loadCAs", "n: {}", 3) writes
  // "n: 3 package=ubrand function=loadCAs".
  if (!base::log::Enabled(level)) return;
  base::log::Write(level, fmt::format("{} package=ubrand function={}", fmt::format(f, std::forward<Args>(args)...),
                                      function));
}

// Strips ASCII whitespace at both ends; empty or all-whitespace input gives an empty view.
// Example: "  Beta Org \r" gives "Beta Org", so a header line ending in "\r\n" still matches its
// certificate name.
std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// The store GetStore returns; Init replaces it under published_mu.
std::mutex published_mu;
std::shared_ptr<Store> published;
// Stores whose builder thread was started (published or retired), and
// whether the process has begun to exit, when no builder starts any more.
// Guarded by published_mu.
std::vector<std::weak_ptr<Store>> started;
bool exiting = false;

}  // namespace

// Runs at exit before OpenSSL's own clean-up: every builder still running is
// stopped and joined, so none uses freed library state and each frees its
// per-thread error state as it ends.
void StopBuildersAtExit() {
  // Stores are turned into strong references under published_mu and joined only after it is
  // released, so a join that waits on a builder does not hold the lock that Init and GetStore
  // need.
  std::vector<std::shared_ptr<Store>> live;
  {
    std::lock_guard lock(published_mu);
    // Set before collecting, so an Init racing this call cannot start a builder that would be
    // missed here.
    exiting = true;
    for (const auto& w : started) {
      if (auto s = w.lock()) live.push_back(std::move(s));
    }
    started.clear();
  }
  for (const auto& s : live) s->Join();
}

// Copies every field but signFrom, whose pointers refer to brands of the source's store.
CABrand::CABrand(const CABrand& o)
    : BrandName(o.BrandName),
      BrandGroup(o.BrandGroup),
      Hash(o.Hash),
      CertName(o.CertName),
      IsRoot(o.IsRoot),
      Expired(o.Expired),
      AuthorityKeyID(o.AuthorityKeyID),
      SubjectKeyID(o.SubjectKeyID),
      Cert(o.Cert) {}

// Copy-then-move keeps the no-links rule: the moved-in signFrom is the copy's empty list.
CABrand& CABrand::operator=(const CABrand& o) {
  if (this != &o) {
    CABrand copy(o);
    *this = std::move(copy);
  }
  return *this;
}

// Expired records the certificate's state now; CanUseInVerify later reads this field, not the
// certificate.
CABrand CertToBrand(const vediv::Certificate& cert) {
  CABrand b;
  b.BrandName = kOther;
  b.BrandGroup = kOther;
  b.Hash = cert.SHA1Hash;
  b.CertName = cert.GetCertName();
  b.IsRoot = cert.IsRoot();
  b.Expired = cert.IsExpired();
  b.AuthorityKeyID = cert.GetAuthorityKeyID();
  b.SubjectKeyID = cert.GetSubjectKeyID();
  b.Cert = cert;
  return b;
}

std::string_view BuiltinBundle() { return embedded::cabundle(); }

base::Result<LoadedBrands> ParseBundle(std::string_view text) {
  // First pass: every PEM block, whatever its type, must be a certificate.
  std::vector<vediv::Certificate> certs;
  base::BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Cleared for each block so that the error checked below is the one this read raised.
    ERR_clear_error();
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      const unsigned long err = ERR_peek_last_error();
      // A missing start line is how PEM_read_bio reports the end of input, including for empty
      // text; any other error fails the whole bundle.
      if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        break;
      }
      return base::Fail("parse cert", base::Error(base::OpensslErrorText()));
    }
    // Every PEM block is parsed as a certificate whatever its type name, and one bad block fails
    // the parse.
    auto cert = vediv::ParseCertificate(std::string_view(reinterpret_cast<char*>(data), static_cast<size_t>(len)));
    // The buffers PEM_read_bio allocated are freed before the result is checked, so the error
    // return below leaks none of them.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (!cert) return base::Fail("parse cert", cert.error());
    certs.push_back(std::move(*cert));
  }

  // Second pass: the version line and one header per certificate.
  LoadedBrands out;
  // Headers are paired with certificates by order alone: the n-th header names the n-th block of
  // the first pass.
  size_t headers = 0;
  size_t pos = 0;
  for (size_t line_no = 0;; ++line_no) {
    const size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) break;  // a last line without "\n" is not read
    const std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    // The first line must be the version line. Example: "## CacheVersion: 20240101120000" sets
    // Version to "20240101120000".
    if (line_no == 0) {
      constexpr std::string_view kVersion = "## CacheVersion: ";
      if (line.size() < kVersion.size() || !line.starts_with(kVersion)) {
        return base::Fail("ca pem file broke, version miss");
      }
      out.Version = std::string(Trim(line.substr(kVersion.size())));
      continue;
    }
    // Every later line that starts with "##" is a header; PEM lines and any other text are
    // skipped.
    if (!line.starts_with("##")) continue;
    // All leading '#' characters are dropped; a line of only '#' leaves rest empty and fails
    // below.
    std::string_view rest = line.substr(line.find_first_not_of('#') == std::string_view::npos
                                            ? line.size()
                                            : line.find_first_not_of('#'));
    // Example: rest " A; G; Alpha Root" has separators at 2 and 5, giving name "A", group "G" and
    // certificate name "Alpha Root"; any third ';' stays in the certificate name.
    const size_t first = rest.find(';');
    const size_t second = first == std::string_view::npos ? first : rest.find(';', first + 1);
    if (second == std::string_view::npos) return base::Fail("ca pem file broke, brand miss");
    ++headers;
    // More headers than certificates fails as soon as the surplus header is read.
    if (certs.size() < headers) {
      return base::Fail(fmt::format("ca pem file broke, brand not match [len: {}, i: {}]", certs.size(), headers));
    }
    CABrand brand = CertToBrand(certs[headers - 1]);
    const std::string_view cert_name = Trim(rest.substr(second + 1));
    // The header's name must equal the name derived from its certificate, which checks that
    // headers and blocks line up.
    if (brand.CertName != cert_name) {
      return base::Fail(
          fmt::format("ca pem file broke, cert name not match [ ({}) != ({}) ]", brand.CertName, cert_name));
    }
    brand.BrandName = std::string(Trim(rest.substr(0, first)));
    brand.BrandGroup = std::string(Trim(rest.substr(first + 1, second - first - 1)));
    out.Brands.push_back(std::move(brand));
  }
  // Fewer headers than certificates can only be seen after the last line.
  if (headers != certs.size()) {
    return base::Fail(fmt::format("ca pem file broke, brand len [({}) != ({})] not match", certs.size(), headers));
  }
  return out;
}

// ---- life cycle ----

base::Status Init(std::optional<InitOptions> opts) {
  // Exit handlers run in the reverse order of their registration: OpenSSL
  // registers its clean-up when it is first set up beyond its base (a call
  // with no options may do nothing), so set it up first.
  static std::once_flag at_exit;
  std::call_once(at_exit, [] {
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    std::atexit(StopBuildersAtExit);
  });
  auto store = std::make_shared<Store>();
  if (opts) {
    store->db_ = opts->Storage;
    store->rebuild_delay_ = opts->RebuildDelay;
    // The platform map is process-wide and is replaced even when the load below fails.
    if (opts->PlatformMap) platform::SetPlatformMap(*opts->PlatformMap);
  }
  // On failure the store stays empty and gets no builder, yet is still published below, so
  // GetStore keeps working.
  base::Status loaded = store->Load();
  if (loaded) {
    // Unpublished: nobody else sees the store yet.
    for (const auto& b : store->brands_) store->Index(b);
    bool running = false;
    {
      std::lock_guard lock(published_mu);
      if (!exiting) {
        // Expired weak references are pruned so that repeated Init calls do not grow the list.
        std::erase_if(started, [](const std::weak_ptr<Store>& w) { return w.expired(); });
        started.push_back(store);
        // Started only while exiting is false under published_mu, so StopBuildersAtExit sees every
        // builder that starts.
        store->Start();
        running = true;
      }
    }
    // One signal queues the first rebuild and save; it is sent after the lock is released.
    if (running) store->Signal();
  }
  std::shared_ptr<Store> old;
  {
    std::lock_guard lock(published_mu);
    // The swap is the point of publication: GetStore returns either the old store or the new,
    // fully indexed one.
    old = std::exchange(published, store);
  }
  if (old) old->Stop();  // joined when its last user lets go of it
  if (!loaded) {
    return base::Fail(base::Error::WithCause("ubrand: load built in ca failed: " + loaded.error().message(),
                                             loaded.error()));
  }
  return {};
}

std::shared_ptr<Store> GetStore() {
  std::lock_guard lock(published_mu);
  if (!published) base::log::Panic("ubrand: please init");
  // The shared pointer keeps the store alive for this caller even after Init replaces it.
  return published;
}

// Stop requests the end and wakes the builder; the jthread member, declared last and so destroyed
// first, then joins it.
Store::~Store() { Stop(); }

base::Status Store::Load() {
  // Storage that returns brands wins; an empty list falls back to the built-in bundle, while a
  // storage error fails with no fallback.
  if (db_) {
    auto r = db_->LoadCABrands();
    if (!r) return base::Fail("load from ext storage failed", r.error());
    if (!r->Brands.empty()) {
      Log(base::log::Level::kTrace, "loadCAs", "load brands from ext store: {}", r->Brands.size());
      for (auto& b : r->Brands) brands_.push_back(std::make_shared<CABrand>(std::move(b)));
      version_ = std::move(r->Version);
      return {};
    }
  }
  auto r = ParseBundle(BuiltinBundle());
  if (!r) return base::Fail("parse local cache failed", r.error());
  Log(base::log::Level::kTrace, "loadCAs", "load brands count: {}", r->Brands.size());
  for (auto& b : r->Brands) brands_.push_back(std::make_shared<CABrand>(std::move(b)));
  version_ = std::move(r->Version);
  return {};
}

void Store::Index(const BrandPtr& b) {
  // A duplicate hash replaces the earlier map entry while brands_ keeps both; each subject key ID
  // collects its brands in index order, which is the candidate order ShortestLocked searches.
  hashBrands_[b->Hash] = b;
  sjIDBrands_[b->SubjectKeyID].push_back(b);
}

void Store::Start() {
  // The thread uses this; the join in the destructor keeps the store alive until Run returns.
  builder_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

void Store::Stop() {
  builder_.request_stop();
  // A retired store gets no further signals; wake the builder so it ends.
  std::lock_guard lock(signal_mu_);
  // Notifying under signal_mu_ means a builder between checking its predicate and blocking cannot
  // miss the wake.
  signal_cv_.notify_all();
}

void Store::Join() {
  Stop();
  // join_mu_ lets one caller at a time test and join, so the exit handler and another Join never
  // both join the thread.
  std::lock_guard lock(join_mu_);
  if (builder_.joinable()) builder_.join();
}

void Store::Signal() {
  std::lock_guard lock(signal_mu_);
  // A count, not a flag: each signal sent during a rebuild queues one more rebuild.
  ++pending_;
  signal_cv_.notify_one();
}

void Store::Run(std::stop_token stop) {
  for (;;) {
    {
      std::unique_lock lock(signal_mu_);
      // wait returns false only when a stop is requested while nothing is pending, which ends the
      // thread.
      if (!signal_cv_.wait(lock, stop, [this] { return pending_ > 0; })) return;
      --pending_;
      if (rebuild_delay_.count() > 0) {
        // The always-false predicate makes this wait last the full delay unless a stop ends it
        // early; the lock is released meanwhile, so Signal still counts.
        signal_cv_.wait_for(lock, stop, rebuild_delay_, [] { return false; });
        if (stop.stop_requested()) return;
      }
    }
    Log(base::log::Level::kTrace, "Init", "async build chain and save");
    // Rebuild and Save run without signal_mu_, so signalling never waits for them.
    Rebuild(stop);
    if (stop.stop_requested()) return;
    if (auto st = Save(); !st) Log(base::log::Level::kError, "AyncBuildChain", "save brand: {}", st.error().message());
  }
}

// ---- issuer graph ----

void Store::Link(CABrand& child, const CABrand& parent) {
  // A root verifies with its own key; comparing hashes keeps self-links out.
  if (parent.Hash == child.Hash) return;
  // An issuer already linked is skipped, so relinking on every rebuild adds no duplicates.
  for (const CABrand* s : child.signFrom) {
    if (s->Hash == parent.Hash) return;
  }
  // The raw pointer stays valid because brands_ holds every brand by shared pointer and is only
  // appended to.
  if (child.Cert.CheckSignatureFrom(parent.Cert)) child.signFrom.push_back(&parent);
}

void Store::LinkNewLocked(const std::vector<BrandPtr>& added) {
  // The same order as a rebuild: a new intermediate looks for its issuers
  // among the roots first, then among the intermediates; then every
  // intermediate checks whether a new brand signed it.
  for (const auto& b : added) {
    // Roots receive no issuer links; chains end at them.
    if (b->IsRoot) continue;
    for (const auto* parents : {&roots_, &icas_}) {
      for (const auto& parent : *parents) Link(*b, *parent);
    }
  }
  for (const auto& b : added) {
    for (const auto& child : icas_) Link(*child, *b);
  }
}

bool Store::LinkAllLocked(const std::stop_token& stop) {
  // Expired brands go into neither list, so they gain no links here and serve as no one's issuer.
  roots_.clear();
  icas_.clear();
  for (const auto& b : brands_) {
    if (!b->CanUseInVerify()) continue;
    (b->IsRoot ? roots_ : icas_).push_back(b);
  }
  // Each intermediate is checked against all roots before any intermediate, so signFrom lists root
  // issuers first, and SearchLocked keeps the earlier of two equal chains.
  for (const auto* parents : {&roots_, &icas_}) {
    for (const auto& child : icas_) {
      // Checked for each child; stopping midway leaves linked_ false.
      if (stop.stop_requested()) return false;
      for (const auto& parent : *parents) Link(*child, *parent);
    }
  }
  linked_ = true;
  return true;
}

void Store::EnsureLinked() {
  {
    std::shared_lock lock(rw_);
    // Double-checked: the shared lock makes the usual case cheap, and the flag is read again under
    // the write lock because another thread may have linked meanwhile.
    if (linked_) return;
  }
  std::unique_lock lock(rw_);
  // A default stop token never stops, so this link always runs to the end and sets linked_.
  if (!linked_) LinkAllLocked(std::stop_token());
}

void Store::Rebuild(const std::stop_token& stop) {
  // The write lock is held through linking and tracing, so readers wait for a complete graph.
  std::unique_lock lock(rw_);
  if (!LinkAllLocked(stop)) return;

  if (base::log::Enabled(base::log::Level::kTrace)) {
    auto describe = [](const CABrand& b) {
      auto nb = b.Cert.NotBefore;
      return fmt::format("{} {:%Y-%m-%d %H:%M:%S} {} {}", b.CertName, nb, b.Hash, b.IsRoot);
    };
    // Four prefixes for issuer levels 0 to 3; links returns at level 4, which keeps the index in
    // range and ends cyclic links.
    static constexpr std::string_view kPrefix[] = {"=== ", "====== ", "========= ", "============ "};
    std::function<void(const CABrand&, int)> links = [&](const CABrand& b, int level) {
      if (level >= 4) return;
      for (const CABrand* s : b.signFrom) {
        base::log::Write(base::log::Level::kTrace, fmt::format("{}{}", kPrefix[level], describe(*s)));
        links(*s, level + 1);
      }
    };
    for (const auto& b : brands_) {
      base::log::Write(base::log::Level::kTrace, "------------------");
      base::log::Write(base::log::Level::kTrace, describe(*b));
      links(*b, 0);
    }
  }
  base::log::Debug("brand verison: {}", version_);
}

base::Status Store::Save() {
  if (!db_) return {};
  // Held exclusively, as ExtStorage requires, so no merge changes brands_ during the save.
  std::unique_lock lock(rw_);
  base::Status st = db_->SaveCABrands(brands_);
  Log(base::log::Level::kDebug, "set", "ubrand: updated cache file: {}", st ? "" : st.error().message());
  return st;
}

// ---- merging ----

bool Store::Set(std::vector<BrandPtr>& brands) {
  std::unique_lock lock(rw_);
  bool changed = false;
  std::vector<BrandPtr> added;
  for (auto& b : brands) {
    // Names are normalised in the caller's objects too; an empty name counts as "Other".
    if (b->BrandGroup.empty()) b->BrandGroup = kOther;
    if (b->BrandName.empty()) b->BrandName = kOther;
    if (auto it = hashBrands_.find(b->Hash); it != hashBrands_.end()) {
      CABrand& stored = *it->second;
      // Only a real name overwrites. Example: ica2 given name "New Name" and group "Other" takes
      // the new name and keeps its stored group.
      if (b->BrandGroup != kOther && b->BrandGroup != stored.BrandGroup) {
        stored.BrandGroup = b->BrandGroup;
        changed = true;
      }
      if (b->BrandName != kOther && b->BrandName != stored.BrandName) {
        stored.BrandName = b->BrandName;
        changed = true;
      }
      // A known hash is never added again or relinked.
      continue;
    }
    // An unknown certificate is added only when it is a CA and not expired now.
    if (!b->Cert.IsCA || b->Cert.IsExpired()) continue;
    Log(base::log::Level::kDebug, "set", "ubrand: add new brand: {} {} {}", b->CertName, b->Hash, b->CanUseInVerify());
    brands_.push_back(b);
    (b->IsRoot ? roots_ : icas_).push_back(b);
    Index(b);
    added.push_back(b);
    changed = true;
  }
  // Linked before the lock is let go, so a chain asked for right after a
  // CA is stored already reaches through it; the rebuild that follows
  // finds these links in place.
  LinkNewLocked(added);
  return changed;
}

void Store::SetBrands(std::vector<CABrand> brands) {
  Log(base::log::Level::kDebug, "SetBrands", "set custom brands");
  std::vector<BrandPtr> ptrs;
  ptrs.reserve(brands.size());
  for (auto& b : brands) ptrs.push_back(std::make_shared<CABrand>(std::move(b)));
  // Only an actual change queues a rebuild and save.
  if (Set(ptrs)) Signal();
}

// ---- chains ----

Store::Found Store::SearchLocked(const std::vector<const CABrand*>& candidates, int depth) const {
  // Past the depth limit, or with no candidates, the search yields nothing.
  if (depth >= kMaxChainDepth || candidates.empty()) return {};
  std::optional<Found> best;
  for (const CABrand* c : candidates) {
    if (!c->CanUseInVerify()) continue;
    // A usable root ends the search at once, before any later candidate is weighed.
    if (c->IsRoot) return Found{{c}, depth + 1};
    Found above = SearchLocked(c->signFrom, depth + 1);
    // An intermediate with no chain above it ends the whole search with an empty result, whatever
    // later candidates hold.
    if (above.chain.empty()) return {};
    // value sums the depths along the path. Example from depth 0: ica1 whose issuer is a root gets
    // root value 2, then 0 + 1 + 2 = 3, chain {ica1, root}.
    const int value = depth + 1 + above.value;
    // Strict less-than keeps the first of equally valued candidates.
    if (!best || value < best->value) {
      Found f{{c}, value};
      f.chain.insert(f.chain.end(), above.chain.begin(), above.chain.end());
      best = std::move(f);
    }
  }
  if (best) return *best;
  return Found{{candidates.front()}, depth + 1};  // every candidate has expired
}

std::vector<const CABrand*> Store::ShortestLocked(const vediv::Certificate& cert) const {
  // A root is looked up by its own hash and yields itself; a root the store lacks yields nothing,
  // so it is never downloaded.
  if (cert.IsRoot()) {
    auto it = hashBrands_.find(cert.SHA1Hash);
    if (it == hashBrands_.end()) return {};
    return {it->second.get()};
  }
  const std::string aki = cert.GetAuthorityKeyID();
  // With no authority key ID there is nothing to match against the subject key IDs that index
  // candidates.
  if (aki.empty()) return {};
  auto it = sjIDBrands_.find(aki);
  if (it == sjIDBrands_.end() || it->second.empty()) return {};
  std::vector<const CABrand*> candidates;
  for (const auto& b : it->second) candidates.push_back(b.get());
  Found found = SearchLocked(candidates, 0);
  // When the search finds no chain, the first candidate alone is the answer.
  if (found.chain.empty()) return {candidates.front()};
  return found.chain;
}

bool Store::Revise(CABrand& brand) const {
  // Only a brand with neither name set counts as unnamed; a brand that carries a real name is left
  // as it is.
  const bool unnamed = (brand.BrandName == kOther && brand.BrandGroup == kOther) ||
                       (brand.BrandName.empty() && brand.BrandGroup.empty());
  if (!unnamed) return false;
  if (!brand.IsRoot) {
    // Takes the shared lock itself, so callers must not hold rw_.
    std::shared_lock lock(rw_);
    auto chain = ShortestLocked(brand.Cert);
    if (!chain.empty()) {
      // The first chain element is the issuer found in the store; its names are taken and true
      // reports that the store named the brand.
      brand.BrandName = chain.front()->BrandName;
      brand.BrandGroup = chain.front()->BrandGroup;
      return true;
    }
  }
  // Roots and unmatched intermediates take the first word of their certificate name. Example:
  // "Chain Root" gives "Chain"; a name without a space is used whole.
  std::string word = brand.CertName.substr(0, brand.CertName.find(' '));
  if (word == "Let's" && brand.CertName.starts_with("Let's Encrypt")) word = "Let's Encrypt";
  brand.BrandName = word;
  brand.BrandGroup = word;
  return false;
}

std::vector<Store::BrandPtr> Store::LearnIssuers(const base::Context& ctx, const vediv::Certificate& cert) {
  // Roots, and certificates without a CA-issuers URL, are never downloaded.
  if (cert.IsRoot()) return {};
  const std::string url = cert.GetIssuingCertificateURL();
  if (url.empty()) return {};
  {
    std::lock_guard lock(cache_mu_);
    // Each URL is fetched once per store; the empty result of a failed download is cached too.
    if (auto it = downICACache_.find(url); it != downICACache_.end()) return it->second;
  }
  std::vector<BrandPtr> learned;
  bool named_by_store = false;
  // The download runs with no lock held.
  for (const auto& c : vediv::GetCertChainFromIssuerURL(ctx, cert)) {
    auto b = std::make_shared<CABrand>(CertToBrand(c));
    // Revise comes before the || so that every learned brand is revised.
    named_by_store = Revise(*b) || named_by_store;
    learned.push_back(std::move(b));
  }
  // Learned brands join the store only when one was named from a stored issuer; otherwise they are
  // returned but not kept.
  if (named_by_store && Set(learned)) {
    Signal();
    Log(base::log::Level::kDebug, "autoLearnCert", "learn from IAA: {}", cert.Subject.CommonName);
  }
  std::lock_guard lock(cache_mu_);
  downICACache_[url] = learned;
  return learned;
}

base::Result<std::vector<vediv::Certificate>> Store::GetCertChain(const base::Context& ctx,
                                                                  const vediv::Certificate& cert) {
  struct Entry {
    vediv::Certificate cert;
    std::string name, brand;
    bool root;
  };
  // Links the graph first, so a chain does not depend on whether the builder has run yet.
  EnsureLinked();
  std::vector<Entry> chain;
  {
    std::shared_lock lock(rw_);
    // Fields are copied under the shared lock because Set may rename stored brands at any time.
    for (const CABrand* b : ShortestLocked(cert)) chain.push_back({b->Cert, b->CertName, b->BrandName, b->IsRoot});
  }
  if (chain.empty()) {
    auto learned = LearnIssuers(ctx, cert);
    // Learned brands outside the store are read only by this task; those in
    // it may be renamed meanwhile, so their names are read under the lock.
    std::shared_lock lock(rw_);
    for (const auto& b : learned) chain.push_back({b->Cert, b->CertName, b->BrandName, b->IsRoot});
  }
  if (base::log::Enabled(base::log::Level::kTrace)) {
    for (size_t i = 0; i < chain.size(); ++i) {
      Log(base::log::Level::kTrace, "getOrLearnCABrands", "brands: {} {} {} {}", i, chain[i].name, chain[i].brand,
          chain[i].root);
    }
  }
  if (chain.empty()) return base::Fail("get cert chain failed");
  std::vector<vediv::Certificate> out;
  out.reserve(chain.size());
  for (auto& e : chain) out.push_back(std::move(e.cert));
  return out;
}

std::string Store::Version() const {
  std::shared_lock lock(rw_);
  return version_;
}

std::vector<CABrand> Store::Brands() const {
  std::shared_lock lock(rw_);
  std::vector<CABrand> out;
  out.reserve(brands_.size());
  // The copies drop signFrom through CABrand's copy constructor.
  for (const auto& b : brands_) out.push_back(*b);
  return out;
}

}  // namespace ubrand
