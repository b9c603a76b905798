// The TLS settings that the join request and the gateway link share: TLS 1.2 or
// newer, the server verified against trusted roots and the host name, with the
// roots of a -gateway-ca file added for the lab.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace fernlight::app {

class TLSConfig {
 public:
  // The platform's own roots only.
  TLSConfig() = default;
  explicit TLSConfig(std::vector<std::string> extraRootsDER)
      : extra_(std::make_shared<const std::vector<std::string>>(std::move(extraRootsDER))) {}

  // Certificates (DER) trusted as roots besides the system's.
  const std::vector<std::string>& ExtraRoots() const;

 private:
  std::shared_ptr<const std::vector<std::string>> extra_;
};

// The settings for the -gateway-ca path (empty: none). A file that cannot be read
// gives the read error; one without any usable certificate "no certificate found
// in " and the path.
base::Result<TLSConfig> trust(std::string_view path);

// Every certificate of the PEM blocks in pem, as DER; blocks that are not
// certificates or do not parse are skipped.
std::vector<std::string> certificatesFromPEM(std::string_view pem);

}  // namespace fernlight::app
