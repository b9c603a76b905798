#include "cmd/kt-fernlight/net/tls_trust.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace fernlight::app {

const std::vector<std::string>& TLSConfig::ExtraRoots() const {
  static const std::vector<std::string> none;
  return extra_ ? *extra_ : none;
}

std::vector<std::string> certificatesFromPEM(std::string_view pem) {
  std::vector<std::string> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    if (std::strcmp(name, "CERTIFICATE") == 0 && header[0] == '\0') {
      const unsigned char* p = data;
      if (X509* cert = d2i_X509(nullptr, &p, len)) {
        out.emplace_back(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
        X509_free(cert);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  return out;
}

base::Result<TLSConfig> trust(std::string_view path) {
  if (path.empty()) return TLSConfig();
  std::u8string u8(path.begin(), path.end());
  std::ifstream in(std::filesystem::path(u8), std::ios::binary);
  if (!in) {
    int code = errno;
    return base::Fail(
        base::NewError("open " + std::string(path) + ": " + std::generic_category().message(code ? code : ENOENT)));
  }
  std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return base::Fail(base::NewError("read " + std::string(path) + ": input/output error"));
  std::vector<std::string> certs = certificatesFromPEM(pem);
  if (certs.empty()) return base::Fail(base::NewError("no certificate found in " + std::string(path)));
  return TLSConfig(std::move(certs));
}

}  // namespace fernlight::app
