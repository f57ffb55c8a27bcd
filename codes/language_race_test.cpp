#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "codes/codes.h"

namespace codes {
namespace {

// Switching the language while other threads render: every reader sees a
// whole tag and a text of one of the languages, never a torn value.
TEST(LanguageRaceTest, SetLanguageWhileRendering) {
  const std::vector<std::string> tags = {"zh", "en-US", "ja", "ko-KR", "fr"};
  std::set<std::string> texts;
  for (const auto& tag : tags) {
    SetLanguage(tag);
    texts.insert(PasswordErr.String());
  }
  ASSERT_EQ(texts.size(), 4u);

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::jthread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const std::string tag = CurrentLanguage();
        if (std::find(tags.begin(), tags.end(), tag) == tags.end()) ++bad;
        if (!texts.contains(PasswordErr.String())) ++bad;
        if (Message("成功导入{{.Count}}张证书").TrW({{"Count", 2}}).find('2') == std::string::npos) ++bad;
      }
    });
  }
  {
    std::jthread writer([&] {
      for (int i = 0; i < 2000; ++i) SetLanguage(tags[i % tags.size()]);
    });
  }
  stop = true;
  readers.clear();
  EXPECT_EQ(bad.load(), 0);
  SetLanguage("zh");
}

}  // namespace
}  // namespace codes
