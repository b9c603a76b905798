// The web surface: the chat shown by a child copy of this program (the chat host),
// driven over its standard input and output with the host line protocol.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/select.h"
#include "internal/base/thread.h"
#include "internal/chatwin/host_line.h"
#include "internal/chatwin/line_io.h"
#include "internal/chatwin/window.h"

namespace fernlight::chatwin {

// How long the child has to report that its page is ready before it is killed.
inline constexpr base::Duration ReadyTimeout = std::chrono::seconds(20);

// A started chat host process. The surface's threads use it at once: input
// from the callers of the surface operations (one at a time, under the
// surface's mutex), output from its reader, kill from its watchdog.
class hostChild {
 public:
  virtual ~hostChild() = default;
  virtual ByteSink& input() = 0;
  virtual ByteSource& output() = 0;
  // Forced termination.
  virtual void kill() = 0;
  // Until the process has ended.
  virtual void wait() = 0;
  // Lets the child take the foreground when it shows its window.
  virtual void allowForeground() = 0;
};

// Starts program host[0] with the arguments after it, no console window, its
// standard input and output as pipes and its standard error on the null device.
using childLauncher = std::function<base::Result<std::unique_ptr<hostChild>>(const std::vector<std::string>& host)>;
// The system's process creation; on systems without the chat host it fails.
childLauncher systemLauncher();

// startWeb with the given launcher and clock (the watchdog's).
bool startWebWith(const std::shared_ptr<window>& w, const std::vector<std::string>& host, const childLauncher& launch,
                  std::shared_ptr<base::Clock> clock);

class webSurface final : public surface, public std::enable_shared_from_this<webSurface> {
 public:
  webSurface(std::weak_ptr<window> w, std::unique_ptr<hostChild> cmd);
  ~webSurface() override;

  void attention() override;
  void close() override;
  void render(const View& view, const std::vector<Line>& lines) override;
  void show() override;
  void typing(bool on) override;

  // The watchdog and the reader; each holds the surface until it ends.
  void start(std::shared_ptr<base::Clock> clock);

 private:
  void follow();
  void watch(std::shared_ptr<base::Clock> clock);
  void acknowledge(HostSend msg);
  void write(const HostIn& in);

  const std::weak_ptr<window> w_;
  const std::unique_ptr<hostChild> cmd_;
  std::mutex mu_;
  ByteSink* in_;        // under mu_; null once closed
  bool ready_ = false;  // the reader's own
  base::Latch readySignal_, exitSignal_;

  std::mutex tasksMu_;
  struct task {
    base::Thread thread;
    std::atomic<bool> done{false};
  };
  std::list<task> sends_;  // under tasksMu_; one per message sent from the page
  base::Thread watchdog_, reader_;
};

}  // namespace fernlight::chatwin
