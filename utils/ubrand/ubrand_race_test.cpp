// Keystore openings (Init) racing chain look-ups, merges and issuer learning.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "utils/ubrand/ubrand.h"
#include "utils/ubrand/ubrand_testing.h"
#include "utils/vediv/testing.h"

namespace ubrand {
namespace {

using ubrand::testing::Brand;
using ubrand::testing::FakeStorage;
using ubrand::testing::LoadCert;

TEST(StoreRaceTest, InitRacesLookups) {
  vediv::testing::TempDir dir;
  vediv::testing::IssuerServer server(dir.path());
  ASSERT_TRUE(server.ok()) << "python3 issuer server did not start";
  ASSERT_TRUE(vediv::testing::MakePki(dir.path(), R"([
    {"name": "root", "cn": "Race Root", "ca": true},
    {"name": "ica", "cn": "Race ICA", "issuer": "root", "ca": true},
    {"name": "other", "cn": "Other ICA", "issuer": "root", "ca": true},
    {"name": "leaf", "cn": "leaf.example.com", "issuer": "ica"},
    {"name": "far", "cn": "Far ICA", "issuer": "root", "ca": true},
    {"name": "learn", "cn": "learn.example.com", "issuer": "far", "aia": ")" + server.URL("far.der") + R"("}
  ])"));
  const vediv::Certificate leaf = LoadCert(dir, "leaf");
  const vediv::Certificate learn = LoadCert(dir, "learn");
  // Each call installs a fresh store from new storage holding only root and ica, retiring the
  // published store while the workers use it.
  auto open_keystore = [&] {
    LoadedBrands loaded{{Brand(dir, "root"), Brand(dir, "ica")}, "20250101000000"};
    return Init(InitOptions{.Storage = std::make_shared<FakeStorage>(std::move(loaded))});
  };
  ASSERT_TRUE(open_keystore().has_value());

  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::jthread> workers;
  for (int i = 0; i < 4; ++i) {
    // Odd workers ask for the leaf, whose issuer every store holds; even workers ask for a
    // certificate whose issuer "far" each new store must download, so they get one or two entries.
    workers.emplace_back([&, i] {
      while (!done) {
        const bool known = i % 2 == 1;
        auto chain = GetStore()->GetCertChain(base::Context(), known ? leaf : learn);
        // The leaf's issuer and its root are in every store, so its chain
        // is whole however new the store is; the other issuer is learned
        // per store.
        if (!chain || chain->empty() || chain->size() > 2 || (known && chain->size() != 2)) ++failures;
      }
    });
  }
  // Keeps merging a CA into whichever store is published, so Set races both the lookups and the
  // replacement.
  workers.emplace_back([&] {
    while (!done) GetStore()->SetBrands({Brand(dir, "other")});
  });
  // Twenty reopenings happen while the workers run.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(open_keystore().has_value());
  done = true;
  // Clearing the vector joins every jthread before failures is read.
  workers.clear();
  EXPECT_EQ(failures.load(), 0);
  auto chain = GetStore()->GetCertChain(base::Context(), leaf);
  ASSERT_TRUE(chain.has_value());
  // The last store still begins the leaf's chain with its issuer.
  EXPECT_EQ(chain->front().SHA1Hash, LoadCert(dir, "ica").SHA1Hash);
}

}  // namespace
}  // namespace ubrand
