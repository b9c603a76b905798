// The files of the chat page as the build made them (page_build).
#pragma once

#include <cstddef>
#include <string_view>

namespace fernlight::chatpage {

struct builtFile {
  std::string_view name;
  std::string_view data;  // text files with their line ends turned into LF
};

extern const builtFile kBuiltFiles[];
extern const std::size_t kBuiltFileCount;
// The stylesheet with its fonts, the policy and the finished document.
extern const std::string_view kBuiltCSS;
extern const std::string_view kBuiltPolicy;
extern const std::string_view kBuiltHTML;

}  // namespace fernlight::chatpage
