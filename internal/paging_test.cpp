/*
 * Feeds HandlePagingParams pairs of page and page-size texts, some accepted and some refused. For
 * accepted pairs it compares the parsed numbers. For refused pairs it checks for the sentinel
 * error and its message.
 */
#include "internal/paging.h"

#include <gtest/gtest.h>

namespace internal {
namespace {

TEST(PagingTest, Params) {
  struct Case {
    std::string page, page_size;
    bool ok;
    int64_t want_page = 0, want_size = 0;
  };
  // The last two cases overflow the offset (page - 1) * page_size: (2^63 - 2) * 2 is far too big,
  // and 2^62 * 2 = 2^63 is over INT64_MAX by one. Page INT64_MAX with size 1 gives (2^63 - 2) * 1,
  // which fits.
  const std::vector<Case> cases = {
      {"1", "10", true, 1, 10},
      {"+2", "007", true, 2, 7},
      {"9223372036854775807", "1", true, INT64_MAX, 1},
      {"1", "9223372036854775807", true, 1, INT64_MAX},
      {"0", "10", false},
      {"-1", "10", false},
      {"-0", "10", false},
      {"1.5", "10", false},
      {"", "10", false},
      {" 1", "10", false},
      {"1 ", "10", false},
      {"1e3", "10", false},
      {"0x10", "10", false},
      {"+-1", "10", false},
      {"++1", "10", false},
      {"+", "10", false},
      {"١", "10", false},  // digits of other scripts
      {"1", "0", false},
      {"1", "", false},
      {"9223372036854775808", "1", false},
      // The page's offset would not fit in 64 bits.
      {"9223372036854775807", "2", false},
      {"4611686018427387905", "2", false},
  };
  for (const auto& c : cases) {
    auto got = HandlePagingParams(c.page, c.page_size);
    // ASSERT ends the case here, so got is never dereferenced, nor its error read, when the
    // outcome is wrong.
    ASSERT_EQ(got.has_value(), c.ok) << c.page << " " << c.page_size;
    if (c.ok) {
      EXPECT_EQ(got->page, c.want_page);
      EXPECT_EQ(got->page_size, c.want_size);
    } else {
      EXPECT_TRUE(base::Is(got.error(), ErrPagingParams));
      EXPECT_EQ(got.error().message(), "paging err");
    }
  }
}

}  // namespace
}  // namespace internal
