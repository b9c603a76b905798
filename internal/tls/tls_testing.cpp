#include "internal/tls/tls_testing.h"

#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <string>

#include "internal/tls/tls_client.h"

namespace fernlight::tls::testing {
namespace {

struct freeKey {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct freeCert {
  void operator()(X509* c) const { X509_free(c); }
};
struct freeSSL {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct freeContext {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using keyPtr = std::unique_ptr<EVP_PKEY, freeKey>;
using certPtr = std::unique_ptr<X509, freeCert>;

bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  if (!ext) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Whether the certificate's ECDSA signature has an r and an s of 32 bytes each.
bool wholeSignature(const X509* cert) {
  const ASN1_BIT_STRING* sig = nullptr;
  X509_get0_signature(&sig, nullptr, cert);
  if (!sig) return false;
  const unsigned char* p = ASN1_STRING_get0_data(sig);
  ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &p, ASN1_STRING_length(sig));
  if (!parsed) return false;
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(parsed, &r, &s);
  const bool whole = BN_num_bytes(r) == 32 && BN_num_bytes(s) == 32;
  ECDSA_SIG_free(parsed);
  return whole;
}

certPtr makeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, long serial,
                        bool authority, const std::string& dnsName) {
  certPtr cert(X509_new());
  if (!cert) return nullptr;
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert.get(), key);
  X509* signer = issuer ? issuer : cert.get();
  bool ok = addExtension(cert.get(), signer, NID_subject_key_identifier, "hash") &&
            addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (authority) {
    ok = ok && addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
         addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    const std::string san = "DNS:" + dnsName;
    ok = ok && addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
         addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         addExtension(cert.get(), signer, NID_subject_alt_name, san.c_str());
  }
  if (!ok) return nullptr;
  // Wine's certificate chain engine refuses an ECDSA signature whose r or s is
  // shorter than the curve's size (about one in a hundred signatures); Windows
  // takes it. ECDSA signs anew each time, so sign until both are whole.
  for (int tries = 0; tries < 64; ++tries) {
    if (X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) == 0) return nullptr;
    if (wholeSignature(cert.get())) return cert;
  }
  return nullptr;
}

std::string derOf(X509* cert) {
  unsigned char* buf = nullptr;
  const int n = i2d_X509(cert, &buf);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  OPENSSL_free(buf);
  return out;
}

// What one end wrote, handed to the other.
bool carry(SSL* from, SSL* to) {
  bool moved = false;
  BIO* out = SSL_get_wbio(from);
  BIO* in = SSL_get_rbio(to);
  char buf[4096];
  for (int n; (n = BIO_read(out, buf, sizeof buf)) > 0;) {
    BIO_write(in, buf, n);
    moved = true;
  }
  return moved;
}

}  // namespace

struct ServerIdentity::keys {
  keyPtr caKey, serverKey;
  certPtr ca, server;
};

base::Result<ServerIdentity> ServerIdentity::Make(const std::string& dnsName) {
  auto k = std::make_shared<keys>();
  k->caKey.reset(EVP_EC_gen("P-256"));
  k->serverKey.reset(EVP_EC_gen("P-256"));
  if (!k->caKey || !k->serverKey) return base::Fail(base::NewError("test keys: generation failed"));
  k->ca = makeCertificate(k->caKey.get(), "fernlight test authority", nullptr, nullptr, 1, true, "");
  if (!k->ca) return base::Fail(base::NewError("test authority: signing failed"));
  k->server = makeCertificate(k->serverKey.get(), dnsName.c_str(), k->ca.get(), k->caKey.get(), 2, false, dnsName);
  if (!k->server) return base::Fail(base::NewError("test server certificate: signing failed"));
  ServerIdentity id;
  id.caDER_ = derOf(k->ca.get());
  id.k_ = std::move(k);
  return id;
}

base::Error ServerIdentity::Handshake(SSL_CTX* clientContext, const std::string& host) const {
  std::unique_ptr<SSL_CTX, freeContext> serverContext(SSL_CTX_new(TLS_server_method()));
  if (!serverContext || SSL_CTX_use_certificate(serverContext.get(), k_->server.get()) != 1 ||
      SSL_CTX_use_PrivateKey(serverContext.get(), k_->serverKey.get()) != 1) {
    return base::NewError("test server: set-up failed");
  }
  std::unique_ptr<SSL, freeSSL> client(SSL_new(clientContext));
  std::unique_ptr<SSL, freeSSL> server(SSL_new(serverContext.get()));
  if (!client || !server) return base::NewError("test handshake: set-up failed");
  SSL_set_bio(client.get(), BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
  SSL_set_bio(server.get(), BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
  if (base::Error err = PrepareConnection(client.get(), host)) return err;
  SSL_set_connect_state(client.get());
  SSL_set_accept_state(server.get());

  for (int round = 0; round < 20; ++round) {
    const int c = SSL_do_handshake(client.get());
    if (c != 1 && SSL_get_error(client.get(), c) != SSL_ERROR_WANT_READ) {
      const long verify = SSL_get_verify_result(client.get());
      ERR_clear_error();
      return base::NewError(std::string("client refused: ") + X509_verify_cert_error_string(verify));
    }
    carry(client.get(), server.get());
    const int s = SSL_do_handshake(server.get());
    if (s != 1 && SSL_get_error(server.get(), s) != SSL_ERROR_WANT_READ) {
      ERR_clear_error();
      return base::NewError("server gave up");
    }
    const bool moved = carry(server.get(), client.get());
    if (c == 1 && s == 1) return {};
    if (!moved && c == 1) continue;
  }
  return base::NewError("test handshake: no end");
}

}  // namespace fernlight::tls::testing
