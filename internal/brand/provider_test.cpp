#include "internal/brand/provider.h"

#include <gtest/gtest.h>

namespace fernlight::brand {
namespace {

TEST(ProviderContext, EmptyBeforeAHandshake) {
  ProviderContext c;
  EXPECT_EQ(c.DisplayName(), "");
  EXPECT_EQ(c.ProviderID(), "");
}

}  // namespace
}  // namespace fernlight::brand
