// libFuzzer target for DecodeSupportProviderProjection. Beyond "no crash":
// - a refusal carries one of the decoder's own texts, nothing else;
// - an accepted projection was within the input limit, names the session it
//   was checked against, and its context passes the rules again.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/base/text.h"
#include "internal/brand/provider.h"
#include "internal/brand/provider_rules.h"

namespace {

using namespace fernlight;

constexpr std::string_view kSession = "0f8fad5b-d9cb-469f-a165-70867728950e";

constexpr std::string_view kTexts[] = {
    "invalid support provider projection",
    "provider revision must be a canonical nonnegative signed bigint string",
    "displayName must be nonempty, trimmed and at most 200 UTF16 units",
    "invalid provider contact text",
    "provider JSON exceeds 128KiB",
    "invalid provider artwork MIME or dimensions",
    "provider artwork base64 exceeds limits",
    "provider artwork base64 must be canonical",
    "provider artwork exceeds 64KiB",
    "provider artwork digest mismatch",
    "provider artwork must be a complete normalized RGB/RGBA8 PNG",
    "combined provider artwork exceeds 64KiB",
};

[[noreturn]] void broken(const char* what, std::string_view input, const std::string& detail = "") {
  std::fprintf(stderr, "invariant broken: %s\ninput: %s\n%s\n", what, base::Quote(input).c_str(), detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto r = brand::DecodeSupportProviderProjection(kSession, input);
  if (!r) {
    const std::string text = r.error().Text();
    bool known = false;
    for (auto t : kTexts) known = known || t == text;
    if (!known) broken("error text not in the table", input, text);
    return 0;
  }
  if (size > 131072) broken("accepted past the input limit", input);
  if (r->SessionID() != kSession) broken("accepted another session", input, r->SessionID());
  const brand::ProviderContext& c = r->Provider();
  if (!brand::providerUUID.Match(c.ProviderID())) broken("provider id not a UUID", input, c.ProviderID());
  if (!brand::ValidateProviderRevision(c.Revision(), c.Revision())) broken("revision not canonical", input);
  if (c.DisplayName().empty() || !base::ValidUTF8(c.DisplayName()) || !brand::providerShowable(c.DisplayName())) {
    broken("display name breaks its rule", input, c.DisplayName());
  }
  if (!c.EndpointID().empty()) broken("endpoint id set", input);
  return 0;
}
