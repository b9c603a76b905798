// The chat data folder (the web view's data, kept by the chat host child) and the
// chat child's entry, which start-up calls for "-chat-window".
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace fernlight::app {

inline constexpr std::string_view kChatDataPrefix = "VarnaskFernlightChat-";
// removeChatData's pace.
inline constexpr base::Duration kChatDataRetry = std::chrono::milliseconds(250);

// The temporary folder; empty when the system cannot tell.
std::string chatTempFolder();
// The chat data folder of this process: the temporary folder joined with the
// prefix and the process id in decimal. Nothing is made.
std::string chatDataDir();
// Whether path, cleaned, lies directly inside the cleaned temporary folder temp
// and its last element begins with the prefix (the process id is not checked).
bool chatDataDirOKIn(std::string_view path, std::string_view temp);
bool chatDataDirOK(std::string_view path);

// The chat child: exactly one argument that passes chatDataDirOK, else 2; then
// the chat host's result.
int runChatWindow(std::span<const std::string> args);

// Makes dir for the current user only. A link or a file in its place is removed
// (never what a link points to); a folder that is there already is kept and
// given the same rights.
base::Error makeChatDataDir(const std::string& dir);
// Removes dir with everything in it. A link inside (or dir itself as a link) is
// removed as the link, never followed.
base::Error removeTree(const std::string& dir);
bool pathExists(const std::string& path);

// Removes this process's chat data folder, retrying every 250 ms until it is
// gone or budget has passed; reports nothing.
void removeChatData(base::Duration budget);
// The same for dir, on clock, with the removal and the look-up given.
void removeChatDataWith(const std::string& dir, base::Duration budget, const std::shared_ptr<base::Clock>& clock,
                        const std::function<base::Error(const std::string&)>& remove,
                        const std::function<bool(const std::string&)>& exists);

}  // namespace fernlight::app
