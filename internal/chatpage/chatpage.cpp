#include "internal/chatpage/chatpage.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>

#include "internal/chatpage/built.h"

namespace fernlight::chatpage {

std::string_view SessionHTML() { return kBuiltHTML; }
std::string_view SessionPolicy() { return kBuiltPolicy; }
std::string_view pageCSS() { return kBuiltCSS; }

std::string SourceHash(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(b64), std::size_t(n)) + "'";
}

std::string_view read(std::string_view name) {
  for (std::size_t i = 0; i < kBuiltFileCount; ++i) {
    if (kBuiltFiles[i].name == name) return kBuiltFiles[i].data;
  }
  // Only a broken build gets here.
  std::fprintf(stderr, "chat page missing from the build: %.*s\n", int(name.size()), name.data());
  std::abort();
}

}  // namespace fernlight::chatpage
