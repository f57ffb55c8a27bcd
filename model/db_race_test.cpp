// Queries on other threads while the keystore is replaced. Run under
// ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "model/db.h"
#include "model/local_config.h"
#include "model/testutil_test.h"

namespace model {
namespace {

using testing::Py;
using testing::TempDir;

// Four threads each create 40 log rows and run reads and recent-list writes while the main thread
// switches between the two keystores 30 times. On each of those rounds it also fails to open a
// non-database file. Each Create must succeed, so 160 rows are split between a and b.
TEST(DBRaceTest, QueriesDuringOpenDBSeeWholeConnections) {
  TempDir dir;
  const std::string a = dir / "a.tldb", b = dir / "b.tldb", bad = dir / "bad.tldb";
  // 1024 'z' bytes is not an SQLite file, so OpenDB(bad) fails, and each failure must leave the
  // current keystore in place for the other threads.
  std::ofstream(bad) << std::string(1024, 'z');
  ASSERT_TRUE(OpenDB(a));
  // The cache database must be open before the threads call SaveRecentDB and GetRecentDB.
  ASSERT_TRUE(InitCacheDB(dir.path()));

  constexpr int kThreads = 4, kRounds = 40;
  std::atomic<int> created{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        Log l;
        l.info = "t" + std::to_string(t) + "-" + std::to_string(i);
        if (Create(l)) ++created;
        else failed = true;
        auto rows = FindAll<Log>();
        auto n = Count("logs", "", {});
        std::string path = CurrentDBPath();
        // Any path other than a or b would mean a query saw the failed open of bad.
        if (!rows || !n || (path != a && path != b)) failed = true;
        if (!SaveRecentDB(path, i % 2 == 0) || !GetRecentDB()) failed = true;
      }
    });
  }
  for (int i = 0; i < 30; ++i) {
    EXPECT_TRUE(OpenDB(i % 2 ? a : b));
    EXPECT_FALSE(OpenDB(bad));
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(created, kThreads * kRounds);
  // Every line landed whole in one of the two files.
  int in_a = std::stoi(Py(a, "print(con.execute('select count(*) from logs').fetchone()[0])"));
  int in_b = std::stoi(Py(b, "print(con.execute('select count(*) from logs').fetchone()[0])"));
  EXPECT_EQ(in_a + in_b, kThreads * kRounds);
  auto master = GetMasterDB();
  ASSERT_TRUE(master);
  // Master and non-master saves interleave across threads, yet exactly one row must be master at
  // the end.
  EXPECT_EQ(Py(dir / kLocalConfigFile, "print(con.execute('select count(*) from recent_dbs where master=1').fetchone()[0])"),
            "1\n");
}

}  // namespace
}  // namespace model
