#include "cmd/kt-fernlight/chat/chat_data.h"

#include <filesystem>

#include "internal/base/context.h"
#include "internal/chatwin/chathost.h"

namespace fernlight::app {

namespace {

// Cleaned as a path: dot and dot-dot elements resolved lexically, no separator
// at the end (but for a root).
std::filesystem::path cleaned(std::string_view p) {
  std::filesystem::path c = std::filesystem::path(p).lexically_normal();
  if (!c.has_filename() && c.has_relative_path()) c = c.parent_path();
  return c;
}

}  // namespace

bool chatDataDirOKIn(std::string_view path, std::string_view temp) {
  if (path.empty() || temp.empty()) return false;
  const std::filesystem::path p = cleaned(path);
  if (!p.has_filename()) return false;
  const std::string last = p.filename().string();
  if (!last.starts_with(kChatDataPrefix)) return false;
  return p.parent_path().string() == cleaned(temp).string();
}

bool chatDataDirOK(std::string_view path) { return chatDataDirOKIn(path, chatTempFolder()); }

int runChatWindow(std::span<const std::string> args) {
  if (args.size() != 1 || !chatDataDirOK(args[0])) return 2;
  return chatwin::RunChatHost(args[0]);
}

void removeChatDataWith(const std::string& dir, base::Duration budget, const std::shared_ptr<base::Clock>& clock,
                        const std::function<base::Error(const std::string&)>& remove,
                        const std::function<bool(const std::string&)>& exists) {
  const base::MonoTime end = clock->Monotonic() + budget;
  const base::Context ctx = base::Context::Background(clock);
  for (;;) {
    const base::Error err = remove(dir);
    if (!err && !exists(dir)) return;
    if (clock->Monotonic() >= end) return;
    base::Ignore(base::SleepFor(ctx, kChatDataRetry), "a background context is never cancelled");
  }
}

void removeChatData(base::Duration budget) {
  removeChatDataWith(chatDataDir(), budget, base::RealClock(), removeTree, pathExists);
}

}  // namespace fernlight::app
