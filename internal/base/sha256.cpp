#include "internal/base/sha256.h"

#include <openssl/evp.h>

#include <new>
#include <utility>

#include "internal/base/hex.h"

namespace fernlight::base {

std::string Sha256Digest(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
  return std::string(reinterpret_cast<const char*>(md), n);
}

std::string Sha256Hex(std::string_view bytes) { return EncodeHex(Sha256Digest(bytes)); }

struct Sha256::ctx {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<ctx>()) {
  if (!ctx_->md || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Error Sha256::Add(std::string_view bytes) {
  if (bytes.empty()) return {};
  if (EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size()) != 1) {
    return NewError("the SHA-256 of the file could not be computed");
  }
  return {};
}

std::string Sha256::Hex() const {
  // Finished on a copy, so that this one carries on.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!copy || EVP_MD_CTX_copy_ex(copy, ctx_->md) != 1 || EVP_DigestFinal_ex(copy, digest, &n) != 1) {
    EVP_MD_CTX_free(copy);
    throw std::bad_alloc();
  }
  EVP_MD_CTX_free(copy);
  return EncodeHex(std::string_view(reinterpret_cast<const char*>(digest), n));
}

Sha256 Sha256::Copy() const {
  Sha256 out;
  if (EVP_MD_CTX_copy_ex(out.ctx_->md, ctx_->md) != 1) throw std::bad_alloc();
  return out;
}

namespace {

class sha256Digest final : public RunningDigest {
 public:
  explicit sha256Digest(Sha256 h) : h_(std::move(h)) {}
  Error Add(std::string_view bytes) override { return h_.Add(bytes); }
  std::string Hex() const override { return h_.Hex(); }
  std::unique_ptr<RunningDigest> Copy() const override { return std::make_unique<sha256Digest>(h_.Copy()); }

 private:
  Sha256 h_;
};

}  // namespace

Hasher Sha256Hasher() {
  return [] { return std::unique_ptr<RunningDigest>(std::make_unique<sha256Digest>(Sha256())); };
}

}  // namespace fernlight::base
