// The process's environment variables.
#pragma once

#include <string>
#include <string_view>

namespace fernlight::win {

// The value of the variable called name; empty when it is not set.
std::string EnvironmentValue(std::string_view name);

}  // namespace fernlight::win
