// A running digest behind an interface, for code that is handed the hasher
// that makes its digests: the file transfers' SHA-256 is Sha256Hasher's
// (sha256.h) in the program; tests hand in one whose digests fail.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace fernlight::base {

class RunningDigest {
 public:
  virtual ~RunningDigest() = default;
  // A failed update leaves the digest unusable: every later Add and Hex of it
  // would be wrong, so callers give up what they were hashing.
  virtual Error Add(std::string_view bytes) = 0;
  // The lower-case hex digits of everything added; the digest carries on.
  virtual std::string Hex() const = 0;
  // A digest in the same state, which carries on apart from this one.
  virtual std::unique_ptr<RunningDigest> Copy() const = 0;
};

// Makes a new, empty running digest.
using Hasher = std::function<std::unique_ptr<RunningDigest>()>;

}  // namespace fernlight::base
