#include "internal/chatpage/chatpage.h"

#include <cstdio>
#include <cstdlib>

#include "internal/chatpage/built.h"

namespace fernlight::chatpage {

std::string_view SessionHTML() { return kBuiltHTML; }
std::string_view SessionPolicy() { return kBuiltPolicy; }
std::string_view pageCSS() { return kBuiltCSS; }

std::string_view read(std::string_view name) {
  for (std::size_t i = 0; i < kBuiltFileCount; ++i) {
    if (kBuiltFiles[i].name == name) return kBuiltFiles[i].data;
  }
  // Only a broken build gets here.
  std::fprintf(stderr, "chat page missing from the build: %.*s\n", int(name.size()), name.data());
  std::abort();
}

}  // namespace fernlight::chatpage
