// The single rules the provider decoder is made of: patterns, text lengths, the
// e-mail rule and the picture checks. Kept apart from provider.h so that tests
// can reach each rule on its own; nothing outside the package calls them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/brand/provider.h"
#include "internal/contract/json.h"

namespace fernlight::brand {

// A fixed pattern, matched by hand: each one is small enough that a regular
// expression engine would only add recursion on hostile input.
struct providerPattern {
  std::string_view pattern;
  bool (*match)(std::string_view);
  std::string_view Pattern() const { return pattern; }
  bool Match(std::string_view s) const { return match(s); }
};

// Lower-case UUID text of any version.
extern const providerPattern providerUUID;
// Decimal digits without a leading zero.
extern const providerPattern providerRevision;
// 64 lower-case hexadecimal digits.
extern const providerPattern providerDigest;
// Two or more dot-joined labels of ASCII letters, digits and inner hyphens.
extern const providerPattern providerEmailDomain;

// The white space trimmed from display texts.
bool providerSpace(char32_t r);

// Characters a display text must not hold: controls, which break the line the
// text is shown on, and the bidirectional controls, which reorder it, so that
// what the person reads could differ from what was checked.
bool providerHidden(char32_t r);

// Whether s holds no character of providerHidden.
bool providerShowable(std::string_view s);

// The length in UTF-16 units, or nullopt when s is not valid UTF-8.
std::optional<std::size_t> providerText(std::string_view s);

// The e-mail rule (the empty text passes).
bool providerEmail(std::string_view s);

// An object with exactly these keys, in any order.
bool providerClosedObject(const contract::Value& v, std::span<const std::string_view> keys);

// A number whose value is a whole number from 1 to max.
std::optional<std::int64_t> providerWireInteger(const contract::Value& v, std::int64_t max);

// The closed shape of the projection tree, read into the record. idKeys names
// the identifier keys after "version" (the decoder passes {"sessionId"}); with
// none it is "endpointId". The record's SessionID holds that key's value.
base::Result<SupportProviderProjectionV1> providerWireShape(const contract::Value& tree,
                                                            std::span<const std::string_view> idKeys);

// The compact JSON of a projection as the size rule measures it.
std::string providerJSON(const ProviderProjectionV1& p);

// One picture (decoded, checked by digest and as a normalised PNG).
base::Result<ProviderArtwork> validateProviderArtwork(std::string_view mime, std::string_view base64,
                                                      std::string_view digest, std::int64_t width, std::int64_t height,
                                                      bool isIcon);

// Whether png is a complete 8-bit RGB or RGBA PNG of exactly width by height
// pixels without ancillary chunks, interlace or trailing bytes.
bool providerNormalizedPNG(std::string_view png, std::int64_t width, std::int64_t height);

}  // namespace fernlight::brand
