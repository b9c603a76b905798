// SHA-256 on OpenSSL's EVP digests, on every platform, whole or running. The
// digest can fail only for want of memory, which throws std::bad_alloc.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/digest.h"
#include "internal/base/error.h"

namespace fernlight::base {

// The 32 bytes of the digest of bytes.
std::string Sha256Digest(std::string_view bytes);
// The same as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view bytes);

// A running digest.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  // A failed update leaves the digest unusable: every later Add and Hex of it
  // would be wrong, so callers give up what they were hashing.
  Error Add(std::string_view bytes);
  // The 64 lower-case hex digits of everything added; the hash carries on.
  std::string Hex() const;
  // A hash in the same state, which carries on apart from this one.
  Sha256 Copy() const;

 private:
  struct ctx;
  std::unique_ptr<ctx> ctx_;
};

// Running SHA-256 digests, as Sha256 keeps them.
Hasher Sha256Hasher();

}  // namespace fernlight::base
