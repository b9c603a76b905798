// The capture loop: one Capturer per screen session chooses a monitor (or all of
// them), opens a duplicator for it, pulls pictures at a paced rate and hands them
// to a Sink, reporting what it does as a Status. It reopens the capture when it
// fails or the layout changes, pauses on the secure desktop, tells the sink when
// the picture stands still and lowers its own rate when the process uses more
// processor time than the sink's budget allows.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/chan.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/screen/stream/capture_status.h"
#include "internal/screen/pixels/composite.h"
#include "internal/screen/stream/pacing.h"
#include "internal/screen/types.h"

namespace fernlight::screen {

// Internal errors of the loop, recognised with base::Is.
extern const base::Error errSwitch;         // "monitor switched"
extern const base::Error errLayoutChanged;  // "the monitor layout changed"

// One statistics window.
struct CaptureStats {
  std::string Source;
  double Seconds = 0;
  std::int64_t Frames = 0;     // pictures handed to the sink
  std::int64_t Unchanged = 0;  // passes that found no new picture
  double FPS = 0;
  double GrabAvgMs = 0, GrabMaxMs = 0, SinkAvgMs = 0, SinkMaxMs = 0;
  double CPU = 0;  // the governor's last usage
  int CapFPS = 0;  // the governor's cap; 0 = none
  friend bool operator==(const CaptureStats&, const CaptureStats&) = default;
};

// Receives frames and statuses, strictly one after another on the capture task.
// A frame's pixels may be read only during the Frame call.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Frame(const screen::Frame& frame) = 0;
  virtual void Status(const screen::Status& status) = 0;
};

// Optional capabilities of a Sink, found with dynamic_cast.
class Pacer {
 public:
  virtual ~Pacer() = default;
  virtual Pacing Pace() = 0;
};
class Idler {
 public:
  virtual ~Idler() = default;
  // No new picture came; sinceLastPicture is the time since one was handed over.
  virtual void Idle(base::Duration sinceLastPicture) = 0;
};
class CPUNoter {
 public:
  virtual ~CPUNoter() = default;
  virtual void NoteCPU(double share) = 0;
};

// Waits d on ctx's clock; true when the full time passed, false when ctx ended.
bool sleepCtx(const base::Context& ctx, base::Duration d);

class Capturer {
 public:
  // Settings: set before Run; a zero value takes the default. Source and Sink
  // are not owned and must outlive Run.
  screen::Source* Source = nullptr;
  screen::Sink* Sink = nullptr;
  std::function<void(const CaptureStats&)> Stats;  // statistics are gathered only when set
  base::Duration StatsEvery{};                     // 10 s
  int TargetFPS = 0;                               // 15
  int MinFPS = 0;                                  // 2, never above TargetFPS
  base::Duration Backoff{};                        // 500 ms
  int AllMaxWidth = 0, AllMaxHeight = 0;           // 3840 x 2160, applied by Arrange
  base::Duration LayoutEvery{};                    // 1 s when 0; negative: no layout check
  base::Duration PointerEvery{};                   // 100 ms
  std::function<base::Duration()> CPUTime;         // set: the governor measures real CPU use
  base::Duration IdleWait{};                       // 100 ms
  // Each step of opening the capture: "monitors", "desktop", "open".
  StepTimes StepTime;

  Capturer() = default;
  Capturer(const Capturer&) = delete;
  Capturer& operator=(const Capturer&) = delete;

  // Captures until ctx ends, then returns ctx's error. Called once, on a task of
  // its own; every call to the source, its duplicators and the sink is made on
  // it. Waits and times go through ctx's clock.
  base::Error Run(const base::Context& ctx);

  // Asks for another monitor (-1 = all screens). From any task.
  void SelectMonitor(int index);
  // Asks for the capture to be opened again, so that a whole picture comes at
  // once even while the screen stands still: for a sink that lost what it had
  // made of the last one. From any task.
  void Reopen();

  // The wanted choice and whether one was made.
  std::pair<int, bool> wanted() const;
  bool arrangesInPoints() const;

 private:
  struct token {};
  friend class captureRun;

  void storeDefault(int choice);
  // Whether a reopen was asked for since the last call.
  bool takeReopen();
  std::shared_ptr<base::Chan<token>> switchedQueue() const;

  mutable std::mutex mu_;
  int want_ = 0;
  bool wantSet_ = false;
  bool reopen_ = false;
  std::shared_ptr<base::Chan<token>> switched_;  // made anew by each Run
};

}  // namespace fernlight::screen
