// Threads against the shared state of the core: the held master key, the
// recovery window, the configs row and keystore switches.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "internal/tlcore/config.h"
#include "internal/tlcore/db.h"
#include "internal/tlcore/log.h"
#include "internal/tlcore/testutil_test.h"
#include "model/db.h"
#include "utils/ubrand/ubrand.h"

namespace tlcore {
namespace {

using testing::CoreTest;

class CoreRaceTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    StartUp();
  }
};

TEST_F(CoreRaceTest, ConcurrentFirstUseStoresOneConfigRow) {
  constexpr int kThreads = 8;
  // The latch releases all eight threads together so their first uses overlap; even-numbered
  // threads also ask for a recovery code.
  std::latch start(kThreads);
  std::vector<int> ok(kThreads, 0), exists(kThreads, 0);
  {
    // Each jthread joins when the vector is destroyed at the end of this block, so the results
    // below are final.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        auto r = InitAccount("", "pw" + std::to_string(i), i % 2 == 0);
        ok[i] = r.has_value();
        exists[i] = !r && base::Is(r.error(), ErrConfigExist);
      });
    }
  }
  // Exactly one thread may succeed; every other one must be refused with ErrConfigExist, and only
  // one row may be stored.
  int winner = -1, refused = 0;
  for (int i = 0; i < kThreads; ++i) {
    if (ok[i]) {
      EXPECT_EQ(winner, -1) << "two first uses succeeded";
      winner = i;
    }
    refused += exists[i];
  }
  ASSERT_NE(winner, -1);
  EXPECT_EQ(refused, kThreads - 1);
  EXPECT_EQ(model::Count("configs", "", {}).value_or(-1), 1);
  // The held key is the one stored, under the winner's password.
  const std::string held = TLMasterKey();
  ASSERT_EQ(held.size(), 32u);
  // Logging in with the winner's password must give back the key held after the race, so the held
  // key and the stored row come from the same first use.
  DropSecrets();
  ASSERT_TRUE(VerifyPwd("pw" + std::to_string(winner)));
  EXPECT_EQ(TLMasterKey(), held);
}

TEST_F(CoreRaceTest, KeystoreSwitchDropsTheKeyOfTheOldKeystore) {
  const std::string a = Path("a.tldb"), b = Path("b.tldb");
  ASSERT_TRUE(OpenDB(a, false));
  auto code = InitAccount("", "pw", true);
  ASSERT_TRUE(code);
  std::string digits;
  for (char c : *code) {
    if (c != '-' && c != '\n') digits.push_back(c);
  }

  // Logins, recovery resets and key reads run while switcher flips between a and b; done stops
  // their loops once switcher finishes.
  std::atomic<bool> done{false};
  {
    std::jthread login([&] {
      while (!done) (void)VerifyPwd("pw");
    });
    std::jthread recover([&] {
      while (!done) {
        auto id = RecoverKey(digits);
        if (id) (void)ResetPassword(*id, "pw", "");
      }
    });
    std::jthread reader([&] {
      while (!done) {
        const std::size_t n = TLMasterKey().size();
        // A read sees either no key or a whole 32-byte key, never a partial one.
        EXPECT_TRUE(n == 0 || n == 32) << n;
      }
    });
    std::jthread switcher([&] {
      for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(OpenDB(b, false));
        EXPECT_TRUE(OpenDB(a, false));
      }
      // Ending on b, which has no configs row, means any key still held would have come from a.
      EXPECT_TRUE(OpenDB(b, false));
      done = true;
    });
  }
  // Whatever ran last, the keystore now open has no configs row: nothing of
  // the other keystore may still be held.
  EXPECT_EQ(model::CurrentDBPath(), b);
  EXPECT_TRUE(TLMasterKey().empty());
  ASSERT_TRUE(OpenDB(a, false));
  // Every reset used the password "pw", so a still opens with it.
  EXPECT_TRUE(VerifyPwd("pw"));
}

TEST_F(CoreRaceTest, ConcurrentLogLinesAreAllStored) {
  constexpr int kThreads = 4, kLines = 25;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) {
          // Four threads write 25 lines each while reading a page of the list, and the final count
          // must hold all 100.
          EXPECT_TRUE(LoggingCertToTrash("t" + std::to_string(t) + "-" + std::to_string(i)));
          (void)GetLogList(1, 5);
        }
      });
    }
  }
  auto list = GetLogList(1, 1000);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->Count, kThreads * kLines);
}

}  // namespace
}  // namespace tlcore
