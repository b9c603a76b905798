// Keeps the capture loop within the sink's processor budget. Once a second it
// takes the share of one core used since the last time: the process's CPU time
// when a clock for it is given, otherwise the time the loop reported busy. Over
// the budget, the frame rate is capped at what the budget allows (never below
// the minimum); under 80 % of it, a cap rises by a quarter until it reaches the
// target and is lifted. The first second only primes the figures, and a budget
// of 0 lifts any cap.
#pragma once

#include <cstdint>
#include <functional>

#include "internal/base/clock.h"

namespace fernlight::screen {

class CPUGovernor {
 public:
  // cpuTime, when set, is the process's CPU time so far; it must outlive the
  // governor. start is when the first second begins.
  CPUGovernor(const std::function<base::Duration()>& cpuTime, base::MonoTime start);

  // The loop spent d on pictures or on the sink.
  void AddBusy(base::Duration d) { busy_ += d; }
  // One picture was handed to the sink.
  void CountFrame() { ++frames_; }

  // At least a second after the previous one: the share is taken and the cap
  // set anew for a rate between min and target; true when that happened.
  bool Tick(base::MonoTime at, int min, int target, double budget);

  double Usage() const { return usage_; }  // the last share of a core
  int CapFPS() const { return capFPS_; }   // 0: no cap

 private:
  const std::function<base::Duration()>& cpuTime_;
  base::MonoTime last_{};
  base::Duration busy_{};
  base::Duration lastCPU_{};
  bool haveCPU_ = false;
  bool primed_ = false;
  std::int64_t frames_ = 0;
  double usage_ = 0;
  int capFPS_ = 0;
};

}  // namespace fernlight::screen
