#include "internal/base/faulty_digest.h"

namespace fernlight::base {

Error FaultyDigest::Add(std::string_view bytes) {
  if (bytes.empty()) return {};
  // What Sha256 says when its digest update fails.
  if (failing_) return NewError("the SHA-256 of the file could not be computed");
  return h_.Add(bytes);
}

std::unique_ptr<RunningDigest> FaultyDigest::Copy() const {
  auto out = std::make_unique<FaultyDigest>();
  out->h_ = h_.Copy();
  out->failing_ = failing_;
  return out;
}

Hasher FailingHasher() {
  return [] {
    auto d = std::make_unique<FaultyDigest>();
    d->Fail();
    return std::unique_ptr<RunningDigest>(std::move(d));
  };
}

}  // namespace fernlight::base
