// The chat host child's entry, for start-up's child mode.
#pragma once

#include <string>

namespace fernlight::chatwin {

// Runs the chat host on this process's standard input and output with the chat
// data folder dataDir; 0 after its window closed, 3 when the web view or its
// window cannot be made.
int RunChatHost(const std::string& dataDir);

}  // namespace fernlight::chatwin
