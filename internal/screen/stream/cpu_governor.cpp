#include "internal/screen/stream/cpu_governor.h"

#include <algorithm>
#include <chrono>

namespace fernlight::screen {

namespace {

double seconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

CPUGovernor::CPUGovernor(const std::function<base::Duration()>& cpuTime, base::MonoTime start)
    : cpuTime_(cpuTime), last_(start) {
  if (cpuTime_) {
    lastCPU_ = cpuTime_();
    haveCPU_ = true;
  }
}

bool CPUGovernor::Tick(base::MonoTime at, int min, int target, double budget) {
  const base::Duration elapsed = at - last_;
  if (elapsed < std::chrono::seconds(1)) return false;
  base::Duration busy = busy_;
  if (cpuTime_) {
    const base::Duration cpu = cpuTime_();
    if (haveCPU_) busy = cpu - lastCPU_;
    lastCPU_ = cpu;
    haveCPU_ = true;
  }
  usage_ = seconds(busy) / seconds(elapsed);
  if (!primed_) {
    primed_ = true;
  } else if (budget <= 0) {
    capFPS_ = 0;
  } else if (usage_ > budget && frames_ > 0) {
    int n = static_cast<int>(budget * (static_cast<double>(frames_) / seconds(elapsed)) / usage_);
    n = std::max(n, min);
    if (capFPS_ == 0 || n < capFPS_) capFPS_ = n;
  } else if (capFPS_ > 0 && usage_ < 0.8 * budget) {
    const int step = capFPS_ / 4 > 1 ? capFPS_ / 4 : 1;
    capFPS_ += step;
    if (capFPS_ >= target) capFPS_ = 0;
  }
  last_ = at;
  busy_ = {};
  frames_ = 0;
  return true;
}

}  // namespace fernlight::screen
