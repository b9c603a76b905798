// The child mode's entry: the chat host on this process's standard streams.
#include "internal/chatwin/chathost.h"
#include "internal/chatwin/chathost/host.h"

namespace fernlight::chatwin {

int RunChatHost(const std::string& dataDir) {
  auto in = StandardInput();
  auto out = StandardOutput();
  return chathost::Run(*in, *out, dataDir);
}

}  // namespace fernlight::chatwin
