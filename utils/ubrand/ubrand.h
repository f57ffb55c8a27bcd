// The process-wide CA brand store: CA certificates labelled with the brand
// of the authority that runs them, used to complete certificate chains.
//
// Init() builds a new store from an ExtStorage (the open keystore's CA
// certificates) or, when that supplies none, from the built-in CA bundle,
// and publishes it in one step once it is filled; the store it replaces is
// retired and its builder thread stopped; at exit every builder is stopped
// and joined before OpenSSL cleans up. Each store has one builder thread
// that links every intermediate to the CAs that signed it (the issuer graph)
// and then saves through the ExtStorage, once per signal. Chains are the
// shortest known path from a certificate's issuer up to a root; issuers the
// store does not know are downloaded from the certificate's CA-issuers URL,
// once per URL for the life of the store. A chain asked for before the
// builder's first rebuild has run links the issuer graph itself (a rebuild
// under way is waited for), so a chain never depends on when it is asked.
//
//   ubrand::Init(ubrand::InitOptions{.Storage = adapter});
//   auto chain = ubrand::GetStore()->GetCertChain(ctx, cert);
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/result.h"
#include "utils/vediv/certificate.h"
#include "utils/vediv/download.h"
#include "utils/vediv/platform/platform.h"

namespace ubrand {

// One known CA certificate.
struct CABrand {
  std::string BrandName;       // "Other" when none is assigned
  std::string BrandGroup;      // "Other" when none is assigned
  std::string Hash;            // the certificate's SHA1Hash: the brand's identity
  std::string CertName;        // common name, else organization, else unit
  bool IsRoot = false;         // a CA whose signature verifies with its own key
  bool Expired = false;        // expired when the brand was made
  std::string AuthorityKeyID;  // upper-case hex, empty when absent
  std::string SubjectKeyID;    // upper-case hex, empty when absent
  vediv::Certificate Cert;

  // Not expired.
  bool CanUseInVerify() const { return !Expired; }

  CABrand() = default;
  // Copies carry no issuer links.
  CABrand(const CABrand& o);
  CABrand& operator=(const CABrand& o);
  CABrand(CABrand&&) = default;
  CABrand& operator=(CABrand&&) = default;

 private:
  friend class Store;
  // The brands verified to have signed this one; they belong to the same
  // store, which outlives the links.
  std::vector<const CABrand*> signFrom;
};

// A new brand for cert: name and group "Other", no issuer links.
CABrand CertToBrand(const vediv::Certificate& cert);

struct LoadedBrands {
  std::vector<CABrand> Brands;
  std::string Version;
};

// Outside storage of the store.
class ExtStorage {
 public:
  virtual ~ExtStorage() = default;
  // The brands to start from and their version text.
  virtual base::Result<LoadedBrands> LoadCABrands() = 0;
  // Called after every rebuild with every brand of the store, while the
  // store's write lock is held: it must not call back into the store, and
  // the brands may only be read during the call.
  virtual base::Status SaveCABrands(const std::vector<std::shared_ptr<CABrand>>& brands) = 0;
};

struct InitOptions {
  std::shared_ptr<ExtStorage> Storage{};                   // may be empty
  std::optional<platform::PlatformMap> PlatformMap{};      // replaces the platform map when given
  // Test seam: the builder waits this long before each rebuild, so that
  // tests can ask for chains while no rebuild has run.
  std::chrono::milliseconds RebuildDelay{0};
};

class Store {
 public:
  Store() = default;
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Merges brands: a known hash takes a given name or group other than
  // "Other"; an unknown CA certificate that has not expired is added; other
  // certificates are ignored. An added CA is linked to its issuers and to
  // the intermediates it signed before the call returns, so chains see it at
  // once. Signals a rebuild when anything changed.
  void SetBrands(std::vector<CABrand> brands);

  // The chain above cert, its issuer first and the root (when reached) last,
  // downloading unknown issuers with ctx; fails with "get cert chain failed"
  // when none is found.
  base::Result<std::vector<vediv::Certificate>> GetCertChain(const base::Context& ctx,
                                                             const vediv::Certificate& cert);

  // The version text of the loaded brand set.
  std::string Version() const;
  // A copy of every brand, in store order (without issuer links).
  std::vector<CABrand> Brands() const;

 private:
  friend base::Status Init(std::optional<InitOptions> opts);
  friend void StopBuildersAtExit();
  using BrandPtr = std::shared_ptr<CABrand>;
  struct Found {
    std::vector<const CABrand*> chain;
    int value = 0;
  };

  base::Status Load();
  void Index(const BrandPtr& b);  // write lock held or store unpublished
  void Start();
  void Stop();
  void Join();  // Stop, then wait for the builder to end
  void Signal();
  void Run(std::stop_token stop);
  void Rebuild(const std::stop_token& stop);
  // Sorts the usable brands into roots and intermediates and links every
  // intermediate to the brands that signed it; write lock held. False when
  // stopped midway.
  bool LinkAllLocked(const std::stop_token& stop);
  // Links the issuer graph on this thread unless a rebuild has done so.
  void EnsureLinked();
  base::Status Save();
  bool Set(std::vector<BrandPtr>& brands);
  static void Link(CABrand& child, const CABrand& parent);
  void LinkNewLocked(const std::vector<BrandPtr>& added);  // write lock held
  std::vector<const CABrand*> ShortestLocked(const vediv::Certificate& cert) const;
  Found SearchLocked(const std::vector<const CABrand*>& candidates, int depth) const;
  bool Revise(CABrand& brand) const;
  std::vector<BrandPtr> LearnIssuers(const base::Context& ctx, const vediv::Certificate& cert);

  mutable std::shared_mutex rw_;
  std::string version_;
  std::vector<BrandPtr> brands_;
  std::vector<BrandPtr> icas_;
  std::vector<BrandPtr> roots_;
  std::unordered_map<std::string, BrandPtr> hashBrands_;
  std::unordered_map<std::string, std::vector<BrandPtr>> sjIDBrands_;
  bool linked_ = false;  // the issuer graph has been built once
  std::shared_ptr<ExtStorage> db_;
  std::chrono::milliseconds rebuild_delay_{0};

  std::mutex cache_mu_;
  std::unordered_map<std::string, std::vector<BrandPtr>> downICACache_;

  // Pending rebuild signals. Senders never wait; every signal is one rebuild
  // and one save.
  std::mutex signal_mu_;
  std::condition_variable_any signal_cv_;
  int pending_ = 0;
  std::mutex join_mu_;
  std::jthread builder_;  // last: stopped and joined before the rest goes
};

// Stops and joins every builder thread still running; no builder starts
// afterwards. Init registers it to run at exit, before OpenSSL's clean-up.
void StopBuildersAtExit();

// Builds a new store and publishes it once it is filled. On a load failure
// ("ubrand: load built in ca failed: " around "load from ext storage failed:
// ..." or "parse local cache failed: ...") an empty store without builder
// is published and the error returned.
base::Status Init(std::optional<InitOptions> opts = std::nullopt);

// The published store. Before the first Init the process ends with
// "ubrand: please init".
std::shared_ptr<Store> GetStore();

// Reads a CA bundle: a "## CacheVersion: " line, then per CA a line
// "## brand name; brand group; certificate name" and its PEM certificate.
base::Result<LoadedBrands> ParseBundle(std::string_view text);

// The built-in CA bundle.
std::string_view BuiltinBundle();

}  // namespace ubrand
