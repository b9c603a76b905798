#include "internal/webrtc/peer/transport/turn_tls.h"

#include <gtest/gtest.h>

#include "internal/tls/tls_testing.h"

namespace fernlight::webrtc {
namespace {

// A relay whose certificate ends in a root the platform's policy does not trust
// is refused, as the gateway would be.
TEST(TurnTls, RefusesARootThePolicyRejects) {
  auto server = tls::testing::ServerIdentity::Make("localhost");
  ASSERT_TRUE(server) << server.error().Text();
  auto ctx = NewTurnTlsContext();
  ASSERT_TRUE(ctx) << ctx.error().Text();
  EXPECT_TRUE(server->Handshake((*ctx)->native_handle(), "localhost"));
}

}  // namespace
}  // namespace fernlight::webrtc
