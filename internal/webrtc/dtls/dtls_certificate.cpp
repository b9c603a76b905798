#include "internal/webrtc/dtls/dtls_certificate.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "internal/base/random.h"
#include "internal/base/text.h"

namespace fernlight::webrtc {
namespace {

struct pkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct x509Free {
  void operator()(::X509* p) const { X509_free(p); }
};
struct bnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using pkeyPtr = std::unique_ptr<EVP_PKEY, pkeyFree>;
using x509Ptr = std::unique_ptr<::X509, x509Free>;

struct hashInfo {
  std::string_view name;  // as SDP spells it
  const char* openssl;
  std::size_t size;
};

constexpr std::array<hashInfo, 5> kHashes{{
    {"sha-1", "SHA1", 20},
    {"sha-224", "SHA224", 28},
    {"sha-256", "SHA256", 32},
    {"sha-384", "SHA384", 48},
    {"sha-512", "SHA512", 64},
}};

const hashInfo* findHash(std::string_view name) {
  for (const auto& h : kHashes) {
    if (base::EqualFold(name, h.name)) return &h;
  }
  return nullptr;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

base::Error opensslError(std::string_view what) { return base::NewError(fmt::format("{}: OpenSSL failed", what)); }

}  // namespace

std::string CertificateFingerprint::Hex() const {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(digest.size() * 3);
  for (std::size_t i = 0; i < digest.size(); ++i) {
    if (i) out.push_back(':');
    out.push_back(kDigits[digest[i] >> 4]);
    out.push_back(kDigits[digest[i] & 15]);
  }
  return out;
}

std::string CertificateFingerprint::ToString() const { return algorithm + " " + Hex(); }

base::Result<CertificateFingerprint> ParseFingerprint(std::string_view text) {
  const auto bad = [&](std::string_view why) {
    return base::Fail(base::NewError(fmt::format("bad fingerprint {}: {}", base::Quote(text.substr(0, 200)), why)));
  };
  const std::size_t space = text.find(' ');
  if (space == std::string_view::npos) return bad("want a hash name and hex digits");
  const std::string_view name = text.substr(0, space);
  std::string_view hex = text.substr(space + 1);
  while (!hex.empty() && (hex.back() == ' ' || hex.back() == '\r' || hex.back() == '\n')) hex.remove_suffix(1);
  const hashInfo* h = findHash(name);
  if (!h) return bad("unsupported hash function");
  CertificateFingerprint fp{std::string(h->name), {}};
  // Exactly "XX:XX:...:XX".
  if (hex.size() != h->size * 3 - 1) return bad(fmt::format("want {} hex pairs for {}", h->size, h->name));
  for (std::size_t i = 0; i < h->size; ++i) {
    const int hi = hexValue(hex[i * 3]);
    const int lo = hexValue(hex[i * 3 + 1]);
    if (hi < 0 || lo < 0 || (i + 1 < h->size && hex[i * 3 + 2] != ':')) return bad("want hex pairs joined by colons");
    fp.digest.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return fp;
}

base::Result<CertificateFingerprint> FingerprintOf(std::span<const std::uint8_t> der, std::string_view algorithm) {
  const hashInfo* h = findHash(algorithm);
  if (!h) return base::Fail(base::NewError(fmt::format("unsupported fingerprint hash {}", base::Quote(algorithm))));
  CertificateFingerprint fp{std::string(h->name), std::vector<std::uint8_t>(EVP_MAX_MD_SIZE)};
  unsigned int n = 0;
  if (EVP_Digest(der.data(), der.size(), fp.digest.data(), &n, EVP_get_digestbyname(h->openssl), nullptr) != 1) {
    return base::Fail(opensslError("certificate fingerprint"));
  }
  fp.digest.resize(n);
  return fp;
}

struct Certificate::Impl {
  pkeyPtr key;
  x509Ptr cert;
  std::vector<std::uint8_t> der;
  CertificateFingerprint fingerprint;
};

base::Result<Certificate> Certificate::Generate() {
  return Generate(std::chrono::time_point_cast<base::Duration>(std::chrono::system_clock::now()));
}

base::Result<Certificate> Certificate::Generate(base::SysTime now) {
  auto impl = std::make_shared<Impl>();
  impl->key.reset(EVP_EC_gen("P-256"));
  if (!impl->key) return base::Fail(opensslError("certificate key"));
  impl->cert.reset(X509_new());
  ::X509* x = impl->cert.get();
  if (!x || X509_set_version(x, 2) != 1) return base::Fail(opensslError("certificate"));

  // A positive 128-bit serial: the top bit clear, so no sign byte is needed.
  std::array<unsigned char, 16> serial{};
  std::array<unsigned char, 6> name{};
  base::SecureRandom(serial.data(), serial.size());
  base::SecureRandom(name.data(), name.size());
  serial[0] &= 0x7F;
  serial[0] |= 0x40;  // never shorter than 16 bytes
  std::unique_ptr<BIGNUM, bnFree> bn(BN_bin2bn(serial.data(), serial.size(), nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x)))
    return base::Fail(opensslError("certificate serial"));

  std::string cn;
  for (unsigned char b : name) cn += fmt::format("{:02x}", b);
  X509_NAME* subject = X509_get_subject_name(x);
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                                 -1, 0) != 1 ||
      X509_set_issuer_name(x, subject) != 1) {
    return base::Fail(opensslError("certificate name"));
  }

  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::time_t from = static_cast<std::time_t>(seconds - 24 * 3600);
  const std::time_t until = from + 30 * 24 * 3600;
  if (!ASN1_TIME_set(X509_getm_notBefore(x), from) || !ASN1_TIME_set(X509_getm_notAfter(x), until)) {
    return base::Fail(opensslError("certificate validity"));
  }
  if (X509_set_pubkey(x, impl->key.get()) != 1 || X509_sign(x, impl->key.get(), EVP_sha256()) <= 0) {
    return base::Fail(opensslError("certificate signature"));
  }

  const int len = i2d_X509(x, nullptr);
  if (len <= 0) return base::Fail(opensslError("certificate encoding"));
  impl->der.resize(static_cast<std::size_t>(len));
  unsigned char* p = impl->der.data();
  if (i2d_X509(x, &p) != len) return base::Fail(opensslError("certificate encoding"));
  auto fp = FingerprintOf(impl->der, "sha-256");
  if (!fp) return base::Fail(fp.error());
  impl->fingerprint = std::move(*fp);
  return Certificate(std::move(impl));
}

CertificateFingerprint Certificate::Fingerprint() const { return impl_->fingerprint; }
std::vector<std::uint8_t> Certificate::DER() const { return impl_->der; }
evp_pkey_st* Certificate::Key() const { return impl_->key.get(); }
x509_st* Certificate::X509() const { return impl_->cert.get(); }

}  // namespace fernlight::webrtc
