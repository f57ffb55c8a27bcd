#include <thread>
#include <vector>

#include "internal/tlcore/credential.h"
#include "internal/tlcore/key.h"
#include "internal/tlcore/keys_testutil_test.h"

namespace tlcore {
namespace {

using testing::KeysTest;

// Saves of the same key or credentials from many request threads at once
// make one row.
TEST_F(KeysTest, ConcurrentSavesOfOneSecretMakeOneRow) {
  auto key = CreatePrivateKey(3, 256);
  ASSERT_TRUE(key);
  constexpr int kThreads = 8;
  std::vector<int> existed(kThreads), duplicate(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        auto saved = savePrivateKey(*key, false);
        existed[i] = saved && saved->existed;
        auto api = SaveAPIKey("dnspod", "t", {{"ID", "1"}, {"Token", "secret"}});
        duplicate[i] = api && api->duplicate;
      });
    }
  }
  EXPECT_EQ(CountKeys(), 2);
  int first_saves = 0, first_api = 0;
  for (int i = 0; i < kThreads; ++i) {
    first_saves += !existed[i];
    first_api += !duplicate[i];
  }
  EXPECT_EQ(first_saves, 1);
  EXPECT_EQ(first_api, 1);
}

}  // namespace
}  // namespace tlcore
