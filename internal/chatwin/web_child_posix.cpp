// The chat host is a Windows program: other systems start no child, and the
// window model uses the native surface.
#include "internal/chatwin/web_surface.h"

namespace fernlight::chatwin {

childLauncher systemLauncher() {
  return [](const std::vector<std::string>&) -> base::Result<std::unique_ptr<hostChild>> {
    return base::Fail(base::NewError("no chat host on this system"));
  };
}

}  // namespace fernlight::chatwin
