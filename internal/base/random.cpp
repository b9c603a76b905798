#include "internal/base/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fernlight::base {

void SecureRandomFrom(const RandomSource& source, void* out, std::size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    const int chunk = static_cast<int>(std::min<std::size_t>(n, INT_MAX));
    std::string why;
    if (!source(p, chunk, &why)) {
      std::fprintf(stderr, "fatal: no secure random bytes: %s\n", why.empty() ? "generator failed" : why.c_str());
      std::fflush(stderr);
      std::abort();
    }
    p += chunk;
    n -= static_cast<std::size_t>(chunk);
  }
}

void SecureRandom(void* out, std::size_t n) {
  static const RandomSource openssl = [](unsigned char* p, int len, std::string* why) {
    if (RAND_bytes(p, len) == 1) return true;
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    *why = std::string("RAND_bytes: ") + text;
    return false;
  };
  SecureRandomFrom(openssl, out, n);
}

}  // namespace fernlight::base
