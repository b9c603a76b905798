// The chat host is a Windows program: elsewhere there is no web view to show.
#include "internal/chatwin/chathost/host.h"

namespace fernlight::chathost {

int Run(chatwin::ByteSource&, chatwin::ByteSink& out, const std::string&) {
  output(out).emit("unavailable", kNoRuntime);
  return 3;
}

}  // namespace fernlight::chathost
