// No web surface in this build: the window model opens the native one.
#include "internal/chatwin/window.h"

namespace fernlight::chatwin {

bool startWeb(const std::shared_ptr<window>&, const std::vector<std::string>&) { return false; }

}  // namespace fernlight::chatwin
