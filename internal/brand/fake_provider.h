// Verified provider contexts for the tests of code that shows the provider.
#pragma once

#include <string_view>

#include "internal/brand/provider.h"

namespace fernlight::brand {

// The context the decoder gives for a projection with this display name, no
// contact texts and no pictures; the empty context when the name breaks a rule.
ProviderContext FakeProviderContext(std::string_view displayName);

}  // namespace fernlight::brand
