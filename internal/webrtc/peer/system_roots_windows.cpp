#include <windows.h>
#include <wincrypt.h>

#include "internal/webrtc/peer/system_roots.h"

#include <openssl/x509.h>

namespace fernlight::webrtc {

// OpenSSL's own default paths mean nothing on Windows (and a folder that any user
// could create must not be trusted), so the roots come from the system's store.
void LoadSystemRoots(SSL_CTX* ctx) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  HCERTSTORE sys = CertOpenSystemStoreW(0, L"ROOT");
  if (!sys) return;
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(sys, nullptr); c; c = CertEnumCertificatesInStore(sys, c)) {
    const unsigned char* der = c->pbCertEncoded;
    if (X509* x = d2i_X509(nullptr, &der, long(c->cbCertEncoded))) {
      X509_STORE_add_cert(store, x);
      X509_free(x);
    }
  }
  CertCloseStore(sys, 0);
}

}  // namespace fernlight::webrtc
