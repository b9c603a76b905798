#include "cmd/kt-fernlight/net/tls_trust.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "cmd/kt-fernlight/net/net_io.h"
#include "internal/tls/tls_testing.h"

namespace fernlight::app {
namespace {

constexpr std::string_view kCert = R"(-----BEGIN CERTIFICATE-----
MIIBhzCCAS2gAwIBAgIURSdClVTJ9c4d9A48c8RSsEyfjpMwCgYIKoZIzj0EAwIw
GTEXMBUGA1UEAwwOZmVybmxpZ2h0IHRlc3QwHhcNMjYxMjE1MTA1MzE5WhcNMzYx
MjEyMTA1MzE5WjAZMRcwFQYDVQQDDA5mZXJubGlnaHQgdGVzdDBZMBMGByqGSM49
AgEGCCqGSM49AwEHA0IABK97/cXmtBO0JvQW9HG8MHbs7hA4xeUOO8C6Z6kev2su
4EVWkkn4Do1j0H4nnMb2Hgyo6MyIcPYcVE96fgzZvEmjUzBRMB0GA1UdDgQWBBTy
/tz75dIkGdVxqyrqFEUV2yiQMTAfBgNVHSMEGDAWgBTy/tz75dIkGdVxqyrqFEUV
2yiQMTAPBgNVHRMBAf8EBTADAQH/MAoGCCqGSM49BAMCA0gAMEUCIQDp7oFk4mMk
m2Xemd38Yj4cb40QOiNo7tKFCyxSM5HCWQIgbOrey8BI9VEvgHy5XcvJ4gg9pre8
Uq9XTwGJ7nqjLBM=
-----END CERTIFICATE-----
)";

class TrustFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("fl-trust-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, std::string_view text) {
    auto p = dir_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  std::filesystem::path dir_;
};

TEST_F(TrustFile, EmptyPathKeepsTheSystemRoots) {
  auto t = trust("");
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(t->ExtraRoots().empty());
}

TEST_F(TrustFile, CertificatesAmongOtherBlocksAreAdded) {
  std::string text = "some words first\n" + std::string(kCert) +
                     "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" +
                     "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n" + std::string(kCert);
  auto t = trust(write("ca.pem", text));
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  EXPECT_EQ(t->ExtraRoots().size(), 2u);
}

TEST_F(TrustFile, NoCertificateIsAnError) {
  for (std::string_view text :
       {std::string_view(""), std::string_view("hello\n"),
        std::string_view("-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n")}) {
    std::string path = write("none.pem", text);
    auto t = trust(path);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().Text(), "no certificate found in " + path);
  }
}

TEST_F(TrustFile, UnreadableFileGivesTheReadError) {
  std::string path = (dir_ / "missing.pem").string();
  auto t = trust(path);
  ASSERT_FALSE(t.has_value());
  EXPECT_NE(t.error().Text().find(path), std::string::npos) << t.error().Text();
  EXPECT_EQ(t.error().Text().find("no certificate found"), std::string::npos);
}

// The join request's and the gateway link's context trusts what the platform's
// policy does, and the -gateway-ca roots besides.
TEST(GatewayTLS, RefusesARootThePolicyRejects) {
  auto server = tls::testing::ServerIdentity::Make("localhost");
  ASSERT_TRUE(server) << server.error().Text();
  auto plain = sslContext(TLSConfig());
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_TRUE(server->Handshake((*plain)->native_handle(), "localhost"));
  auto lab = sslContext(TLSConfig({server->AuthorityDER()}));
  ASSERT_TRUE(lab) << lab.error().Text();
  const base::Error err = server->Handshake((*lab)->native_handle(), "localhost");
  EXPECT_FALSE(err) << err.Text();
}

}  // namespace
}  // namespace fernlight::app
