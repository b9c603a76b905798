#include "internal/tls/tls_client.h"

#include <openssl/x509v3.h>

namespace fernlight::tls {

bool IsIPAddress(const std::string& host) {
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host.c_str());
  if (!ip) return false;
  ASN1_OCTET_STRING_free(ip);
  return true;
}

}  // namespace fernlight::tls
