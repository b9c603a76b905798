// libFuzzer target for the picture checks, below the digest that the
// projection fuzzer cannot get past: the first two bytes are the declared
// width and height, the rest is the file, sent with its own digest.
// Beyond "no crash": a refusal is one of the picture texts, and an accepted
// file is returned unchanged with its declared size.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/base/base64.h"
#include "internal/base/sha256.h"
#include "internal/base/text.h"
#include "internal/brand/provider_rules.h"

namespace {

using namespace fernlight;

[[noreturn]] void broken(const char* what, std::string_view input, const std::string& detail = "") {
  std::fprintf(stderr, "invariant broken: %s\ninput: %s\n%s\n", what, base::Quote(input).c_str(), detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int width = data[0], height = data[1];
  const std::string_view png(reinterpret_cast<const char*>(data) + 2, size - 2);
  const bool isIcon = width <= 64 && height <= 64 && (width + height) % 2 == 0;
  auto r =
      brand::validateProviderArtwork("image/png", base::EncodeBase64(png), base::Sha256Hex(png), width, height, isIcon);
  if (!r) {
    const std::string text = r.error().Text();
    if (text != "invalid provider artwork MIME or dimensions" && text != "provider artwork base64 exceeds limits" &&
        text != "provider artwork exceeds 64KiB" &&
        text != "provider artwork must be a complete normalized RGB/RGBA8 PNG") {
      broken("unexpected refusal", png, text);
    }
    if (text == "provider artwork must be a complete normalized RGB/RGBA8 PNG" &&
        brand::providerNormalizedPNG(png, width, height)) {
      broken("refused a normalised PNG", png);
    }
    return 0;
  }
  if (r->PNG != png || r->Width != width || r->Height != height) broken("accepted picture changed", png);
  if (!brand::providerNormalizedPNG(png, width, height)) broken("accepted a picture the check refuses", png);
  return 0;
}
