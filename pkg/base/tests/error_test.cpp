/*
 * Checks that errors keep both a text and an identity through wrapping and joining, and that
 * Result reads them as failures. Is() goes by identity, so the tests match against one shared
 * sentinel and against fresh errors of equal text. The last test checks the form of generated
 * UUIDs.
 */
#include <gtest/gtest.h>

#include "pkg/base/error.h"
#include "pkg/base/result.h"
#include "pkg/base/uuid.h"

namespace base {
namespace {

const Error kSentinel = Error::New("event not exist");

TEST(Error, WrapKeepsTextAndIdentity) {
  Error inner = Error::Wrap("find event", kSentinel);
  Error outer = Error::Wrap("receive offer", inner);
  EXPECT_EQ(outer.message(), "receive offer: find event: event not exist");
  EXPECT_TRUE(outer.Is(kSentinel));
  EXPECT_TRUE(outer.Is(inner));
  // Same text, other identity.
  EXPECT_FALSE(outer.Is(Error::New("event not exist")));
  // Adding context to an empty error leaves it empty, so a success does not turn into a failure.
  EXPECT_FALSE(Error::Wrap("x", Error()));
  EXPECT_EQ(fmt::format("{}", Error()), "<nil>");
}

TEST(Error, WithCauseEmbedsText) {
  Error e = Error::WithCause(fmt::format("[logger] failed: {}", kSentinel), kSentinel);
  EXPECT_EQ(e.message(), "[logger] failed: event not exist");
  EXPECT_TRUE(e.Is(kSentinel));
}

TEST(Error, JoinMatchesEveryMember) {
  Error a = Error::New("a");
  Error b = Error::Wrap("b", kSentinel);
  Error joined = Error::Join("a\nb: event not exist", {a, Error(), b});
  EXPECT_EQ(joined.message(), "a\nb: event not exist");
  EXPECT_TRUE(joined.Is(a));
  EXPECT_TRUE(joined.Is(b));
  EXPECT_TRUE(joined.Is(kSentinel));
  EXPECT_TRUE(Error::Wrap("close", joined).Is(a));
  EXPECT_FALSE(joined.Is(Error::New("a")));
}

TEST(Result, ValueOrError) {
  Result<int> ok = 5;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  Result<int> bad = Errorf("invalid size: '{}'", "1e30");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid size: '1e30'");
  // Result's constructor swaps the empty error for a real one, since ok() only looks at the error.
  Result<int> empty = Error();
  EXPECT_FALSE(empty.ok());
}

TEST(UUID, Version4Form) {
  std::string a = NewUUID(), b = NewUUID();
  ASSERT_EQ(a.size(), 36u);
  EXPECT_EQ(a[14], '4');
  // Index 19 opens the fourth group, whose top two bits are 10: 8, 9, a or b.
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace base
