// The chat host child: shows the chat page in a web view inside a window of its
// own, and bridges between the host line protocol on its standard streams and the
// page. The logic here runs against hostPlatform; the Windows file implements it
// with a Win32 window and WebView2.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/chatwin/host_line.h"
#include "internal/chatwin/line_io.h"

namespace fernlight::chathost {

inline constexpr std::string_view kNoRuntime = "the Microsoft Edge WebView2 runtime is not installed";
inline constexpr std::string_view kNoWebView = "the chat window could not be created";
// The longest page message handled, and the most of an error text passed on.
inline constexpr std::size_t kPageMessageLimit = 32768;
inline constexpr std::size_t kErrorReasonLimit = 200;

// Writes HostOut lines, one whole line at a time.
class output {
 public:
  explicit output(chatwin::ByteSink& w) : w_(w) {}
  void emit(std::string_view event, std::string_view reason = {}, std::optional<chatwin::HostSend> send = {},
            std::optional<bool> typing = {});

 private:
  std::mutex mu_;
  chatwin::ByteSink& w_;
};

// What the chat host needs of its window and web view. dispatch may be called
// from any thread; everything else runs on the UI thread.
class hostPlatform {
 public:
  virtual ~hostPlatform() = default;
  // The installed runtime's version; an error or empty when there is none.
  virtual base::Result<std::string> runtimeVersion() = 0;
  // Makes the hidden window.
  virtual base::Error create() = 0;
  // Makes the web view with dataDir as its user data folder and onMessage as the
  // receiver of every page message, waiting until it exists.
  virtual base::Error embed(const std::string& dataDir, std::function<void(std::string)> onMessage) = 0;
  // Settings off, background, size and visibility of the web view.
  virtual void configure() = 0;
  virtual void navigate(std::string_view html) = 0;
  // The message loop; returns once the window is destroyed.
  virtual void loop() = 0;

  virtual void dispatch(std::function<void()> work) = 0;
  virtual void setTitle(const std::string& title) = 0;
  virtual void runScript(const std::string& script) = 0;
  virtual void show() = 0;
  virtual void attention() = 0;
  virtual void destroy() = 0;
};

// The bridge functions of the page, each guarded so that a missing one does nothing.
std::string renderScript(const chatwin::View& view);
std::string sentScript(std::int64_t id, bool ok);
std::string typingScript(bool on);
std::string focusScript();

// Lines to the page and page messages to lines.
class bridge {
 public:
  bridge(output& out, hostPlatform& ui) : out_(out), ui_(ui) {}
  // The reader task: each line becomes work for the UI thread; when reading
  // stops (a close line, the end, an error, a line over 8 MiB) the window goes.
  void follow(chatwin::ByteSource& input);
  // A message the page posted (UI thread).
  void fromPage(std::string_view text);

 private:
  output& out_;
  hostPlatform& ui_;
  bool ready_ = false;  // the UI thread's own
};

// The whole run: 0 once the window was destroyed, 3 when the chat cannot be shown.
int runHost(chatwin::ByteSource& input, chatwin::ByteSink& out, const std::string& dataDir, hostPlatform& platform);

// Run with the system's window and web view.
int Run(chatwin::ByteSource& input, chatwin::ByteSink& out, const std::string& dataDir);

}  // namespace fernlight::chathost
