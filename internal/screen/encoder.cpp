#include "internal/screen/encoder.h"

#include <map>
#include <mutex>
#include <utility>

namespace fernlight::screen {

struct hwFailures::state {
  std::function<base::MonoTime()> now;
  std::mutex mu;
  std::map<std::string, base::MonoTime, std::less<>> failed;
};

hwFailures::hwFailures(std::function<base::MonoTime()> now) : s_(std::make_shared<state>()) {
  s_->now = std::move(now);
}

void hwFailures::Mark(std::string_view name) {
  std::lock_guard lock(s_->mu);
  s_->failed.insert_or_assign(std::string(name), s_->now());
}

bool hwFailures::SetAsideNow(std::string_view name) {
  std::lock_guard lock(s_->mu);
  auto it = s_->failed.find(name);
  if (it == s_->failed.end()) return false;
  if (s_->now() - it->second < kHardwareSetAside) return true;
  s_->failed.erase(it);
  return false;
}

hwFailures& processHardwareFailures() {
  static hwFailures table([clock = base::RealClock()] { return clock->Monotonic(); });
  return table;
}

void MarkHardwareFailed(std::string_view name) { processHardwareFailures().Mark(name); }
bool hardwareSetAsideNow(std::string_view name) { return processHardwareFailures().SetAsideNow(name); }

}  // namespace fernlight::screen
