// The six-digit support code: from the executable's file name, or as the person typed it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace fernlight::app {

// The code in the executable's path ("VarnaskFernlight-123456.exe"), or empty.
std::string codeFromPath(std::string_view path);

// Index of the application-bundle element ("X.app" followed by "Contents"), or -1.
int bundleIndex(const std::vector<std::string_view>& elements);

// The code reduced to six ASCII digits, or empty when it is not a code.
std::string normaliseCode(std::string_view typed);

}  // namespace fernlight::app
