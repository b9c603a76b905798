// Windows: OpenSSL carries the TLS, but the server's chain is judged by the
// system's chain engine and SSL policy (host name included), so the roots are the
// ones Windows trusts. The extra roots go into a memory store; a chain that ends
// in one of them comes back as an untrusted root, which is accepted for exactly
// those certificates.
#include <windows.h>
#include <wincrypt.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <vector>

#include "internal/tls/tls_client.h"
#include "internal/win/owned_windows.h"
#include "internal/win/text_windows.h"

namespace fernlight::tls {
namespace {

// SECURITY_FLAG_IGNORE_UNKNOWN_CA of the SSL policy, which MinGW's headers keep in wininet.h.
constexpr DWORD kIgnoreUnknownCA = 0x00000100;

struct storeTraits {
  using Value = HCERTSTORE;
  static Value Empty() { return nullptr; }
  static bool IsEmpty(Value s) { return s == nullptr; }
  static void Close(Value s) { CertCloseStore(s, 0); }
};
struct certTraits {
  using Value = PCCERT_CONTEXT;
  static Value Empty() { return nullptr; }
  static bool IsEmpty(Value c) { return c == nullptr; }
  static void Close(Value c) { CertFreeCertificateContext(c); }
};
struct chainTraits {
  using Value = PCCERT_CHAIN_CONTEXT;
  static Value Empty() { return nullptr; }
  static bool IsEmpty(Value c) { return c == nullptr; }
  static void Close(Value c) { CertFreeCertificateChain(c); }
};
using certStore = win::Owned<storeTraits>;
using certificate = win::Owned<certTraits>;
using certChain = win::Owned<chainTraits>;

int extraIndex() {
  static const int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::vector<std::string>*>(ptr); });
  return index;
}

int hostIndex() {
  static const int index = SSL_get_ex_new_index(
      0, nullptr, nullptr, nullptr,
      [](void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(ptr); });
  return index;
}

std::string der(X509* cert) {
  unsigned char* buf = nullptr;
  int n = i2d_X509(cert, &buf);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return out;
}

bool addEncoded(HCERTSTORE store, const std::string& d) {
  return CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(d.data()),
                                          static_cast<DWORD>(d.size()), CERT_STORE_ADD_ALWAYS, nullptr) != FALSE;
}

// Whether the system accepts the chain of leaf (with the peer's intermediates)
// for a TLS server named host.
bool systemAccepts(const std::string& leaf, const std::vector<std::string>& intermediates,
                   const std::vector<std::string>& extra, const std::string& host) {
  const certStore store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr));
  if (!store) return false;
  for (const auto& d : intermediates) addEncoded(store.Get(), d);
  for (const auto& d : extra) addEncoded(store.Get(), d);
  const certificate cert(CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                      reinterpret_cast<const BYTE*>(leaf.data()),
                                                      static_cast<DWORD>(leaf.size())));
  if (!cert) return false;

  LPSTR usage[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usage;
  certChain chain;
  if (!CertGetCertificateChain(nullptr, cert.Get(), nullptr, store.Get(), &para, 0, nullptr, chain.Put())) return false;
  const CERT_CHAIN_CONTEXT& built = *chain.Get();

  // The chain itself must be sound; an untrusted root only when it is one of the
  // extra roots. (Wine's SSL policy alone lets a partial chain pass.)
  DWORD trustErrors = built.TrustStatus.dwErrorStatus;
  bool extraRoot = false;
  if (trustErrors & CERT_TRUST_IS_UNTRUSTED_ROOT) {
    if (built.cChain == 0 || built.rgpChain[0]->cElement == 0) return false;
    const CERT_SIMPLE_CHAIN* simple = built.rgpChain[0];
    const CERT_CONTEXT* root = simple->rgpElement[simple->cElement - 1]->pCertContext;
    std::string rootDER(reinterpret_cast<const char*>(root->pbCertEncoded), root->cbCertEncoded);
    for (const auto& d : extra) extraRoot = extraRoot || d == rootDER;
    if (!extraRoot) return false;
    trustErrors &= ~DWORD(CERT_TRUST_IS_UNTRUSTED_ROOT);
  }
  if (trustErrors != CERT_TRUST_NO_ERROR) return false;

  std::wstring wideHost = win::ToWide(host);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.fdwChecks = extraRoot ? kIgnoreUnknownCA : 0;
  ssl.pwszServerName = wideHost.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.dwFlags = extraRoot ? CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG : 0;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.Get(), &policy, &status)) return false;
  return status.dwError == 0;
}

int verifyWithSystem(X509_STORE_CTX* x, void* arg) {
  const auto* extra = static_cast<const std::vector<std::string>*>(arg);
  SSL* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(x, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const auto* host = ssl ? static_cast<const std::string*>(SSL_get_ex_data(ssl, hostIndex())) : nullptr;
  X509* leaf = X509_STORE_CTX_get0_cert(x);
  if (!host || !leaf) {
    X509_STORE_CTX_set_error(x, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  std::string leafDER = der(leaf);
  std::vector<std::string> intermediates;
  if (STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(x)) {
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      std::string d = der(sk_X509_value(chain, i));
      if (!d.empty() && d != leafDER) intermediates.push_back(std::move(d));
    }
  }
  if (!systemAccepts(leafDER, intermediates, *extra, *host)) {
    X509_STORE_CTX_set_error(x, X509_V_ERR_CERT_UNTRUSTED);
    return 0;
  }
  return 1;
}

}  // namespace

base::Result<SSL_CTX*> NewClientContext(std::span<const std::string> extraRootsDER) {
  // OpenSSL's configuration folder in this build is a path from the build machine,
  // which on Windows any user could create; an elevated copy must never read a
  // configuration planted there, so none is loaded.
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return base::Fail(base::NewError("TLS set-up failed"));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  auto* extra = new std::vector<std::string>(extraRootsDER.begin(), extraRootsDER.end());
  SSL_CTX_set_ex_data(ctx, extraIndex(), extra);  // freed with the context
  SSL_CTX_set_cert_verify_callback(ctx, verifyWithSystem, extra);
  return ctx;
}

base::Error PrepareConnection(SSL* ssl, const std::string& host) {
  SSL_set_ex_data(ssl, hostIndex(), new std::string(host));  // freed with the connection
  if (!IsIPAddress(host) && SSL_set_tlsext_host_name(ssl, host.c_str()) != 1)
    return base::NewError("TLS set-up failed");
  return {};
}

}  // namespace fernlight::tls
