// Bytes as hexadecimal text.
#pragma once

#include <string>
#include <string_view>

namespace fernlight::base {

// Two lower-case hex digits for each byte, nothing between them.
std::string EncodeHex(std::string_view bytes);

}  // namespace fernlight::base
