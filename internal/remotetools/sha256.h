// A running SHA-256 (OpenSSL's EVP digests, on every platform).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace fernlight::remotetools {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void Add(std::string_view bytes);
  // The 64 lower-case hex digits of everything added; the hash carries on.
  std::string Hex() const;

 private:
  struct ctx;
  std::unique_ptr<ctx> ctx_;
};

}  // namespace fernlight::remotetools
