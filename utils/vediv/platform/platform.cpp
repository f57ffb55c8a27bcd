/*
 * Keeps the process-wide hash-to-bits map behind a shared pointer. SetPlatformMap builds the new
 * map outside the lock and only swaps the pointer under it; Lookup copies the pointer under the
 * lock and searches unlocked, so a replaced map lives on until its readers finish.
 */
#include "utils/vediv/platform/platform.h"

#include <memory>
#include <mutex>

namespace platform {
namespace {

std::mutex mu;
std::shared_ptr<const PlatformMap> current = std::make_shared<const PlatformMap>();

}  // namespace

const std::map<int, std::string>& PlatformName() {
  static const std::map<int, std::string> names = {
      {0, "其他"}, {2, "微软"}, {4, "Mozilla"}, {8, "苹果"}};
  return names;
}

void SetPlatformMap(PlatformMap m) {
  auto next = std::make_shared<const PlatformMap>(std::move(m));
  std::lock_guard lock(mu);
  current = std::move(next);
}

int Lookup(const std::string& sha1_hash) {
  std::shared_ptr<const PlatformMap> m;
  {
    std::lock_guard lock(mu);
    m = current;
  }
  auto it = m->find(sha1_hash);
  return it == m->end() ? 0 : it->second;
}

}  // namespace platform
