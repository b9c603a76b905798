#include "internal/tls/tls_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/tls/tls_testing.h"

namespace fernlight::tls {
namespace {

TEST(TlsClient, TrustsThePlatformsRootsAndTheExtraOnesOnly) {
  auto server = testing::ServerIdentity::Make("localhost");
  ASSERT_TRUE(server) << server.error().Text();
  auto stranger = testing::ServerIdentity::Make("localhost");
  ASSERT_TRUE(stranger) << stranger.error().Text();

  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::string host;
    bool accepted;
  };
  const Case cases[] = {
      {"its authority added", {server->AuthorityDER()}, "localhost", true},
      // An authority the platform does not trust, as a computer's policy may refuse one.
      {"an authority nobody trusts", {}, "localhost", false},
      {"another authority added", {stranger->AuthorityDER()}, "localhost", false},
      {"another host name", {server->AuthorityDER()}, "gateway.invalid", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = NewClientContext(c.extra);
    ASSERT_TRUE(ctx) << ctx.error().Text();
    const base::Error err = server->Handshake(*ctx, c.host);
    SSL_CTX_free(*ctx);
    EXPECT_EQ(!err, c.accepted) << (err ? err.Text() : "accepted");
  }
}

TEST(TlsClient, NamesAddressesApartFromHostNames) {
  EXPECT_TRUE(IsIPAddress("127.0.0.1"));
  EXPECT_TRUE(IsIPAddress("::1"));
  EXPECT_FALSE(IsIPAddress("localhost"));
  EXPECT_FALSE(IsIPAddress("300.1.2.3"));
  EXPECT_FALSE(IsIPAddress(""));
}

}  // namespace
}  // namespace fernlight::tls
