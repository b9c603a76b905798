#include "internal/base/error.h"

#include <gtest/gtest.h>

namespace fernlight::base {
namespace {

struct codedError final : ErrorBase {
  std::string code;
  explicit codedError(std::string c) : code(std::move(c)) {}
  std::string Text() const override { return code + ": coded"; }
};

TEST(Error, WrapKeepsIdentityAndChainText) {
  const Error sentinel = NewError("session ended");
  Error e = Wrap("handshake", Wrap("wait for ready", sentinel));
  EXPECT_EQ(e.Text(), "handshake: wait for ready: session ended");
  EXPECT_TRUE(e.Is(sentinel));
  EXPECT_TRUE(Is(e, sentinel));
  EXPECT_FALSE(e.Is(NewError("session ended")));  // same text, other identity
  EXPECT_EQ(e.Unwrap().Unwrap(), sentinel);
  EXPECT_FALSE(Describe("handshake", sentinel).Is(sentinel));
  EXPECT_EQ(Describe("handshake", sentinel).Text(), "handshake: session ended");
}

TEST(Error, NoErrorAndWrappingNothing) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Text(), "");
  EXPECT_FALSE(Wrap("ctx", none));
  EXPECT_TRUE(none.Is(Error()));
  EXPECT_FALSE(NewError("x").Is(Error()));
}

TEST(Error, AsFindsKindThroughWrapping) {
  Error e = Wrap("outer", Error(std::make_shared<codedError>("duplicate_key")));
  const codedError* c = e.As<codedError>();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->code, "duplicate_key");
  EXPECT_EQ(NewError("plain").As<codedError>(), nullptr);
  Result<int> r = Fail(e);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "outer: duplicate_key: coded");
}

TEST(Result, HoldsAValueOrAnErrorLikeTheExpectedItWraps) {
  const Error sentinel = NewError("gone");
  const auto make = [&](int v) -> Result<int> {
    if (v < 0) return Fail(Wrap("make", sentinel));
    return v;
  };
  EXPECT_EQ(*make(3), 3);
  EXPECT_TRUE(make(-1).error().Is(sentinel));
  const Result<int> fromExpected = std::expected<int, Error>(7);
  EXPECT_EQ(fromExpected.value(), 7);
  const Result<void> done;
  EXPECT_TRUE(done.has_value());
  Ignore(make(-1), "only shows that a drop on purpose compiles without a warning");
}

}  // namespace
}  // namespace fernlight::base
