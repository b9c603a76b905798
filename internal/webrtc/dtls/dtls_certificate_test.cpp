#include "internal/webrtc/dtls/dtls_certificate.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace fernlight::webrtc {
namespace {

struct x509Free {
  void operator()(::X509* x) const { X509_free(x); }
};

std::unique_ptr<::X509, x509Free> parse(const std::vector<std::uint8_t>& der) {
  const unsigned char* p = der.data();
  return std::unique_ptr<::X509, x509Free>(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

std::string commonName(::X509* x) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, buf, sizeof buf);
  return buf;
}

TEST(Certificate, GeneratesSelfSignedP256) {
  const base::SysTime now{std::chrono::seconds(1714557600)};  // 2024-05-01T10:00:00Z
  auto cert = Certificate::Generate(now);
  ASSERT_TRUE(cert) << cert.error().Text();
  auto x = parse(cert->DER());
  ASSERT_TRUE(x);

  EVP_PKEY* key = X509_get0_pubkey(x.get());
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_EC);
  char group[64] = {};
  size_t glen = 0;
  ASSERT_EQ(EVP_PKEY_get_group_name(key, group, sizeof group, &glen), 1);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_verify(x.get(), key), 1) << "self-signed with its own key";
  EXPECT_EQ(X509_get_signature_nid(x.get()), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x.get()), X509_get_issuer_name(x.get())), 0);

  // Valid from a day before now for 30 days.
  int days = 0, secs = 0;
  ASN1_TIME* ref = ASN1_TIME_set(nullptr, 1714557600);
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, ref, X509_get0_notBefore(x.get())), 1);
  EXPECT_EQ(days, -1);
  EXPECT_EQ(secs, 0);
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x.get()), X509_get0_notAfter(x.get())), 1);
  EXPECT_EQ(days, 30);
  EXPECT_EQ(secs, 0);
  ASN1_TIME_free(ref);

  const std::string cn = commonName(x.get());
  EXPECT_FALSE(cn.empty());
  EXPECT_LE(cn.size(), 16u);
}

TEST(Certificate, SerialNameAndKeyAreFreshEachTime) {
  auto a = Certificate::Generate();
  auto b = Certificate::Generate();
  ASSERT_TRUE(a && b);
  auto xa = parse(a->DER());
  auto xb = parse(b->DER());
  ASSERT_TRUE(xa && xb);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(xa.get()), X509_get0_serialNumber(xb.get())), 0);
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(xa.get()), nullptr);
  EXPECT_FALSE(BN_is_negative(serial));
  EXPECT_EQ(BN_num_bytes(serial), 16);
  BN_free(serial);
  EXPECT_NE(commonName(xa.get()), commonName(xb.get()));
  EXPECT_NE(a->Fingerprint(), b->Fingerprint());
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(xa.get()), X509_get0_pubkey(xb.get())), 0);
}

TEST(Certificate, FingerprintIsSha256OfDER) {
  auto cert = Certificate::Generate();
  ASSERT_TRUE(cert);
  const CertificateFingerprint fp = cert->Fingerprint();
  EXPECT_EQ(fp.algorithm, "sha-256");
  const auto der = cert->DER();
  unsigned char md[32];
  unsigned int n = 0;
  ASSERT_EQ(EVP_Digest(der.data(), der.size(), md, &n, EVP_sha256(), nullptr), 1);
  EXPECT_EQ(fp.digest, std::vector<std::uint8_t>(md, md + n));
  const std::string hex = fp.Hex();
  ASSERT_EQ(hex.size(), 32u * 3 - 1);
  for (std::size_t i = 0; i < hex.size(); ++i) {
    if (i % 3 == 2) {
      EXPECT_EQ(hex[i], ':');
    } else {
      EXPECT_TRUE((hex[i] >= '0' && hex[i] <= '9') || (hex[i] >= 'A' && hex[i] <= 'F')) << hex;
    }
  }
  EXPECT_EQ(fp.ToString(), "sha-256 " + hex);
  auto back = ParseFingerprint(fp.ToString());
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, fp);
}

TEST(Fingerprint, FormatsKnownDigest) {
  CertificateFingerprint fp{"sha-1", {0x00, 0x0A, 0xB1, 0xFF}};
  EXPECT_EQ(fp.Hex(), "00:0A:B1:FF");
  EXPECT_EQ(fp.ToString(), "sha-1 00:0A:B1:FF");
}

std::string pairs(int n, const char* pair = "AB") {
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i) s += ':';
    s += pair;
  }
  return s;
}

TEST(Fingerprint, ParsesEveryHashAndCase) {
  struct tc {
    std::string text;
    std::string algorithm;
    std::size_t size;
  };
  const tc cases[] = {
      {"sha-1 " + pairs(20), "sha-1", 20},
      {"sha-224 " + pairs(28), "sha-224", 28},
      {"sha-256 " + pairs(32), "sha-256", 32},
      {"SHA-256 " + pairs(32, "ab"), "sha-256", 32},
      {"sha-384 " + pairs(48, "0f"), "sha-384", 48},
      {"sha-512 " + pairs(64, "9C"), "sha-512", 64},
      {"sha-256 " + pairs(32) + "\r\n", "sha-256", 32},
  };
  for (const auto& c : cases) {
    auto fp = ParseFingerprint(c.text);
    ASSERT_TRUE(fp) << c.text << ": " << fp.error().Text();
    EXPECT_EQ(fp->algorithm, c.algorithm);
    EXPECT_EQ(fp->digest.size(), c.size);
  }
  auto lower = ParseFingerprint("sha-256 " + pairs(32, "ab"));
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->Hex(), pairs(32, "AB"));
}

TEST(Fingerprint, RefusesMalformed) {
  const std::string cases[] = {
      "",
      "sha-256",
      "sha-256 ",
      " sha-256 " + pairs(32),
      "md5 " + pairs(16),
      "sha-257 " + pairs(32),
      "sha-256 " + pairs(31),
      "sha-256 " + pairs(33),
      "sha-256 " + pairs(20),
      "sha-256 " + pairs(32, "GG"),
      "sha-256 " + pairs(32, "A"),
      "sha-256 " + std::string(95, 'A'),
      "sha-256 AB-" + pairs(31),
      "sha-256  " + pairs(32),
      "sha-256 " + pairs(32) + ":",
      std::string("sha-256 \0B:", 11) + pairs(31),
  };
  for (const auto& c : cases) {
    auto fp = ParseFingerprint(c);
    EXPECT_FALSE(fp) << "accepted " << c;
    if (!fp) {
      EXPECT_NE(fp.error().Text().find("fingerprint"), std::string::npos);
    }
  }
}

TEST(Fingerprint, OfDerWithEachHash) {
  auto cert = Certificate::Generate();
  ASSERT_TRUE(cert);
  const auto der = cert->DER();
  struct tc {
    const char* name;
    const EVP_MD* md;
  };
  const tc cases[] = {
      {"sha-1", EVP_sha1()}, {"sha-256", EVP_sha256()}, {"sha-384", EVP_sha384()}, {"sha-512", EVP_sha512()}};
  for (const auto& c : cases) {
    auto fp = FingerprintOf(der, c.name);
    ASSERT_TRUE(fp) << c.name;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    ASSERT_EQ(EVP_Digest(der.data(), der.size(), md, &n, c.md, nullptr), 1);
    EXPECT_EQ(fp->digest, std::vector<std::uint8_t>(md, md + n)) << c.name;
  }
  EXPECT_FALSE(FingerprintOf(der, "md5"));
}

}  // namespace
}  // namespace fernlight::webrtc
