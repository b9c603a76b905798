#include "internal/brand/provider.h"

namespace fernlight::brand {

base::Result<SupportProviderContext> DecodeSupportProviderProjection(std::string_view, std::string_view) {
  return base::Fail(base::NewError("invalid support provider projection"));
}

base::Result<void> ValidateProviderRevision(std::string_view, std::string_view) { return {}; }

base::Result<ProviderContext> applyProviderDisplay(const ProviderProjectionV1& p) {
  ProviderContext c;
  c.projection_ = p;
  return c;
}

}  // namespace fernlight::brand
