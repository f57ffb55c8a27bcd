#include "internal/paging.h"

#include <gtest/gtest.h>

namespace internal {
namespace {

TEST(PagingTest, Params) {
  struct Case {
    std::string target;
    bool ok;
    int64_t page = 0, page_size = 0;
  };
  const std::vector<Case> cases = {
      {"/api/v1/certs?page=1&pagesize=10", true, 1, 10},
      {"/l?pagesize=007&page=%2B2", true, 2, 7},
      {"/l?page=3&page=4&pagesize=5", true, 3, 5},
      {"/l?page=9223372036854775807&pagesize=1", true, INT64_MAX, 1},
      {"/l?page=0&pagesize=10", false},
      {"/l?page=-1&pagesize=10", false},
      {"/l?page=1.5&pagesize=10", false},
      {"/l?page=&pagesize=10", false},
      {"/l?pagesize=10", false},
      {"/l", false},
      {"/l?page=1&pagesize=0", false},
      {"/l?page=%201&pagesize=10", false},
      {"/l?page=+1&pagesize=10", false},  // "+" in a query is a space
      {"/l?page=1e3&pagesize=10", false},
      {"/l?page=%2B-1&pagesize=10", false},
      {"/l?page=0x10&pagesize=10", false},
      {"/l?page=9223372036854775808&pagesize=1", false},
      // The page's offset would not fit in 64 bits.
      {"/l?page=9223372036854775807&pagesize=2", false},
      {"/l?page=%zz&pagesize=1", false},
  };
  for (const auto& c : cases) {
    httplib::Request req;
    req.target = c.target;
    auto got = HandlePagingParams(req);
    ASSERT_EQ(got.has_value(), c.ok) << c.target;
    if (c.ok) {
      EXPECT_EQ(got->page, c.page) << c.target;
      EXPECT_EQ(got->page_size, c.page_size) << c.target;
    } else {
      EXPECT_TRUE(base::Is(got.error(), ErrPagingParams)) << c.target;
      EXPECT_EQ(got.error().message(), "paging err");
    }
  }
}

}  // namespace
}  // namespace internal
