// For tests: a SHA-256 digest that fails as a failing digest update does once
// it is told to, for code that is handed its hasher.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/digest.h"
#include "internal/base/sha256.h"

namespace fernlight::base {

class FaultyDigest final : public RunningDigest {
 public:
  // Every later Add but an empty one fails, of this digest and of its copies.
  void Fail() { failing_ = true; }

  Error Add(std::string_view bytes) override;
  std::string Hex() const override { return h_.Hex(); }
  std::unique_ptr<RunningDigest> Copy() const override;

 private:
  Sha256 h_;
  bool failing_ = false;
};

// Hands out FaultyDigests that fail from the start.
Hasher FailingHasher();

}  // namespace fernlight::base
