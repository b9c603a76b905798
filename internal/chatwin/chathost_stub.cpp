// No chat host in this build: it cannot show the web view, so it says nothing
// and ends with the code for that; the parent then uses the native window.
#include "internal/chatwin/chathost.h"

namespace fernlight::chatwin {

int RunChatHost(const std::string&) { return 3; }

}  // namespace fernlight::chatwin
