// A running SHA-256 (OpenSSL's EVP digests, on every platform).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace fernlight::remotetools {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  // A failed update leaves the digest unusable: every later Add and Hex of it
  // would be wrong, so callers give up what they were hashing.
  base::Error Add(std::string_view bytes);
  // The 64 lower-case hex digits of everything added; the hash carries on.
  std::string Hex() const;
  // A hash in the same state, which carries on apart from this one.
  Sha256 Copy() const;

 private:
  friend struct Sha256Faults;
  struct ctx;
  std::unique_ptr<ctx> ctx_;
};

// For tests: makes every later Add of h fail as a failing digest update does.
struct Sha256Faults {
  static void FailUpdates(Sha256& h);
};

}  // namespace fernlight::remotetools
