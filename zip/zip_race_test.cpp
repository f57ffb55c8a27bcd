/*
 * Builds archives on four threads at once, each with its own Writer and output string, so only the
 * process-wide deflate pool is shared; each archive is parsed back and its three entries checked
 * against the data.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "zip/zip.h"
#include "zip/zip_test_util.h"

namespace zip {
namespace {

// Archives built on several threads at once share the deflate pool; each
// comes out whole.
TEST(ZipRace, ArchivesOnManyThreads) {
  constexpr int kThreads = 4, kArchives = 25;
  // One slot per thread, so no two threads write the same string; the slots are read only after
  // the jthreads join at the end of the block.
  std::vector<std::string> failures(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &failures] {
        for (int i = 0; i < kArchives; ++i) {
          std::string data(5000 + t * 100 + i, static_cast<char>('a' + t));
          std::string out;
          Writer w(&out);
          for (int e = 0; e < 3; ++e) {
            auto f = e == 1 ? w.Create("plain") : w.Encrypt("enc", "pw", kStandardEncryption);
            if (!f || !(*f)->Write(data)) failures[t] = "write failed";
          }
          if (!w.Close()) failures[t] = "close failed";
          testing::Archive a = testing::Parse(out);
          if (a.entries.size() != 3 || testing::Contents(a.entries[0], "pw") != data ||
              testing::Contents(a.entries[1]) != data || testing::Contents(a.entries[2], "pw") != data) {
            failures[t] = "archive " + std::to_string(i) + " differs";
          }
        }
      });
    }
  }
  for (const std::string& f : failures) EXPECT_EQ(f, "");
}

}  // namespace
}  // namespace zip
