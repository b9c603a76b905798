// The web surface: the chat shown by a child copy of this program (the chat host),
// driven over its standard input and output with the host line protocol.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/reaper.h"
#include "internal/base/select.h"
#include "internal/base/thread.h"
#include "internal/chatwin/host_line.h"
#include "internal/chatwin/line_io.h"
#include "internal/chatwin/window.h"

namespace fernlight::chatwin {

// How long the child has to report that its page is ready before it is killed.
inline constexpr base::Duration ReadyTimeout = std::chrono::seconds(20);
// How long the child may leave every byte it is owed unread before it counts as
// failed (killed, and the native window takes over). Within the time the program
// gives the chat data folder to go when it ends, so a child that stopped reading
// is gone by then too.
inline constexpr base::Duration kWriteStall = std::chrono::seconds(4);
// Typing lines waiting for the child; past this the oldest of them goes.
inline constexpr std::size_t kMaxWaitingTyping = 16;
// Acknowledgements waiting for the child; past this the send task waits.
inline constexpr std::size_t kMaxWaitingAcks = 64;
// Messages from the page waiting for the send task; past this the reader waits.
inline constexpr std::size_t kSendBacklog = 64;
// The most the writer hands the child at once: a child that reads slowly but
// steadily keeps showing that it reads.
inline constexpr std::size_t kWriteChunk = 64 * 1024;

// A started chat host process. The surface's threads use it at once: input
// from its writer alone, output from its reader, kill from its watchdogs.
class hostChild {
 public:
  virtual ~hostChild() = default;
  virtual ByteSink& input() = 0;
  virtual ByteSource& output() = 0;
  // Forced termination; its input and output break.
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

// Waits until every web surface started so far has been let go of and its
// threads have ended, and joins them; when the process ends the process's
// reaper does so by itself. Not on a surface's thread.
void joinWebSurfaces();

// startWeb with the given launcher and clock (the watchdogs').
bool startWebWith(const std::shared_ptr<window>& w, const std::vector<std::string>& host, const childLauncher& launch,
                  std::shared_ptr<base::Clock> clock);

// The surface operations only queue lines for the child and return: one writer
// writes them, so a child that stops reading holds up nobody but that writer.
// A view, show or attention line goes to the end in place of one of its kind
// still waiting (a view says the whole state, the others ask again what was
// asked); typing lines and acknowledgements are bounded, and close comes last. A child that takes nothing of what it is
// owed for kWriteStall is killed, and its end hands the conversation to the native window.
//
// Threads: the writer, the reader of the child's output, one task that serves
// the person's messages in order, and the watchdog that waits for "ready". They
// hold the surface's state (the child, the queue, its lock and flags), never the
// surface itself: the window's handle may go on any thread, one of those too.
// Its end closes the surface, as close does, and hands the threads to the
// process's reaper (see joinWebSurfaces); they all end once the child has
// (close, a kill for not reading within kWriteStall, the watchdog's, its death),
// and the state goes with the last of them. The state's lock guards the queue
// and the writer's state; the clock's own lock is taken under it (the stall
// timer is armed and cancelled there), never the other way round.
class webSurface final : public surface, public std::enable_shared_from_this<webSurface> {
 public:
  webSurface(std::weak_ptr<window> w, std::unique_ptr<hostChild> cmd, std::shared_ptr<base::Clock> clock);
  ~webSurface() override;

  void attention() override;
  void close() override;
  void render(const View& view, const std::vector<Line>& lines) override;
  void show() override;
  void typing(bool on) override;

  void start();

 private:
  struct state;

  bool started_ = false;  // start was called
  const std::shared_ptr<state> st_;
  base::Thread watchdog_, reader_, writer_, sender_;
  base::Reaper::Token live_;  // from start until the surface's threads are handed over
};

}  // namespace fernlight::chatwin
