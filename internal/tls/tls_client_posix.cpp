// Linux: OpenSSL checks the chain against its default roots plus the extra ones,
// and the host name itself.
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "internal/tls/tls_client.h"

namespace fernlight::tls {

base::Result<SSL_CTX*> NewClientContext(std::span<const std::string> extraRootsDER) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return base::Fail(base::NewError("TLS set-up failed"));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // Without system roots the set starts empty, and only the extra ones count.
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) ERR_clear_error();
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const std::string& der : extraRootsDER) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    if (X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()))) {
      X509_STORE_add_cert(store, cert);
      X509_free(cert);
    }
  }
  ERR_clear_error();
  return ctx;
}

base::Error PrepareConnection(SSL* ssl, const std::string& host) {
  if (IsIPAddress(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1)
      return base::NewError("TLS set-up failed");
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1) {
    return base::NewError("TLS set-up failed");
  }
  return {};
}

}  // namespace fernlight::tls
