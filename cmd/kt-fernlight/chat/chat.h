// The technician chat as the session driver sees it: programChat, the glue of one
// session between the gateway's chat messages, the chat window and the media, and
// the chat data folder with the chat child's entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "cmd/kt-fernlight/gateway/messages.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/brand/provider.h"
#include "internal/chatwin/window.h"

namespace fernlight::app {

// The chat window's operations, its settings and one line: the chat window
// (internal/chatwin) implements them.
using Line = chatwin::Line;
using Options = chatwin::Options;
using Window = chatwin::Window;

// Opens the chat window: the web surface through Host when it can, else the native one.
using OpenChatFunc = std::function<base::Result<std::shared_ptr<Window>>(Options)>;

// "2006-01-02T15:04:05Z" or with a fraction of seconds and a numeric offset;
// none when the text is not such a time.
std::optional<base::SysTime> parseRFC3339(std::string_view text);

// The chat ids seen last: the duplicate rule holds for any of the most recent
// capacity ids, and memory stays bounded however long the session runs. Not
// thread-safe.
class recentIDs {
 public:
  explicit recentIDs(std::size_t capacity);
  bool contains(std::int64_t id) const { return set_.contains(id); }
  // Adds id, forgetting the oldest when full; false when it is already known.
  bool insert(std::int64_t id);
  std::size_t size() const { return set_.size(); }

 private:
  std::size_t capacity_;
  std::vector<std::int64_t> ring_;  // in the order seen; once full, the oldest is at next_
  std::size_t next_ = 0;
  std::unordered_set<std::int64_t> set_;
};

// The chat glue of one session. Its mutex guards the window, the seen ids, the
// closed flag and the person-typing hook; every operation may be called from any
// task, and none calls out under the mutex.
class programChat {
 public:
  // How many recent chat ids the duplicate rule remembers.
  static constexpr std::size_t kSeenIDs = 1024;

  struct Settings {
    OpenChatFunc open;  // empty: the chat is off
    bool on = false;
    std::string technician;
    bool recorded = false;
    brand::ProviderContext provider;
    std::function<void(std::string_view)> sender;  // sendChat
    base::Logger log;
    std::shared_ptr<base::Clock> clock;  // the time of the person's lines; the system's when empty
  };
  explicit programChat(Settings s);
  ~programChat();
  programChat(const programChat&) = delete;
  programChat& operator=(const programChat&) = delete;

  // One gateway "chat" message. False when the chat is off, the id is 0 or less,
  // or the window cannot be opened; true when the line is shown now or was before.
  bool message(const serverMsg& m);
  // Opens the window on first use and brings it up.
  void show();
  // No window opens from now on; an open one is closed.
  void close();
  // The technician typing, shown in an open window.
  void typing(std::string_view viewer, bool on);
  // The hook through which the person's typing reaches the viewers.
  void setPersonTyping(std::function<void(bool)> hook);

  // For tests: how many chat ids are remembered now.
  std::size_t seenCount() const;

 private:
  struct state;
  // Shared with the window's callbacks, which may run after the glue is gone.
  std::shared_ptr<state> st_;
};

}  // namespace fernlight::app
