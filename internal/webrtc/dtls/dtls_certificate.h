// The certificate DTLS presents: a fresh ECDSA P-256 key with a self-signed
// certificate, made once per peer connection, and its fingerprint as SDP's
// a=fingerprint carries it. Nobody checks such a certificate against a CA: the
// peer trusts it because its fingerprint came through the signalling channel.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"

// OpenSSL's handle types, declared here so that its headers stay in the .cpp files.
struct evp_pkey_st;
struct x509_st;

namespace fernlight::webrtc {

// A certificate fingerprint: the hash function's name as SDP spells it
// ("sha-256", lower case) and the digest.
struct CertificateFingerprint {
  std::string algorithm;
  std::vector<std::uint8_t> digest;

  // Upper-case hex pairs joined by colons: "AB:CD:...".
  std::string Hex() const;
  // The value of an a=fingerprint line: "sha-256 AB:CD:...".
  std::string ToString() const;

  friend bool operator==(const CertificateFingerprint&, const CertificateFingerprint&) = default;
};

// Parses "sha-256 AB:CD:..." (an a=fingerprint value). The hash name and the hex
// digits are case-insensitive; the hash must be one of sha-1, sha-224, sha-256,
// sha-384 and sha-512, and the digest must have that hash's length.
base::Result<CertificateFingerprint> ParseFingerprint(std::string_view text);

// The fingerprint of a DER-encoded certificate with the named hash ("sha-256"...).
base::Result<CertificateFingerprint> FingerprintOf(std::span<const std::uint8_t> der, std::string_view algorithm);

// A private key with its certificate. Copies share the same immutable key and
// certificate; safe to use from any thread.
class Certificate {
 public:
  // A new P-256 key and a self-signed X.509 v3 certificate: a random 128-bit
  // serial, a short random common name, valid from a day before now for 30 days,
  // signed with ECDSA and SHA-256.
  static base::Result<Certificate> Generate();
  static base::Result<Certificate> Generate(base::SysTime now);

  // "sha-256" and the SHA-256 digest of the certificate's DER form.
  CertificateFingerprint Fingerprint() const;
  std::vector<std::uint8_t> DER() const;

  // The OpenSSL handles, for the DTLS transport; they live as long as this object
  // or any copy of it.
  evp_pkey_st* Key() const;
  x509_st* X509() const;

 private:
  struct Impl;
  explicit Certificate(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace fernlight::webrtc
