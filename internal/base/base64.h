// Standard base64 (RFC 4648 section 4) with padding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fernlight::base {

std::string EncodeBase64(std::string_view bytes);
// The same, appended to out.
void AppendBase64(std::string& out, std::string_view bytes);
// Only the canonical form: padding required, no line breaks or other characters,
// zero bits past the last byte. A lenient decoder's extra acceptances are refused
// so that a text decodes to one value only.
std::optional<std::string> DecodeBase64(std::string_view s);

}  // namespace fernlight::base
