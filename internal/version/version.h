// The program version, printed by -version and sent to the server.
#pragma once

#include <string_view>

namespace fernlight::version {

inline constexpr std::string_view Version = FERNLIGHT_VERSION;

}  // namespace fernlight::version
