/*
 * Checks that error identity survives copying and wrapping, that WithCause keeps its own text,
 * that typed details are found through wrapping, and that the TL_ macros pass values on and return
 * errors with their identity intact.
 */
#include "pkg/base/result.h"

#include <gtest/gtest.h>

namespace base {
namespace {

const Error kNotFound = Error::Sentinel("record not found");

Result<int> Lookup(bool found) {
  if (!found) return Fail(kNotFound);
  return 7;
}

Result<int> LookupWrapped(bool found) {
  // On failure this returns "db: find key(3): " followed by the sentinel's text; on success v is 7
  // and the result 8.
  TL_ASSIGN_OR_WRAP(int v, Lookup(found), "db: find key(3)");
  return v + 1;
}

TEST(ErrorTest, IdentitySurvivesCopiesAndWrapping) {
  Error copy = kNotFound;
  EXPECT_TRUE(Is(copy, kNotFound));
  Error wrapped = Error::Wrap("outer", Error::Wrap("inner", copy));
  EXPECT_EQ(wrapped.message(), "outer: inner: record not found");
  EXPECT_TRUE(Is(wrapped, kNotFound));
  // Same text, different identity.
  EXPECT_FALSE(Is(Error("record not found"), kNotFound));
  // Is() looks only down the receiver's own chain, so the sentinel is not the wrapped error that
  // contains it.
  EXPECT_FALSE(Is(kNotFound, wrapped));
}

TEST(ErrorTest, WithCauseKeepsGivenText) {
  Error e = Error::WithCause("sign data failed: record not found!", kNotFound);
  EXPECT_EQ(e.message(), "sign data failed: record not found!");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_TRUE(Is(e, kNotFound));
}

TEST(ErrorTest, DetailIsFoundThroughWrapping) {
  struct Problem {
    int status;
  };
  Error e = Error::WithDetail("acme: urn:x: detail", Problem{503});
  EXPECT_EQ(e.message(), "acme: urn:x: detail");
  ASSERT_NE(e.As<Problem>(), nullptr);
  EXPECT_EQ(e.As<Problem>()->status, 503);
  Error wrapped = Error::Wrap("outer", e);
  ASSERT_NE(wrapped.As<Problem>(), nullptr);
  EXPECT_EQ(wrapped.As<Problem>()->status, 503);
  // As<int> finds nothing: the lookup compares exact types, and no node carries an int.
  EXPECT_EQ(wrapped.As<int>(), nullptr);
  EXPECT_EQ(kNotFound.As<Problem>(), nullptr);

  // A detail beside a cause: both are found.
  Error both = Error::WithDetail("read body: cut short", kNotFound, Problem{502});
  EXPECT_EQ(both.message(), "read body: cut short");
  // WithDetail with a cause keeps both Is() and As() working through a further Wrap.
  EXPECT_TRUE(Is(Error::Wrap("outer", both), kNotFound));
  ASSERT_NE(Error::Wrap("outer", both).As<Problem>(), nullptr);
  EXPECT_EQ(Error::Wrap("outer", both).As<Problem>()->status, 502);
}

TEST(ResultTest, MacrosPropagateValuesAndErrors) {
  ASSERT_TRUE(LookupWrapped(true).has_value());
  EXPECT_EQ(*LookupWrapped(true), 8);
  auto r = LookupWrapped(false);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "db: find key(3): record not found");
  EXPECT_TRUE(Is(r.error(), kNotFound));

  auto status = [](bool ok) -> Status {
    // The Result<int> value is discarded; only its error is returned.
    TL_RETURN_IF_ERROR(Lookup(ok));
    return {};
  };
  EXPECT_TRUE(status(true).has_value());
  EXPECT_TRUE(Is(status(false).error(), kNotFound));
}

}  // namespace
}  // namespace base
