#include "internal/base/sha256.h"

#include <openssl/evp.h>

#include <atomic>
#include <new>

#include "internal/base/hex.h"

namespace fernlight::base {

std::string Sha256Digest(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
  return std::string(reinterpret_cast<const char*>(md), n);
}

std::string Sha256Hex(std::string_view bytes) { return EncodeHex(Sha256Digest(bytes)); }

namespace {
std::atomic<bool> failNew{false};
}  // namespace

struct Sha256::ctx {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool failUpdates = false;  // tests' stand-in for a digest that fails
  ~ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<ctx>()) {
  if (!ctx_->md || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
  ctx_->failUpdates = failNew.load();
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

Error Sha256::Add(std::string_view bytes) {
  if (bytes.empty()) return {};
  if (ctx_->failUpdates || EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size()) != 1) {
    return NewError("the SHA-256 of the file could not be computed");
  }
  return {};
}

void Sha256Faults::FailUpdates(Sha256& h) { h.ctx_->failUpdates = true; }
void Sha256Faults::FailNewHashes(bool on) { failNew.store(on); }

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
  // A copy of a failed digest is as unusable as the digest itself.
  out.ctx_->failUpdates = ctx_->failUpdates;
  return out;
}

}  // namespace fernlight::base
