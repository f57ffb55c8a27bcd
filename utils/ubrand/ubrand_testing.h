// Shared pieces of the brand store's tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "utils/ubrand/ubrand.h"
#include "utils/vediv/testing.h"

namespace ubrand::testing {

// A storage that hands out a fixed list (or a fixed failure) and counts
// saves.
class FakeStorage : public ExtStorage {
 public:
  explicit FakeStorage(LoadedBrands loaded) : loaded_(std::move(loaded)) {}
  explicit FakeStorage(base::Error failure) : failure_(std::move(failure)) {}

  base::Result<LoadedBrands> LoadCABrands() override {
    if (failure_) return base::Fail(*failure_);
    return loaded_;
  }
  base::Status SaveCABrands(const std::vector<std::shared_ptr<CABrand>>& brands) override {
    std::lock_guard lock(mu_);
    ++saves_;
    last_save_size_ = brands.size();
    cv_.notify_all();
    return {};
  }
  // Waits (at most a minute, against hangs) until n saves have happened.
  bool WaitSaves(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::minutes(1), [&] { return saves_ >= n; });
  }
  int saves() {
    std::lock_guard lock(mu_);
    return saves_;
  }

 private:
  LoadedBrands loaded_;
  std::optional<base::Error> failure_;
  std::mutex mu_;
  std::condition_variable cv_;
  int saves_ = 0;
  size_t last_save_size_ = 0;
};

inline vediv::Certificate LoadCert(const vediv::testing::TempDir& dir, const std::string& name) {
  auto c = vediv::ParseCertificate(vediv::testing::ReadFile(dir.File(name + ".der")));
  return c.value_or(vediv::Certificate{});
}

inline CABrand Brand(const vediv::testing::TempDir& dir, const std::string& name) {
  return CertToBrand(LoadCert(dir, name));
}

}  // namespace ubrand::testing
