// Concurrent one-click applications: request threads queue applications and
// read their detail views while a worker thread stores them.
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/tlcore/csr.h"
#include "internal/tlcore/testutil_test.h"
#include "internal/tlcore/oneclick.h"
#include "model/model.h"

namespace tlcore {
namespace {

// A keystore opened by the storage layer alone: no CA brand store and its
// builder thread, which would outlive the test.
class CSRRaceTest : public testing::CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    auto s = model::OpenDB(Path("race.tldb"));
    ASSERT_TRUE(s) << s.error().message();
  }
};

TEST_F(CSRRaceTest, QueuedApplicationsGetDistinctIdsAndTheirDetailsStayReadable) {
  constexpr int kThreads = 4, kPerThread = 8;
  // One request per thread: the same request may be queued many times.
  std::vector<certutil::CertificateRequest> requests;
  for (int t = 0; t < kThreads; ++t) {
    certutil::CsrRequest r;
    r.CommonName = "race" + std::to_string(t) + ".example.com";
    r.KeyAlgo = 3;
    r.KeyStrength = 256;
    auto made = CreateCSR(r, 0);
    ASSERT_TRUE(made) << made.error().message();
    requests.push_back(made->Request);
  }

  std::atomic<int> stored{0};
  std::jthread worker([&] {
    for (int n = 0; n < kThreads * kPerThread; ++n) {
      auto task = oneClickApplyChan().Pop();
      if (!task) return;
      task->CSR->issue_status = 3;  // the worker's own changes
      auto saved = model::SaveCSR(*task->CSR);
      ASSERT_TRUE(saved) << saved.error().message();
      SetTempCSRID(task->TempID, saved->id);
      stored.fetch_add(1);
    }
  });

  std::vector<std::vector<int64_t>> ids(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          SaveCSRParams p;
          p.Request = requests[t];
          p.Source = "race";
          p.DirURL = "https://oneclick.example";
          p.APIKeyID = 1;
          p.AuthData = model::AuthData{"o", "dns", {}};
          auto saved = SaveCSR(p);
          ASSERT_TRUE(saved) << saved.error().message();
          ids[t].push_back(saved->ID);
          auto detail = GetCSRDetail(saved->ID);
          ASSERT_TRUE(detail) << detail.error().message();
          EXPECT_EQ(detail->Request.Subject.CommonName, requests[t].Subject.CommonName);
        }
      });
    }
  }
  worker.join();
  EXPECT_EQ(stored.load(), kThreads * kPerThread);

  std::set<int64_t> distinct;
  for (const auto& list : ids) distinct.insert(list.begin(), list.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kPerThread));
  for (int t = 0; t < kThreads; ++t) {
    for (int64_t id : ids[t]) {
      auto detail = GetCSRDetail(id);
      ASSERT_TRUE(detail) << detail.error().message();
      EXPECT_GT(detail->ID, 0) << "stored by the worker";
      EXPECT_EQ(detail->IssueStatus, 3);
      EXPECT_EQ(detail->Request.Subject.CommonName, requests[t].Subject.CommonName);
    }
  }
  EXPECT_EQ(*model::Count("csrs", "", {}), kThreads) << "one row per request";
}

}  // namespace
}  // namespace tlcore
