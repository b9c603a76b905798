#include "internal/remotetools/sha256.h"

#include <openssl/evp.h>

#include <new>

namespace fernlight::remotetools {

struct Sha256::ctx {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  bool failUpdates = false;  // tests' stand-in for a digest that fails
  ~ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<ctx>()) {
  if (!ctx_->md || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

base::Error Sha256::Add(std::string_view bytes) {
  if (bytes.empty()) return {};
  if (ctx_->failUpdates || EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size()) != 1) {
    return base::NewError("the SHA-256 of the file could not be computed");
  }
  return {};
}

void Sha256Faults::FailUpdates(Sha256& h) { h.ctx_->failUpdates = true; }

std::string Sha256::Hex() const {
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!copy || EVP_MD_CTX_copy_ex(copy, ctx_->md) != 1 || EVP_DigestFinal_ex(copy, digest, &n) != 1) {
    EVP_MD_CTX_free(copy);
    throw std::bad_alloc();
  }
  EVP_MD_CTX_free(copy);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 15];
  }
  return out;
}

Sha256 Sha256::Copy() const {
  Sha256 out;
  if (EVP_MD_CTX_copy_ex(out.ctx_->md, ctx_->md) != 1) throw std::bad_alloc();
  return out;
}

}  // namespace fernlight::remotetools
